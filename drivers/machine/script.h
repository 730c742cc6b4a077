// The script: timed MIDI IN bytes and key presses that stand in for a player
// and a keyboard, for tests and demonstrations.
//
// One item a line, `#` to the end of a line is a comment, blank lines are
// skipped:
//     TIME midi HEX HEX ...     the bytes arrive at MIDI IN at TIME
//     TIME key KEY              a key is pressed at TIME
// TIME is in milliseconds since the open, fractions allowed. KEY is esc, enter,
// space, tab, backspace, up, down, left, right, home, end, pgup, pgdn, ins, del,
// f1-f12, one printable character, a code 0xNN or a decimal code; the special
// keys give two codes, 0xE0 and the PC scan code. Items are kept in time order
// (lines with the same time in the order they were written).
#pragma once

#include "machine/machineTime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

struct ScriptMidi {
    Time time{0};
    std::vector<std::uint8_t> bytes;
};

/// One key code (a special key is two of these at the same time).
struct ScriptKey {
    Time time{0};
    int code = 0;
};

struct Script {
    std::vector<ScriptMidi> midi;
    std::vector<ScriptKey> keys;
};

/// Parses a script's text. False with the line number and a reason in `error`
/// ("line N: ...") for the first malformed line.
bool parseScript(std::string_view text, Script& script, std::string& error);

/// Reads and parses a script file. False with a one-line message naming the file
/// (and the line) in `error`.
bool loadScript(const std::string& path, Script& script, std::string& error);

} // namespace machine
