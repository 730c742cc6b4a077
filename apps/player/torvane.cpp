// TORVANE: plays a track file through the MPU-401 card. The card plays track 1
// alone and asks for each event in turn; the file is read one event ahead, so
// every request is answered from memory. At the end of the file the next
// request is answered with the end byte, and the card plays what it holds
// before it reports its end.
//
// On a terminal, a status line on standard error shows where the card is in
// the track, as of its last request: the time played and the track's length
// (read once at the start, from a file of bounded size), and the bar and beat
// in the card's measure.
#include "conio.h"
#include "deviceFailure.h"
#include "fileNames.h"
#include "mpu.h"
#include "mpu401/cardTiming.h"
#include "os2.h"
#include "programEnd.h"
#include "statusLine.h"
#include "trackReader.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr char programName[] = "TORVANE";
constexpr char deviceName[] = "MPU401";
constexpr std::uint16_t openMode = 0;
constexpr std::uint8_t endByte = MPU_DATA_END;
constexpr std::int16_t blockSize = 20;
constexpr int escKey = 27;

MpuHandle* device = nullptr;
const char* trackName = nullptr;
std::uint8_t trackMask = 0x01; // track 1 alone
std::uint8_t event[20];
std::uint16_t eventLength = 0;
std::uint8_t block[blockSize];
bool endWritten = false;      // the end of the file has been handed to the card
bool trackReadFailed = false; // the stream could not be read
int resultCode = 0;           // 1 once the track file could not be played to its end
ReadFailureRun readFailures;

// The status line's figures: the ticks of the events handed to the card, where
// the card stood when it last asked (the events before the one it asked for
// have played), the track's length when it is known, and the card's clock.
std::uint64_t handedTicks = 0;
std::uint64_t playedTicks = 0;
std::optional<std::uint64_t> totalTicks;
status::CardClock cardClock{};
// A track file longer than this is not read ahead for its length (hours of music).
constexpr off_t longestScanned = 8 << 20;

// The usage text, and on standard error why the command line was refused.
[[noreturn]] void endWithUsage(const std::string& why) {
    std::printf("Usage: TORVANE filename\n");
    std::fprintf(stderr, "%s: %s\n", programName, why.c_str());
    DosExit(EXIT_PROCESS, commandLineStatus);
}

// The name trackconv gives the track that it makes of a Standard MIDI File.
std::string convertedName(const std::string& name) {
    for (const char* extension : {".mid", ".midi", ".smf", ".kar"}) {
        std::size_t length = std::strlen(extension);
        if (name.size() > length &&
            strcasecmp(name.c_str() + name.size() - length, extension) == 0) {
            return name.substr(0, name.size() - length) + ".trk";
        }
    }
    return name + ".trk";
}

// The reader stopped at a character that is no hexadecimal digit, which it left
// unread: the next character of the stream. A file that begins with "MThd" is a
// Standard MIDI File, which trackconv turns into a track.
void reportNoDigit(const TrackEndInfo& end) {
    long at = std::ftell(trackStream); // -1 for a pipe: then the event's offset
    long offset = at >= 0 ? at : end.offset;
    int c = std::getc(trackStream);
    if (offset == 0 && c == 'M' && std::getc(trackStream) == 'T' && std::getc(trackStream) == 'h' &&
        std::getc(trackStream) == 'd') {
        std::string track = convertedName(trackName);
        std::fprintf(stderr,
                     "%s: %s is a Standard MIDI File, not a track file: convert it with "
                     "\"trackconv %s %s\", then play %s\n",
                     programName, trackName, shellWord(trackName).c_str(), shellWord(track).c_str(),
                     shellWord(track).c_str());
        return;
    }
    char character[16];
    if (c > 0x20 && c < 0x7F) {
        std::snprintf(character, sizeof character, "'%c'", c);
    } else {
        std::snprintf(character, sizeof character, "byte 0x%02x", c & 0xFF);
    }
    std::fprintf(stderr,
                 "%s: track file %s: %s %s %ld is no hexadecimal digit; playing stops there\n",
                 programName, trackName, character,
                 at >= 0 ? "at offset" : "in the event at offset", offset);
}

// A read error is no end of the file, nor is a character that no track holds:
// each is said, and the run fails.
void reportTrackEnd() {
    TrackEndInfo end = trackReaderEnd();
    if (end.reason == TrackEnd::readError) {
        std::fprintf(stderr, "%s: cannot read track file %s: %s\n", programName, trackName,
                     std::strerror(end.error));
        trackReadFailed = true;
        resultCode = 1;
    } else if (end.reason == TrackEnd::noDigit) {
        reportNoDigit(end);
        resultCode = 1;
    }
}

void readNextEvent() {
    eventLength = readTrackEvent(event);
    if (eventLength == 0) {
        reportTrackEnd();
    }
}

// The card has played its last event: nothing more is sent to it.
[[noreturn]] void endAtCardEnd() {
    status::clear();
    mpuClose(device);
    std::fclose(trackStream);
    DosExit(EXIT_PROCESS, resultCode);
}

// Ends the track and stops the card; the clear of the play map turns off every
// note still sounding.
[[noreturn]] void stopPlaying(int result) {
    status::clear();
    mpuWrite(device, &endByte, 1);
    mpuCommand(device, MPU_CMD_STOP_PLAY);
    mpuCommand(device, MPU_CMD_CLEAR_PLAY_MAP);
    mpuClose(device);
    std::fclose(trackStream);
    DosExit(EXIT_PROCESS, result);
}

// The device failed for good: the playing ends with the failure's text.
[[noreturn]] void endOnDeviceFailure(const char* what) {
    reportDeviceFailure(programName, what, device->lastResult);
    stopPlaying(1);
}

// Answers the card's request: the event held ready, or, once the file has no
// further event, the end byte, which ends the track after what the card holds.
void answerRequest() {
    playedTicks = handedTicks;
    if (eventLength == 0) {
        if (!endWritten && !writeWithRetry(device, &endByte, 1)) {
            endOnDeviceFailure("cannot write the end of the track to MPU401");
        }
        endWritten = true;
        return;
    }
    if (!writeWithRetry(device, event, static_cast<std::int16_t>(eventLength))) {
        endOnDeviceFailure("cannot write track data to MPU401");
    }
    handedTicks += eventTicks(event, eventLength);
    readNextEvent();
}

// Handles the bytes of one device read in order of arrival.
void serveBlock(std::uint16_t count) {
    for (std::uint16_t index = 0; index < count; ++index) {
        std::uint8_t byte = block[index];
        if (byte == MPU_DATA_END) {
            endAtCardEnd();
        }
        if (byte >= MPU_TRACK_REQUEST) {
            answerRequest();
        }
    }
}

// The length of the track, for the status line: a regular file of bounded
// size is read once more, with a stream of its own.
std::optional<std::uint64_t> scanTrackLength() {
    struct stat file {};
    if (fstat(fileno(trackStream), &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_size > longestScanned) {
        return std::nullopt;
    }
    std::FILE* scan = std::fopen(trackName, "rb");
    if (scan == nullptr) {
        return std::nullopt;
    }
    std::uint64_t ticks = trackTicks(scan);
    std::fclose(scan);
    return ticks;
}

// "1:05 / 3:20  bar 27 beat 2": the figures as of the card's last request.
std::string playStatus() {
    double secondsPerTick = cardClock.secondsPerTick();
    std::uint64_t beat = playedTicks / cardClock.timebase;
    return status::clockText(static_cast<double>(playedTicks) * secondsPerTick) + " / " +
           (totalTicks ? status::clockText(static_cast<double>(*totalTicks) * secondsPerTick)
                       : "-:--") +
           "  bar " + std::to_string(beat / mpu401::cardDefaultBeatsPerMeasure + 1) + " beat " +
           std::to_string(beat % mpu401::cardDefaultBeatsPerMeasure + 1);
}

} // namespace

int main(int argc, char* argv[]) {
    std::printf("TORVANE - OS/2 MPU Player.\n");
    std::printf("%s\n", copyrightLine);

    if (argc < 2) {
        endWithUsage("no track file named: give the file to play, by a name that begins with an "
                     "ASCII letter, such as \"torvane take.trk\"");
    }
    if (!takesFileName(argv[1])) {
        endWithUsage(refusedNameReason(argv[1]));
    }
    trackName = argv[1];
    trackStream = std::fopen(trackName, "rb");
    if (trackStream == nullptr) {
        std::fprintf(stderr, "%s: cannot open track file %s: %s\n", programName, trackName,
                     std::strerror(errno));
        std::printf("Couldn't open file %s", trackName);
        DosExit(EXIT_PROCESS, 1);
    }
    readNextEvent();
    if (trackReadFailed) {
        // Not a track file at all (a folder, a file that cannot be read).
        std::printf("Couldn't open file %s", trackName);
        std::fclose(trackStream);
        DosExit(EXIT_PROCESS, 1);
    }
    if (status::wanted()) {
        totalTicks = scanTrackLength();
    }

    device = mpuOpen(deviceName, openMode);
    if (device == nullptr) {
        std::fclose(trackStream);
        endWithoutDevice();
    }
    mpuCommandData(device, MPU_CMD_ACTIVE_TRACKS, &trackMask, 1);
    mpuCommand(device, MPU_CMD_CLEAR_PLAY_COUNTERS);
    std::printf("Hit ESC to stop playing.\n");
    if (status::wanted()) {
        std::fflush(stdout);
        cardClock = status::askCardClock(device);
        status::begin();
    }
    mpuCommand(device, MPU_CMD_START_PLAY);

    for (;;) {
        std::memset(block, 0, sizeof(block));
        std::int16_t count = mpuRead(device, block, blockSize);
        if (count == -1) {
            if (readFailurePersists(readFailures)) {
                endOnDeviceFailure("cannot read from MPU401");
            }
        } else {
            readSucceeded(readFailures);
            serveBlock(static_cast<std::uint16_t>(count));
        }
        if (status::due()) {
            status::draw(playStatus());
        }
        // A key of two codes is taken on two passes.
        if (kbhit() && getch() == escKey) {
            // A stop while the reads fail does not make the failure a success.
            if (readFailures.count > 0) {
                endOnDeviceFailure("cannot read from MPU401");
            }
            break;
        }
    }
    stopPlaying(resultCode);
}
