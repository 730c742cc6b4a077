// The keys and the line read, and the keyboard's part in the machine's wait.
//
// Terminal bytes are decoded into key codes as they are read and held until
// taken. Standard input is only ever read with read(2), by the keys and the
// lines alike, so that no buffer of stdio holds bytes that one of them would
// miss. The machine's keys are taken from its script in time order; a key
// read that waits for one lets the machine's time pass, so that every other
// driver (the card) goes on meanwhile.
#include "keyboard/keyboard.h"

#include "keyboard/keyDecoder.h"
#include "keyboard/terminal.h"
#include "machine/keyCodes.h"
#include "machine/machine.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include <poll.h>
#include <unistd.h>

namespace keyboard {

namespace {

using machine::Time;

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

// --- The machine's keys -------------------------------------------------------

// The machine supplies the keys while it runs with script keys, or on the
// virtual clock: the terminal's are not read then.
bool machineKeys() {
    return machine::running() && (!machine::clock().real() || machine::scriptHasKeys());
}

bool scriptKeyDue(Time now) {
    std::span<const machine::ScriptKey> left = machine::keysLeft();
    return !left.empty() && left.front().time <= now;
}

// A script key whose time has come, or the end of a virtual run.
bool machineKeyWaiting(Time now) {
    return scriptKeyDue(now) || machine::end() == machine::End::raised;
}

// In the machine's wait: the terminal's descriptor and the keys it has sent,
// or the script's keys and the end.
struct KeyboardSource final : machine::Source {
    std::optional<Time> nextDue(Time now, bool) const override {
        std::span<const machine::ScriptKey> left = machine::keysLeft();
        if (!left.empty() && left.front().time > now) {
            return left.front().time;
        }
        return std::nullopt;
    }
    std::array<int, 3> wakeFds() const override {
        return {!machineKeys() && terminalKeys() ? STDIN_FILENO : -1, -1, -1};
    }
    bool readyNow(Time now) const override {
        if (machineKeys()) {
            return machineKeyWaiting(now);
        }
        return terminalKeys() && (keyCount > 0 || rawCount > 0);
    }
    bool active(Time, bool) const override { return !machine::keysLeft().empty(); }
};

constinit KeyboardSource source;

// The next of the machine's keys, waiting for its time while the machine's
// time passes (on the virtual clock it jumps to it); -1 when none can come.
int readMachineKey(std::unique_lock<std::mutex>& lock) {
    while (machine::running()) {
        Time now = machine::now();
        if (scriptKeyDue(now)) {
            machine::catchUp(now);
            int code = machine::keysLeft().front().code;
            machine::takeKey();
            return code;
        }
        if (machine::end() == machine::End::raised) {
            machine::takeEnd();
            return machine::keys::escape;
        }
        bool keyToCome = !machine::keysLeft().empty();
        if (!keyToCome && (machine::clock().real() || machine::end() == machine::End::taken)) {
            return -1;
        }
        if (!machine::passTime(lock, source, now)) {
            return -1;
        }
    }
    return -1;
}

} // namespace

void joinMachine() {
    std::lock_guard lock(machine::mutex());
    machine::join(source);
}

bool machineSuppliesKeys() {
    std::lock_guard lock(machine::mutex());
    return machineKeys();
}

bool keyWaiting() {
    {
        std::lock_guard lock(machine::mutex());
        if (machineKeys()) {
            return machineKeyWaiting(machine::now());
        }
    }
    if (keyCount == 0 && terminalKeys()) {
        collectKeys(0);
    }
    return keyCount > 0;
}

int readKey() {
    {
        std::unique_lock lock(machine::mutex());
        if (machineKeys()) {
            return readMachineKey(lock);
        }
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

} // namespace keyboard
