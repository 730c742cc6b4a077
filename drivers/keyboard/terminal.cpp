// The terminal's modes: the one found, kept to be put back, and the one the
// program asked for last, put back after a stop.
#include "keyboard/terminal.h"

#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace keyboard {

namespace {

// Constant-initialized, so usable whatever the order of static initialization.
std::mutex modeMutex;
bool present = false;
bool ended = false;     // restored for good: the process is ending
bool suspended = false; // restored while the process is stopped
termios found{};
termios current{}; // the mode the program asked for last

termios keyModeOf(const termios& modes) {
    termios keys = modes;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    return keys;
}

termios lineModeOf(const termios& modes) {
    termios line = modes;
    line.c_lflag |= static_cast<tcflag_t>(ICANON | ECHO);
    return line;
}

void setModes(const termios& modes) {
    std::lock_guard lock(modeMutex);
    if (!present || ended) {
        return;
    }
    current = modes;
    if (!suspended) {
        tcsetattr(STDIN_FILENO, TCSANOW, &current);
    }
}

} // namespace

bool takeTerminal() {
    std::lock_guard lock(modeMutex);
    if (present) {
        return true;
    }
    if (isatty(STDIN_FILENO) == 0 || tcgetpgrp(STDIN_FILENO) != getpgrp()) {
        return false;
    }
    if (tcgetattr(STDIN_FILENO, &found) != 0) {
        return false;
    }
    termios keys = keyModeOf(found);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) {
        return false;
    }
    current = keys;
    present = true;
    return true;
}

bool terminalPresent() {
    return present;
}

void terminalLineMode() {
    setModes(lineModeOf(found));
}

void terminalKeyMode() {
    setModes(keyModeOf(found));
}

void terminalRestore() {
    std::lock_guard lock(modeMutex);
    if (present && !ended) {
        tcsetattr(STDIN_FILENO, TCSANOW, &found);
        ended = true;
    }
}

void terminalSuspend() {
    std::lock_guard lock(modeMutex);
    if (present && !ended && !suspended) {
        tcsetattr(STDIN_FILENO, TCSANOW, &found);
        suspended = true;
    }
}

void terminalResume() {
    std::lock_guard lock(modeMutex);
    if (present && !ended && suspended) {
        tcsetattr(STDIN_FILENO, TCSANOW, &current);
        suspended = false;
    }
}

} // namespace keyboard
