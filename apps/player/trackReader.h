// The player's track reader: the events of the track stream that the player
// opened, one at a time, with running status put back. It keeps its state for
// the whole run: the stream, which the player opens before the first read and
// closes after the last, and the running status, 0 at start.
#pragma once

#include "trackdata/trackDataReader.h"

#include <cstdint>
#include <cstdio>

using trackdata::TrackEnd;
using trackdata::TrackEndInfo;

/// The stream that readTrackEvent reads; set by the player.
extern std::FILE* trackStream;

/// Reads the next event into event (room for at least 4 bytes) and returns its
/// length, 1 to 4; 0 when no event follows. An event that the end of the file
/// cuts short is never delivered: the reading ends before it.
std::uint16_t readTrackEvent(std::uint8_t* event);

/// Why and where the reading ended, once readTrackEvent has given 0.
TrackEndInfo trackReaderEnd();

/// The ticks an event takes on the card: its timing byte's, 240 for 0xF8.
std::uint64_t eventTicks(const std::uint8_t* event, std::uint16_t length);

/// The ticks that the events of a stream take, up to its end or the end
/// mark, read with a reader of its own.
std::uint64_t trackTicks(std::FILE* stream);
