// The names the programs take, and what they say about one they refuse.
#include "fileNames.h"

#include <cstring>

namespace {

// Names are judged by their first character alone, and a refused one is turned into advice. The
// cases go from special to general: empty, leading dash, removable "./", last part usable from its
// own folder, then renaming. The first that fits returns, so their order decides the advice.
bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters that a shell reads as they stand.
bool isPlain(char c) {
    // strchr also finds the terminating zero, so that character is excluded first.
    return isAsciiLetter(c) || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("/._-+,:@%=", c) != nullptr);
}

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

const std::string rule = "a name must begin with an ASCII letter (A to Z, a to z)";

} // namespace

bool takesFileName(const char* name) {
    return isAsciiLetter(name[0]);
}

std::string shellWord(const std::string& word) {
    // An empty word must come out as '' or the shell would drop it.
    bool plain = !word.empty();
    for (char c : word) {
        plain = plain && isPlain(c);
    }
    if (plain) {
        return word;
    }
    std::string out = "'";
    for (char c : word) {
        // Single quotes allow no escape inside, so a quote closes the word, adds an escaped quote
        // and reopens it.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string refusedNameReason(const std::string& name) {
    if (name.empty()) {
        return "an empty file name is refused: " + rule + ", such as take.trk";
    }
    if (name[0] == '-') {
        return quoted(name) +
               " is refused: the program takes no options, only a file name that begins "
               "with an ASCII letter, such as take.trk";
    }
    std::string refused = "file name " + quoted(name) + " refused: " + rule;
    // "./take.trk" and "././songs/take.trk" name what "take.trk" and
    // "songs/take.trk" name.
    std::size_t from = 0;
    // Doubled slashes go too: ".//./take.trk" leaves from at 5. At the end of the name compare
    // sees an empty piece and the loop stops.
    while (name.compare(from, 2, "./") == 0) {
        from += 2;
        while (from < name.size() && name[from] == '/') {
            ++from;
        }
    }
    if (from > 0 && from < name.size() && isAsciiLetter(name[from])) {
        return refused + "; give it as " + quoted(name.substr(from));
    }
    // A name in another folder ("../take.trk", "/home/me/take.trk") is given
    // from that folder.
    std::size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash + 1 < name.size() && isAsciiLetter(name[slash + 1])) {
        // For "/take.trk" the part before the slash is empty, so the root is named outright.
        std::string folder = slash == 0 ? "/" : name.substr(0, slash);
        return refused + ", relative to the current folder; change to its folder first (cd " +
               shellWord(folder) + ") and give it as " + quoted(name.substr(slash + 1));
    }
    return refused + "; rename the file, or link to it under such a name";
}
