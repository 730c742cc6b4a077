// The names the programs take, and words for a shell.
#include "names.h"

#include <cstring>

namespace files {

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters that a shell reads as they stand.
bool isPlain(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("/._-+,:@%=", c) != nullptr);
}

} // namespace

bool takesFileName(const char* name) {
    return isAsciiLetter(name[0]);
}

std::string shellWord(const std::string& word) {
    bool plain = !word.empty();
    for (char c : word) {
        plain = plain && isPlain(c);
    }
    if (plain) {
        return word;
    }
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace files
