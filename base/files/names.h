// The file names that the player and the recorder take, and how a name is
// written into a command line for a person to type.
#pragma once

#include <string>

namespace files {

/// True when the name begins with an ASCII letter (A to Z, a to z): the only
/// names the player and the recorder take, so that a name always lies in or
/// below the current folder.
bool takesFileName(const char* name);

/// A word as a shell would read it back: single-quoted when it holds
/// anything but letters, digits and the plain punctuation of file names.
std::string shellWord(const std::string& word);

} // namespace files
