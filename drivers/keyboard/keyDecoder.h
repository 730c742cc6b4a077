// Turning the bytes that a terminal sends for keys into the console's key codes:
// ESC 27, Enter 13, the keys that come as escape sequences (arrows, Home, End,
// Insert, Delete, Page Up/Down, F1-F12) two codes, 0xE0 and the PC scan code.
// Other bytes are their own codes. Sequences of other keys give nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace keyboard {

struct DecodedKey {
    std::size_t used = 0; // bytes taken; 0: the key is not complete yet
    int codes[2]{};
    int count = 0; // codes given: 0 (a sequence of no known key), 1 or 2
};

/// Decodes the first key at the front of `bytes`. While more bytes may still
/// come (`complete` false), an ESC or a sequence at the end is left alone (used 0),
/// so that a lone ESC is told from the start of a sequence; once no more come,
/// a lone ESC is the ESC key and an unfinished sequence is dropped.
DecodedKey decodeKey(std::span<const std::uint8_t> bytes, bool complete);

} // namespace keyboard
