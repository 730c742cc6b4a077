// TORVANE: plays a track file through the MPU-401 card. The card plays track 1
// alone and asks for each event in turn; the file is read one event ahead, so
// every request is answered from memory.
#include "conio.h"
#include "mpu.h"
#include "os2.h"
#include "programEnd.h"
#include "trackReader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char deviceName[] = "MPU401";
constexpr std::uint16_t openMode = 0;
constexpr std::uint8_t endByte = MPU_DATA_END;
constexpr std::int16_t blockSize = 20;
constexpr int escKey = 27;

MpuHandle* device = nullptr;
std::uint8_t trackMask = 0x01; // track 1 alone
std::uint8_t event[20];
std::uint16_t eventLength = 0;
std::uint8_t block[blockSize];

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

[[noreturn]] void endWithUsage() {
    std::printf("Usage: TORVANE filename\n");
    DosExit(EXIT_PROCESS, 0);
}

// The card has played its last event: nothing more is sent to it.
[[noreturn]] void endAtCardEnd() {
    mpuClose(device);
    std::fclose(trackStream);
    DosExit(EXIT_PROCESS, 0);
}

// Ends the track and stops the card; the clear of the play map turns off every
// note still sounding.
[[noreturn]] void stopPlaying() {
    mpuWrite(device, &endByte, 1);
    mpuCommand(device, MPU_CMD_STOP_PLAY);
    mpuCommand(device, MPU_CMD_CLEAR_PLAY_MAP);
    mpuClose(device);
    std::fclose(trackStream);
    DosExit(EXIT_PROCESS, 0);
}

// Handles the bytes of one device read in order of arrival.
void serveBlock(std::uint16_t count) {
    for (std::uint16_t index = 0; index < count; ++index) {
        std::uint8_t byte = block[index];
        if (byte == MPU_DATA_END) {
            endAtCardEnd();
        }
        if (byte >= MPU_TRACK_REQUEST) {
            mpuWrite(device, event, static_cast<std::int16_t>(eventLength));
            eventLength = readTrackEvent(event);
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    std::printf("TORVANE - OS/2 MPU Player.\n");
    std::printf("%s\n", copyrightLine);

    if (argc < 2 || !isAsciiLetter(argv[1][0])) {
        endWithUsage();
    }
    trackStream = std::fopen(argv[1], "rb");
    if (trackStream == nullptr) {
        std::printf("Couldn't open file %s", argv[1]);
        DosExit(EXIT_PROCESS, 0);
    }
    eventLength = readTrackEvent(event);

    device = mpuOpen(deviceName, openMode);
    if (device == nullptr) {
        std::fclose(trackStream);
        endWithoutDevice();
    }
    mpuCommandData(device, MPU_CMD_ACTIVE_TRACKS, &trackMask, 1);
    mpuCommand(device, MPU_CMD_CLEAR_PLAY_COUNTERS);
    std::printf("Hit ESC to stop playing.\n");
    mpuCommand(device, MPU_CMD_START_PLAY);

    while (eventLength != 0) {
        std::memset(block, 0, sizeof(block));
        std::int16_t count = mpuRead(device, block, blockSize);
        if (count != -1) {
            serveBlock(static_cast<std::uint16_t>(count));
        }
        // A key of two codes is taken on two passes.
        if (kbhit() && getch() == escKey) {
            break;
        }
    }
    stopPlaying();
}
