// The status line. Standard error becomes a stream of our own that clears the
// line before it passes anything on; the line itself is drawn through a
// duplicate of the terminal's descriptor, so that it is taken away even while
// the driver has standard error sent elsewhere for a moment.
#include "statusLine.h"

#include "mpu401/cardTiming.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace status {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto redrawEvery = std::chrono::milliseconds(250);
constexpr std::string_view clearSequence = "\r\033[K";

std::mutex lineMutex; // the line's state and its writes, from any thread
int terminal = -1;    // a duplicate of standard error's descriptor
bool shown = false;
bool on = false;
Clock::time_point lastDraw;
std::FILE* pendingClear = nullptr;
bool ended = false; // the streams were flushed at the process's end: no more line

void writeAll(int descriptor, const char* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t put = ::write(descriptor, bytes, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        bytes += put;
        length -= static_cast<std::size_t>(put);
    }
}

// With lineMutex held.
void takeAway() {
    if (shown) {
        writeAll(terminal, clearSequence.data(), clearSequence.size());
        shown = false;
    }
}

// What is written to standard error: after the line is taken away.
ssize_t passOn(void*, const char* bytes, std::size_t length) {
    std::lock_guard lock(lineMutex);
    takeAway();
    writeAll(STDERR_FILENO, bytes, length);
    return static_cast<ssize_t>(length);
}

// The clear sequence waits in this stream's buffer from the start until the
// streams are flushed at the process's end, a signal's among them, and takes
// the line away then if it is still there; a draw after it draws nothing.
ssize_t clearAtEnd(void*, const char*, std::size_t length) {
    std::lock_guard lock(lineMutex);
    takeAway();
    ended = true;
    return static_cast<ssize_t>(length);
}

} // namespace

bool wanted() {
    return isatty(STDERR_FILENO) != 0;
}

bool begin() {
    if (on || !wanted()) {
        return on;
    }
    terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    std::FILE* through = fopencookie(nullptr, "w", {nullptr, passOn, nullptr, nullptr});
    pendingClear = fopencookie(nullptr, "w", {nullptr, clearAtEnd, nullptr, nullptr});
    if (terminal < 0 || through == nullptr || pendingClear == nullptr ||
        setvbuf(through, nullptr, _IONBF, 0) != 0) {
        return false;
    }
    std::fputs(clearSequence.data(), pendingClear);
    std::fflush(stderr);
    stderr = through;
    on = true;
    return true;
}

bool due() {
    return on && Clock::now() - lastDraw >= redrawEvery;
}

void draw(const std::string& text) {
    if (!on) {
        return;
    }
    std::lock_guard lock(lineMutex);
    if (ended) {
        return;
    }
    std::string line = "\r" + text + "\033[K";
    writeAll(terminal, line.data(), line.size());
    shown = true;
    lastDraw = Clock::now();
}

void clear() {
    if (on) {
        std::lock_guard lock(lineMutex);
        takeAway();
    }
}

std::string clockText(double seconds) {
    auto whole = static_cast<unsigned long>(seconds < 0 ? 0 : seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
    return text;
}

CardClock askCardClock(MpuHandle* device) {
    CardClock clock{mpu401::cardDefaultTempo, mpu401::cardDefaultTimebase};
    std::uint8_t tempo = 0;
    if (mpuRequest(device, MPU_REQ_TEMPO, &tempo) != -1 && mpu401::isCardTempo(tempo)) {
        clock.tempo = tempo;
    }
    // The driver took the settings at the open; of a word given twice, the later.
    const char* settings = std::getenv("MPU401");
    std::string_view words = settings != nullptr ? settings : "";
    constexpr std::string_view name = "timebase=";
    while (!words.empty()) {
        std::size_t start = words.find_first_not_of(" \t\n\r");
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = std::min(words.find_first_of(" \t\n\r", start), words.size());
        std::string_view word = words.substr(start, end - start);
        words.remove_prefix(end);
        if (word.starts_with(name)) {
            unsigned timebase = static_cast<unsigned>(
                std::strtoul(std::string(word.substr(name.size())).c_str(), nullptr, 10));
            if (mpu401::isCardTimebase(timebase)) {
                clock.timebase = timebase;
            }
        }
    }
    return clock;
}

} // namespace status
