// The console keyboard and the line read.
//
// Keys come from the driver while the device is open and supplies them (its
// script's keys; on the virtual clock every key, with the one ESC that ends a
// run once nothing can happen any more), else from the terminal, else never (kbhit is 0 and getch
// gives -1 at once rather than wait forever for a key that cannot come). Terminal bytes are decoded
// into key codes as they are read and held until taken. Standard input is only ever read with
// read(2), by the keys and the lines alike, so that no buffer of stdio holds
// bytes that one of them would miss.
#include "keyboard/keyboard.h"

#include "keyboard/keyDecoder.h"
#include "keyboard/terminal.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace keyboard {

namespace {

/// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr int sequenceWaitMs = 25;

constexpr std::size_t rawRoom = 64;
constexpr std::size_t keyRoom = 256;

/// Bytes read from the terminal, not yet decoded (the start of a sequence).
std::array<std::uint8_t, rawRoom> raw{};
std::size_t rawCount = 0;

/// Decoded keys not yet taken, oldest first (a ring).
std::array<int, keyRoom> keys{};
std::size_t keyFirst = 0;
std::size_t keyCount = 0;

/// The terminal has hung up or failed: it has no keys any more.
bool terminalGone = false;

/// Typed input read but not yet taken by a line read.
std::array<char, 4096> lineInput{};
std::size_t lineFirst = 0;
std::size_t lineCount = 0;

bool terminalKeys() {
    return terminalPresent() && !terminalGone;
}

void pushKey(int code) {
    keys[(keyFirst + keyCount) % keyRoom] = code;
    ++keyCount;
}

int popKey() {
    int code = keys[keyFirst];
    keyFirst = (keyFirst + 1) % keyRoom;
    --keyCount;
    return code;
}

/// Reads what the terminal has within `timeoutMs` (-1: until something comes).
/// False when nothing came.
bool readTerminal(int timeoutMs) {
    if (rawCount >= rawRoom) {
        return false;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&input, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        terminalGone = true;
    }
    if (ready <= 0) {
        return false;
    }
    ssize_t got = read(STDIN_FILENO, raw.data() + rawCount, rawRoom - rawCount);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        terminalGone = true;
    }
    if (got <= 0) {
        return false;
    }
    rawCount += static_cast<std::size_t>(got);
    return true;
}

/// Decodes every byte read so far; an ESC at the end waits briefly for the rest.
void decodeRaw() {
    while (rawCount > 0) {
        std::span<const std::uint8_t> bytes(raw.data(), rawCount);
        DecodedKey key = decodeKey(bytes, terminalGone);
        if (key.used == 0) {
            if (readTerminal(sequenceWaitMs)) {
                continue;
            }
            key = decodeKey({raw.data(), rawCount}, true);
        }
        for (int i = 0; i < key.count; ++i) {
            pushKey(key.codes[i]);
        }
        std::memmove(raw.data(), raw.data() + key.used, rawCount - key.used);
        rawCount -= key.used;
    }
}

/// Takes whatever keys the terminal has sent, waiting up to `timeoutMs` for one.
void collectKeys(int timeoutMs) {
    // Room for every key of a full read, so that nothing decoded is lost.
    if (keyRoom - keyCount < rawRoom) {
        return;
    }
    if (readTerminal(timeoutMs)) {
        decodeRaw();
    }
}

/// Takes the next byte of typed input; false at its end or on a failure.
bool nextInputByte(char& byte) {
    if (lineCount == 0) {
        ssize_t got = 0;
        do {
            got = read(STDIN_FILENO, lineInput.data(), lineInput.size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return false;
        }
        lineFirst = 0;
        lineCount = static_cast<std::size_t>(got);
    }
    byte = lineInput[lineFirst];
    ++lineFirst;
    --lineCount;
    return true;
}

} // namespace

bool keyWaiting() {
    if (mpu401::scriptSuppliesKeys()) {
        return mpu401::scriptKeyWaiting();
    }
    if (keyCount == 0 && terminalKeys()) {
        collectKeys(0);
    }
    return keyCount > 0;
}

int readKey() {
    if (mpu401::scriptSuppliesKeys()) {
        return mpu401::scriptReadKey();
    }
    while (keyCount == 0 && terminalKeys()) {
        collectKeys(-1);
    }
    return keyCount > 0 ? popKey() : -1;
}

bool readLine(char* line, std::size_t size) {
    if (line == nullptr || size == 0) {
        return false;
    }
    line[0] = '\0';
    bool onTerminal = terminalPresent();
    if (onTerminal) {
        terminalLineMode();
    }
    std::size_t length = 0;
    bool any = false;
    bool ended = false;
    char byte = 0;
    while (nextInputByte(byte)) {
        any = true;
        if (byte == '\n') {
            ended = true;
            break;
        }
        if (length + 1 < size) {
            line[length++] = byte;
        }
    }
    if (ended && length > 0 && line[length - 1] == '\r') {
        --length;
    }
    line[length] = '\0';
    if (onTerminal) {
        terminalKeyMode();
    }
    // A last line without its line end still counts; nothing at all is the end.
    return any;
}

mpu401::KeyboardWake wake() {
    mpu401::KeyboardWake result;
    if (mpu401::scriptSuppliesKeys()) {
        result.keyWaiting = mpu401::scriptKeyWaiting();
    } else if (terminalKeys()) {
        result.fd = STDIN_FILENO;
        result.keyWaiting = keyCount > 0 || rawCount > 0;
    }
    return result;
}

} // namespace keyboard
