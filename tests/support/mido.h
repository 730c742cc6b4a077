// The independent reader and writer of Standard MIDI Files that the tests check
// against: Debian's python3-mido, run by Debian's own python3 (another python3
// first on the PATH may not have it).
#pragma once

#include "runProgram.h"

#include <filesystem>

namespace testing_support {

inline const char* const python = "/usr/bin/python3";

/// Whether python3-mido is there to run; the tests that need it skip without.
inline bool midoPresent() {
    return std::filesystem::exists(python) &&
           runProgram(python, {"-c", "import mido"}).exitCode == 0;
}

} // namespace testing_support
