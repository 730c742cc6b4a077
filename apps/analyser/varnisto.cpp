// VARNISTO: a hex analyser for the MIDI data that passes through the MPU-401
// card in UART mode. Every incoming byte but active sensing is shown in hex,
// twenty to a line; with the echo switch each received block is sent straight
// back; any key but ESC lets the user type hex pairs to send.
#include "conio.h"
#include "fileNames.h"
#include "hexLine.h"
#include "mpu.h"
#include "mpu401/protocol.h"
#include "os2.h"
#include "programEnd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char programName[] = "VARNISTO";
constexpr char deviceName[] = "MPU401";
constexpr std::uint16_t openMode = 0;
constexpr std::int16_t blockSize = 20;
constexpr std::uint16_t bytesPerLine = 20;
constexpr std::uint8_t escKey = 27;

std::uint16_t echo = 0;
std::uint16_t column = 0;
MpuHandle* device = nullptr;
std::uint8_t block[blockSize];
char line[hexLineCapacity + 1];
std::uint8_t sendBlock[hexBlockCapacity];

// The switch is told by its second character alone; a shorter argument is not it.
bool isEchoSwitch(const char* argument) {
    return argument[0] != '\0' && argument[1] == 'e';
}

// Closes the device and ends: 0 when the user ended the monitoring, 1 when a
// failed send did.
[[noreturn]] void closeAndEnd(ULONG result) {
    std::printf("\nClosing MIDI Device.\n");
    mpuClose(device);
    DosExit(EXIT_PROCESS, result);
}

// The text of one read goes to the screen in one write: standard output is
// unbuffered, and a write a byte would cost a system call for each.
void showBlock(std::int16_t count) {
    char text[blockSize * 4];
    std::size_t length = 0;
    for (std::int16_t index = 0; index < count; ++index) {
        std::uint8_t byte = block[index];
        if (byte == MIDI_ACTIVE_SENSING) {
            continue;
        }
        length += static_cast<std::size_t>(
            std::snprintf(text + length, sizeof(text) - length, "%02x ", byte));
        if (++column == bytesPerLine) {
            column = 0;
            text[length++] = '\n';
        }
    }
    if (length > 0) {
        std::fwrite(text, 1, length, stdout);
    }
}

// Reads one typed line and sends its bytes. The device is not read meanwhile.
void enterHex() {
    column = 0;
    std::printf("\nInput hex digits, then <ret>. ->");
    // At the end of the input the line is empty, and zero bytes are sent.
    readConsoleLine(line, sizeof(line));
    std::int16_t sendCount = parseHexLine(line, sendBlock);
    if (sendCount == -1) {
        std::printf("Illegal character found.\n");
        return;
    }
    if (mpuWrite(device, sendBlock, sendCount) == -1) {
        std::printf("%s\n", mpuErrorText(device->lastResult));
        closeAndEnd(1);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("VARNISTO - OS/2 MPU Hex Analyser.\n");
    std::printf("%s", copyrightLine);

    if (argc == 2) {
        if (!isEchoSwitch(argv[1])) {
            std::printf("\nUse the /e parameter to turn on echo.\n");
            std::fprintf(stderr,
                         "%s: \"%s\" is not the echo switch: the one argument taken is /e "
                         "(or -e, its second character a lower-case e); without one, echo is "
                         "off\n",
                         programName, argv[1]);
            DosExit(EXIT_PROCESS, commandLineStatus);
        }
        echo = 1;
    }

    device = mpuOpenUart(deviceName, openMode);
    if (device == nullptr) {
        std::printf("Unable to open device.\n");
        DosExit(EXIT_PROCESS, static_cast<ULONG>(-1));
    }
    std::printf("\nHit ESC to exit, any other key to enter data.\n\n");

    for (;;) {
        std::memset(block, 0, sizeof(block));
        std::int16_t count = mpuRead(device, block, blockSize);
        if (count == -1) {
            // The device is left for the process end to close; no reset is sent.
            std::printf("%s\n", mpuErrorText(device->lastResult));
            DosExit(EXIT_PROCESS, 1);
        }
        if (echo == 1) {
            mpuWrite(device, block, count);
        }
        showBlock(count);

        if (!kbhit()) {
            continue;
        }
        std::uint8_t key = static_cast<std::uint8_t>(getch() & 0xFF);
        if (key == escKey) {
            std::printf("\n");
            closeAndEnd(0);
        }
        enterHex();
    }
}
