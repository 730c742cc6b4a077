// A stand-in for the services under KESTOL, for what the card itself never
// delivers: its reads hand out the blocks listed in FAKE_CARD_BLOCKS (hex,
// separated by commas), one block a read, and nothing after the last. Every
// other call succeeds; no key is ever waiting.
#include "conio.h"
#include "os2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string blocks;             // what is still to be delivered
std::size_t readsLeft = 100000; // a guard: a program that never ends stops here

int hexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

} // namespace

APIRET DosOpen(const char* fileName, HFILE* handle, ULONG* action, ULONG, ULONG, ULONG, ULONG,
               void*) {
    if (std::strcmp(fileName, "MPU401") != 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    const char* listed = std::getenv("FAKE_CARD_BLOCKS");
    blocks = listed == nullptr ? "" : listed;
    *handle = 1;
    *action = 1;
    return NO_ERROR;
}

APIRET DosDevIOCtl(HFILE, ULONG, ULONG, void*, ULONG, ULONG*, void*, ULONG, ULONG*) {
    return NO_ERROR;
}

APIRET DosRead(HFILE, void* buffer, ULONG length, ULONG* actual) {
    *actual = 0;
    if (--readsLeft == 0) {
        std::_Exit(99);
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t at = 0;
    while (at + 1 < blocks.size() && blocks[at] != ',' && *actual < length) {
        bytes[(*actual)++] =
            static_cast<unsigned char>(hexValue(blocks[at]) << 4 | hexValue(blocks[at + 1]));
        at += 2;
    }
    blocks.erase(0, blocks.size() > at && blocks[at] == ',' ? at + 1 : at);
    return NO_ERROR;
}

APIRET DosWrite(HFILE, const void*, ULONG length, ULONG* actual) {
    *actual = length;
    return NO_ERROR;
}

APIRET DosClose(HFILE) {
    return NO_ERROR;
}

// The device library's own services, which KESTOL does not call.
APIRET os2::readWithin(HFILE handle, void* buffer, ULONG length, ULONG* actual, std::int32_t) {
    return DosRead(handle, buffer, length, actual);
}

APIRET os2::pollDescriptor(HFILE, int* descriptor) {
    *descriptor = -1;
    return NO_ERROR;
}

APIRET os2::configureDevice(const char*) {
    return NO_ERROR;
}

std::string os2::deviceRefusal() {
    return {};
}

void os2::setMessageSink(MessageSink, void*) {}

void DosExit(ULONG, ULONG result) {
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(result & 0xFF));
}

int kbhit() {
    return 0;
}

int getch() {
    return 0;
}

bool readConsoleLine(char* line, std::size_t size) {
    if (size > 0) {
        line[0] = '\0';
    }
    return false;
}
