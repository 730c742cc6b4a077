// The console keyboard's services, on the keyboard driver.
#include "conio.h"

#include "console.h"
#include "keyboard/keyboard.h"

namespace {

// A program that calls only these services starts the console too.
[[maybe_unused]] const bool consoleStarted = os2::startConsole();

} // namespace

int kbhit() {
    return keyboard::keyWaiting() ? 1 : 0;
}

int getch() {
    return keyboard::readKey();
}

bool readConsoleLine(char* line, std::size_t size) {
    return keyboard::readLine(line, size);
}
