// A small program on top of the console services, driven by the os2 tests:
// it shows the codes that the keyboard delivers, reads lines, and ends in the
// way its first argument names.
//
//   keyProbe keys ENDING     print "key N XX" for the Nth key until ESC; 'l' reads a line
//   keyProbe pipe SIZE       kbhit and getch once, then every line with a buffer of SIZE
//   keyProbe buffered        print text without a line end and DosExit(1, -1)
//   keyProbe open            DosOpen of other names and bad pointers, then of MPU401
//   keyProbe note ENDING     open MPU401 in UART mode, sound a note, end without closing
//   keyProbe brokenpipe      say "ready" on standard error, then write into a broken pipe
//
// ENDING: "return" from main, "exit" through DosExit(1, 7), "success" through
// DosExit(1, 0), "wait" for a signal.
#include "conio.h"
#include "mpu401/protocol.h"
#include "os2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int endAs(const char* ending) {
    if (std::strcmp(ending, "exit") == 0) {
        DosExit(EXIT_PROCESS, 7);
    }
    if (std::strcmp(ending, "success") == 0) {
        DosExit(EXIT_PROCESS, 0);
    }
    if (std::strcmp(ending, "wait") == 0) {
        std::printf("waiting\n");
        std::fflush(stdout);
        while (true) {
            pause();
        }
    }
    return 0;
}

int showKeys(const char* ending) {
    int count = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        int key = getch();
        if (key < 0) {
            std::printf("no key\n");
            break;
        }
        std::printf("key %d %02x\n", ++count, static_cast<unsigned>(key));
        if (key == 'l') {
            std::printf("line?\n");
            std::fflush(stdout);
            char line[64];
            bool got = readConsoleLine(line, sizeof line);
            std::printf("line %d [%s]\n", got ? 1 : 0, line);
        }
        std::fflush(stdout);
        if (key == 27) {
            break;
        }
    }
    return endAs(ending);
}

int readLines(std::size_t size) {
    std::printf("kbhit %d\n", kbhit());
    std::printf("getch %d\n", getch());
    char* line = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    while (readConsoleLine(line, size)) {
        std::printf("line [%s] %zu\n", line, std::strlen(line));
    }
    std::printf("end [%s]\n", size == 0 ? "" : line);
    std::free(line);
    return 0;
}

int openOthers() {
    HFILE handle = 0;
    ULONG action = 0;
    const char* names[] = {"COM1", "mpu401", "MPU4010", "", "\\DEV\\MPU401"};
    for (const char* name : names) {
        std::printf("%s %u\n", name,
                    DosOpen(name, &handle, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                            OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr));
    }
    std::printf("null handle %u\n", DosOpen("MPU401", nullptr, &action, 0, 0, 1, 0x42, nullptr));
    std::printf("null action %u\n", DosOpen("MPU401", &handle, nullptr, 0, 0, 1, 0x42, nullptr));
    std::printf("null name %u\n", DosOpen(nullptr, &handle, &action, 0, 0, 1, 0x42, nullptr));
    std::printf("handle %u action %u\n", handle, action);
    std::fflush(stdout);
    APIRET opened = DosOpen("MPU401", &handle, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                            OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
    std::printf("MPU401 %u action %u\n", opened, action);
    std::printf("close %u\n", DosClose(handle));
    return 0;
}

int soundNote(const char* ending) {
    HFILE handle = 0;
    ULONG action = 0;
    APIRET result = DosOpen("MPU401", &handle, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                            OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
    if (result == NO_ERROR) {
        result = DosDevIOCtl(handle, MPU_IOCTL_COMMAND, MPU_CMD_UART_MODE, nullptr, 0, nullptr,
                             nullptr, 0, nullptr);
    }
    const unsigned char noteOn[] = {0x90, 0x3c, 0x40};
    ULONG written = 0;
    if (result == NO_ERROR) {
        result = DosWrite(handle, noteOn, sizeof noteOn, &written);
    }
    std::printf("sounding %u\n", result);
    std::fflush(stdout);
    return endAs(ending);
}

int writeIntoBrokenPipe() {
    std::fprintf(stderr, "ready\n");
    int ends[2];
    if (pipe(ends) != 0) {
        return 2;
    }
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    std::printf("into nowhere\n");
    std::fflush(stdout);
    // The broken pipe ends the process; this is not reached.
    std::fprintf(stderr, "still running\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const char* ending = argc > 2 ? argv[2] : "return";
    // The quit key is one of the endings tried; no core file is wanted of it.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (std::strcmp(argv[1], "keys") == 0) {
        return showKeys(ending);
    }
    if (std::strcmp(argv[1], "pipe") == 0) {
        return readLines(static_cast<std::size_t>(std::atoi(ending)));
    }
    if (std::strcmp(argv[1], "buffered") == 0) {
        std::printf("buffered text");
        DosExit(EXIT_PROCESS, static_cast<ULONG>(-1));
    }
    if (std::strcmp(argv[1], "open") == 0) {
        return openOthers();
    }
    if (std::strcmp(argv[1], "brokenpipe") == 0) {
        return writeIntoBrokenPipe();
    }
    if (std::strcmp(argv[1], "note") == 0) {
        return soundNote(ending);
    }
    return 2;
}
