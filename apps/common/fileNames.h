// The file names that the player and the recorder take, and the line that
// explains a name they refuse.
//
// A name is taken only when its first character is an ASCII letter (A to Z,
// a to z), so it always lies in or below the current folder. A refused name
// gets one line on standard error that says why and how to give it instead:
// "./take.trk" as "take.trk", "../take.trk" from its own folder.
#pragma once

#include "files/names.h"

#include <string>

using files::shellWord;
using files::takesFileName;

/// Why `name` was refused and how to give it, for a line on standard error.
std::string refusedNameReason(const std::string& name);

/// The exit status of a run that a missing or refused argument ended.
inline constexpr int commandLineStatus = 2;
