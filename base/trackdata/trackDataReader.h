// Track data as text: the reader that cuts the hexadecimal text of a track file
// into the events that the card takes, one at a time, with running status put
// back.
//
// A reader holds everything it needs: the stream it reads (the caller's, who
// opens and closes it), the running status, 0 at the start, where it stands
// in the text, and why and where the reading ended. Readers share nothing, so
// any number of them can read at once.
#pragma once

#include <cstdint>
#include <cstdio>

namespace trackdata {

/// Why the reading ended, once read() has given 0.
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

class TrackDataReader {
  public:
    /// Reads `stream` from where it stands; without one, read() gives 0 and the
    /// reading has not ended.
    explicit TrackDataReader(std::FILE* stream = nullptr) : stream_(stream) {}

    /// Reads the next event into event (room for at least 4 bytes) and returns
    /// its length, 1 to 4; 0 when no event follows, and from then on. An event
    /// that the end of the file cuts short is never delivered: the reading ends
    /// before it.
    std::uint16_t read(std::uint8_t* event);

    /// Why and where the reading ended; reason `reading` while it goes on.
    TrackEndInfo end() const { return ending_; }

    /// Reads on from `stream`: the running status, the place in the text and
    /// the end carry over (a reader made before its stream was opened).
    void setStream(std::FILE* stream) { stream_ = stream; }

  private:
    enum class ByteRead { value, endOfFile, halfPair, noDigit, readError };

    int nextCharacter();
    void putBack(int c);
    ByteRead endOrError();
    ByteRead readByte(std::uint8_t& byte);
    std::uint16_t endTrack(TrackEnd reason, long offset);
    std::uint16_t endAtEventStart(ByteRead read, long offset);
    std::uint16_t endInsideEvent(ByteRead read, long offset);

    std::FILE* stream_;
    std::uint8_t runningStatus_ = 0;
    TrackEndInfo ending_;
    long charactersRead_ = 0;
    long byteStart_ = 0; // where the last byte read began, white space skipped
};

} // namespace trackdata
