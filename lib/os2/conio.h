// The console keyboard of the programs: a key test that never blocks, a key read
// without echo, and the line read of typed input.
//
// On a terminal the keyboard is in non-canonical, no-echo mode while the program
// runs and is restored on every way out. ESC gives 27, Enter 13; keys that the
// terminal sends as escape sequences give two codes, 0xE0 and the PC scan code.
// While the machine supplies keys (the device open with a script that has
// keys, or on the virtual clock), they are the keyboard instead.
#pragma once

#include <cstddef>

/// Non-zero when a key is waiting; never blocks.
int kbhit();

/// Reads one key without echo, waiting for it if none is waiting. Gives -1, at
/// once, when no key can come: no terminal and no script keys, a terminal that
/// has hung up, or a script with no key left.
int getch();

/// Reads one line of typed input from standard input into `line` (size bytes,
/// zero-ended), without its line end. On a terminal the line is echoed and can be
/// edited while it is typed. Characters beyond the room are read and dropped.
/// At the end of the input, or on a failure, the line is empty and false is returned.
bool readConsoleLine(char* line, std::size_t size);
