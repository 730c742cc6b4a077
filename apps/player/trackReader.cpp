// The track file reader. A byte of the file is read as the "%02x" conversion
// reads it: white space is skipped, then one or two hexadecimal digits of either
// case make the byte. The reader reports the end of the track (0) at the end of
// the file, at a character that is no hexadecimal digit, and at a byte from 0xF0
// to 0xFF other than the marks after a timing byte; from then on every call
// gives 0 until the reader is restarted.
#include "trackReader.h"

#include "mpu401/protocol.h"

#include <cstdint>
#include <cstdio>

std::FILE* trackStream = nullptr;

namespace {

std::uint8_t runningStatus = 0;
bool trackEnded = false;

// What one byte read found.
enum class ByteRead { value, endOfFile, noDigit };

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

// Reads one byte into `byte`. A character that is no digit is left unread; so
// is the character behind a single digit.
ByteRead readByte(std::uint8_t& byte) {
    int c = std::getc(trackStream);
    while (isWhiteSpace(c)) {
        c = std::getc(trackStream);
    }
    if (c == EOF) {
        return ByteRead::endOfFile;
    }
    int high = digitValue(c);
    if (high < 0) {
        std::ungetc(c, trackStream);
        return ByteRead::noDigit;
    }
    c = std::getc(trackStream);
    int low = digitValue(c);
    if (low < 0) {
        if (c != EOF) {
            std::ungetc(c, trackStream);
        }
        byte = static_cast<std::uint8_t>(high);
        return ByteRead::value;
    }
    byte = static_cast<std::uint8_t>(high << 4 | low);
    return ByteRead::value;
}

// Reads a byte inside an event. A file that ends there leaves the byte 0; false
// when a character that is no digit stands where the byte is due.
bool readEventByte(std::uint8_t& byte) {
    byte = 0;
    return readByte(byte) != ByteRead::noDigit;
}

std::uint16_t endTrack() {
    trackEnded = true;
    return 0;
}

} // namespace

void restartTrackReader(std::FILE* stream) {
    trackStream = stream;
    runningStatus = 0;
    trackEnded = false;
}

std::uint16_t readTrackEvent(std::uint8_t* event) {
    if (trackEnded || trackStream == nullptr) {
        return 0;
    }
    if (readByte(event[0]) != ByteRead::value) {
        return endTrack();
    }
    if (!mpu401::isTimingByte(event[0])) {
        return 1;
    }
    if (!readEventByte(event[1])) {
        return endTrack();
    }

    std::uint8_t status = event[1];
    if (!mpu401::isStatus(status)) {
        // Running status: the data byte moves up and the status it belongs to is
        // put back in front of it.
        event[2] = status;
        event[1] = runningStatus;
        if (mpu401::midiDataLength(runningStatus) == 1) {
            return 3;
        }
        return readEventByte(event[3]) ? 4 : endTrack();
    }
    if (mpu401::isChannelStatus(status)) {
        runningStatus = status;
        if (mpu401::midiDataLength(status) == 1) {
            return readEventByte(event[2]) ? 3 : endTrack();
        }
        return readEventByte(event[2]) && readEventByte(event[3]) ? 4 : endTrack();
    }
    if (status == MPU_MEASURE_END || status == MPU_DATA_END) {
        return 2;
    }
    return endTrack();
}
