// The console keyboard's services, on the keyboard driver.
#include "conio.h"

#include "keyboard/keyboard.h"

int kbhit() {
    return keyboard::keyWaiting() ? 1 : 0;
}

int getch() {
    return keyboard::readKey();
}

bool readConsoleLine(char* line, std::size_t size) {
    return keyboard::readLine(line, size);
}
