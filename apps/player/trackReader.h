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
/// length, 1 to 4; 0 when no event follows. An event that the end of the file
/// cuts short is never delivered: the reading ends before it.
std::uint16_t readTrackEvent(std::uint8_t* event);

/// Starts reading a new stream with running status 0 (a program reads one file
/// and never needs it; the converter and the tests do).
void restartTrackReader(std::FILE* stream);

/// Why the reading ended, once readTrackEvent has given 0.
enum class TrackEnd {
    reading,   // it has not ended
    endOfFile, // the file ended between two events
    cutEvent,  // the file ended inside an event, which was left out
    noDigit,   // a character that is no hexadecimal digit
    noEvent,   // a byte from 0xF0 to 0xFF after a timing byte, other than the marks
    readError, // the stream could not be read (a folder, an I/O error)
};

struct TrackEndInfo {
    TrackEnd reason = TrackEnd::reading;
    long offset = 0; // the character at which the event where the reading ended begins
    int error = 0;   // the errno of a read error
};

/// Why and where the reading ended; reason `reading` while it goes on.
TrackEndInfo trackReaderEnd();
