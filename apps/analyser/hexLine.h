// The hex entry of the analyser: a typed line of hexadecimal digit pairs, with no
// prefix and no separator, turned into the bytes that it names.
#pragma once

#include <cstddef>
#include <cstdint>

/// Characters that a typed line can hold (without its terminating zero).
inline constexpr std::size_t hexLineCapacity = 4096;
/// Bytes that every pair of such a line needs.
inline constexpr std::size_t hexBlockCapacity = hexLineCapacity / 2;

/// The value 0 to 15 of a hexadecimal digit (0-9, A-F, a-f); only such a digit
/// may be passed.
int hexDigitValue(char digit);

/// Stores the bytes of the zero-ended line's pairs in sendBlock, which must hold
/// strlen(line) / 2 bytes (hexBlockCapacity for a line of hexLineCapacity
/// characters). A single character left over at the end is ignored. Returns the
/// number of bytes stored, or -1 when a pair holds a character that is not a
/// hexadecimal digit; the line is then refused as a whole.
std::int16_t parseHexLine(const char* line, std::uint8_t* sendBlock);
