// The track file reader: cuts the hexadecimal text of a track file into the
// events that the card takes, one at a time, with running status put back.
//
// The reader's state lives for the whole run: the track stream, which the caller
// opens before the first read and closes after the last, and the running status,
// 0 at start. The player and the converter share this one reader.
#pragma once

#include <cstdint>
#include <cstdio>

/// The stream that readTrackEvent reads; set by the caller.
extern std::FILE* trackStream;

/// Reads the next event into event (room for at least 4 bytes) and returns its
/// length, 1 to 4; 0 when no event follows.
std::uint16_t readTrackEvent(std::uint8_t* event);

/// Starts reading a new stream with running status 0 (a program reads one file
/// and never needs it; the converter and the tests do).
void restartTrackReader(std::FILE* stream);
