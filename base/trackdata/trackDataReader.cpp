// The track data reader. A byte of the text is read as the "%02x" conversion
// reads it: white space is skipped, then one or two hexadecimal digits of either
// case make the byte; a single digit that the end of the file follows is half a
// pair, not a byte. The reading ends (0) at the end of the file, at a character
// that is no hexadecimal digit, at a byte from 0xF0 to 0xFF other than the marks
// after a timing byte, and at a read error; from then on every call gives 0. An
// event that the end of the file cuts short (a recording stopped by a full disk
// or a signal) is left out: none of its bytes are made up.
#include "trackDataReader.h"

#include "mpu401/protocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace trackdata {

namespace {

bool isWhiteSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a hexadecimal digit, or -1 for any other character.
int digitValue(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

int TrackDataReader::nextCharacter() {
    int c = std::getc(stream_);
    if (c != EOF) {
        ++charactersRead_;
    }
    return c;
}

void TrackDataReader::putBack(int c) {
    std::ungetc(c, stream_);
    --charactersRead_;
}

// EOF from the stream: its end, or a failure to read it.
TrackDataReader::ByteRead TrackDataReader::endOrError() {
    if (std::ferror(stream_)) {
        ending_.error = errno;
        return ByteRead::readError;
    }
    return ByteRead::endOfFile;
}

// Reads one byte into `byte`. A character that is no digit is left unread; so
// is the character behind a single digit.
TrackDataReader::ByteRead TrackDataReader::readByte(std::uint8_t& byte) {
    int c = nextCharacter();
    while (isWhiteSpace(c)) {
        c = nextCharacter();
    }
    byteStart_ = c == EOF ? charactersRead_ : charactersRead_ - 1;
    if (c == EOF) {
        return endOrError();
    }
    int high = digitValue(c);
    if (high < 0) {
        putBack(c);
        return ByteRead::noDigit;
    }
    c = nextCharacter();
    if (c == EOF) {
        // Half a pair: the file was cut in the middle of a byte.
        ByteRead read = endOrError();
        return read == ByteRead::endOfFile ? ByteRead::halfPair : read;
    }
    int low = digitValue(c);
    if (low < 0) {
        putBack(c);
        byte = static_cast<std::uint8_t>(high);
        return ByteRead::value;
    }
    byte = static_cast<std::uint8_t>(high << 4 | low);
    return ByteRead::value;
}

std::uint16_t TrackDataReader::endTrack(TrackEnd reason, long offset) {
    ending_.reason = reason;
    ending_.offset = offset;
    return 0;
}

// The end that a byte read other than a value gives at the start of an event.
std::uint16_t TrackDataReader::endAtEventStart(ByteRead read, long offset) {
    switch (read) {
    case ByteRead::endOfFile:
        return endTrack(TrackEnd::endOfFile, offset);
    case ByteRead::halfPair:
        return endTrack(TrackEnd::cutEvent, offset);
    case ByteRead::noDigit:
        return endTrack(TrackEnd::noDigit, offset);
    default:
        return endTrack(TrackEnd::readError, offset);
    }
}

// The same inside an event: the end of the file there cuts the event.
std::uint16_t TrackDataReader::endInsideEvent(ByteRead read, long offset) {
    return read == ByteRead::endOfFile ? endTrack(TrackEnd::cutEvent, offset)
                                       : endAtEventStart(read, offset);
}

std::uint16_t TrackDataReader::read(std::uint8_t* event) {
    if (ending_.reason != TrackEnd::reading || stream_ == nullptr) {
        return 0;
    }
    ByteRead read = readByte(event[0]);
    long start = byteStart_;
    if (read != ByteRead::value) {
        return endAtEventStart(read, start);
    }
    if (!mpu401::isTimingByte(event[0])) {
        return 1;
    }
    read = readByte(event[1]);
    if (read != ByteRead::value) {
        return endInsideEvent(read, start);
    }

    // The running status changes only once the whole event has been read, so
    // that an event left out leaves it as it was.
    std::uint8_t status = event[1];
    std::uint16_t length = 0;
    if (!midi::isStatus(status)) {
        // Running status: the data byte moves up and the status it belongs to is
        // put back in front of it.
        event[2] = status;
        event[1] = runningStatus_;
        if (midi::midiDataLength(runningStatus_) == 1) {
            return 3;
        }
        read = readByte(event[3]);
        return read == ByteRead::value ? 4 : endInsideEvent(read, start);
    }
    if (midi::isChannelStatus(status)) {
        length = midi::midiDataLength(status) == 1 ? 3 : 4;
        for (std::uint16_t i = 2; i < length; ++i) {
            read = readByte(event[i]);
            if (read != ByteRead::value) {
                return endInsideEvent(read, start);
            }
        }
        runningStatus_ = status;
        return length;
    }
    if (status == MPU_MEASURE_END || status == MPU_DATA_END) {
        return 2;
    }
    return endTrack(TrackEnd::noEvent, start);
}

} // namespace trackdata
