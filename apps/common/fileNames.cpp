// The names the programs take, and what they say about one they refuse.
#include "fileNames.h"

namespace {

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

const std::string rule = "a name must begin with an ASCII letter (A to Z, a to z)";

} // namespace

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
    while (name.compare(from, 2, "./") == 0) {
        from += 2;
        while (from < name.size() && name[from] == '/') {
            ++from;
        }
    }
    if (from > 0 && from < name.size() && takesFileName(name.c_str() + from)) {
        return refused + "; give it as " + quoted(name.substr(from));
    }
    // A name in another folder ("../take.trk", "/home/me/take.trk") is given
    // from that folder.
    std::size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash + 1 < name.size() &&
        takesFileName(name.c_str() + slash + 1)) {
        std::string folder = slash == 0 ? "/" : name.substr(0, slash);
        return refused + ", relative to the current folder; change to its folder first (cd " +
               shellWord(folder) + ") and give it as " + quoted(name.substr(slash + 1));
    }
    return refused + "; rename the file, or link to it under such a name";
}
