// KESTOL: records from the MPU-401 card. Every byte that the card delivers after
// the start command is written as two hexadecimal digits into the track file
// named on the command line, or drained when no name is given. ESC asks the card
// to stop; the card's end mark 0xFC ends the program.
#include "conio.h"
#include "mpu.h"
#include "os2.h"
#include "programEnd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char deviceName[] = "MPU401";
constexpr std::uint16_t openMode = 0;
constexpr std::int16_t blockSize = 20;
constexpr int escKey = 27;

std::FILE* trackFile = nullptr; // none when no file name was given
const char* trackName = nullptr;
MpuHandle* device = nullptr;
std::uint8_t block[blockSize];
bool recordingStarted = false; // the start command was taken
bool stopSent = false;

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

[[noreturn]] void endWithUsage() {
    std::printf("Usage: KESTOL [filename]\n");
    DosExit(EXIT_PROCESS, 0);
}

// The bytes could not be stored: the recording is stopped rather than carried
// on as if they were. `recording` is false once the card has sent its end mark.
[[noreturn]] void endAfterWriteFailure(bool recording) {
    std::printf("Couldn't write file %s\n", trackName);
    if (recording) {
        mpuCommand(device, MPU_CMD_STOP_RECORD);
    }
    mpuClose(device);
    std::fclose(trackFile);
    DosExit(EXIT_PROCESS, 1);
}

// The end of the recording: at the card's end mark, or where none will come.
[[noreturn]] void endRecording() {
    if (trackFile != nullptr) {
        // Flushed here so that a failure of the last write is still seen.
        if (std::fflush(trackFile) != 0) {
            endAfterWriteFailure(false);
        }
        std::fclose(trackFile);
    }
    mpuClose(device);
    DosExit(EXIT_PROCESS, 0);
}

// Stores the bytes of one read in order of arrival, up to and including the end
// mark. The stream is flushed after each block, so that a recording ended by a
// signal keeps every byte that the card delivered before it.
void recordBlock(std::uint16_t count) {
    for (std::uint16_t index = 0; index < count; ++index) {
        std::uint8_t byte = block[index];
        if (trackFile != nullptr && std::fprintf(trackFile, "%02x", byte) < 0) {
            endAfterWriteFailure(true);
        }
        if (byte == MPU_DATA_END) {
            endRecording();
        }
    }
    if (trackFile != nullptr && count > 0 && std::fflush(trackFile) != 0) {
        endAfterWriteFailure(true);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    std::printf("KESTOL - OS/2 MPU Recorder.\n");
    std::printf("%s\n", copyrightLine);

    if (argc >= 2) {
        if (!isAsciiLetter(argv[1][0])) {
            endWithUsage();
        }
        trackName = argv[1];
        trackFile = std::fopen(trackName, "wb");
        if (trackFile == nullptr) {
            std::printf("Couldn't open file %s", trackName);
            DosExit(EXIT_PROCESS, 0);
        }
    }

    device = mpuOpen(deviceName, openMode);
    if (device == nullptr) {
        // The file has been created and stays, empty.
        if (trackFile != nullptr) {
            std::fclose(trackFile);
        }
        endWithoutDevice();
    }

    std::printf("Hit ESC to stop recording.\n\a");
    recordingStarted = mpuCommand(device, MPU_CMD_START_RECORD) != -1;

    for (;;) {
        std::memset(block, 0, sizeof(block));
        std::int16_t count = mpuRead(device, block, blockSize);
        if (count != -1) {
            recordBlock(static_cast<std::uint16_t>(count));
        }
        // A card that never took the start command has no recording to end, and
        // answers the stop with nothing: once a read after it comes back empty,
        // no end mark is on its way.
        if (!recordingStarted && stopSent && count == 0) {
            endRecording();
        }
        // Nor can reads that fail after the stop bring it (a MIDI port that
        // went away fails every read): what was written is the recording.
        if (stopSent && count == -1) {
            endRecording();
        }
        if (kbhit()) {
            int key = getch();
            // The card answers the stop with its end mark, which ends the loop.
            if (key == escKey) {
                mpuCommand(device, MPU_CMD_STOP_RECORD);
                stopSent = true;
            }
        }
    }
}
