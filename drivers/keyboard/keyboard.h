// The keyboard driver: the console's keys and its line read.
//
// Keys come from the machine while it supplies them (its script's keys; on the
// virtual clock every key, with the one ESC that ends a run once nothing can
// happen any more), else from the terminal, else never. On a terminal, ESC
// gives 27, Enter 13, and the keys that the terminal sends as escape sequences
// give two codes, 0xE0 and the PC scan code.
#pragma once

#include "driver.h" // for this step only: the script keys still come from the MPU driver

#include <cstddef>

namespace keyboard {

/// A key is waiting; never blocks.
bool keyWaiting();

/// Reads one key, waiting for it if none is waiting. Gives -1, at once, when no
/// key can come: no terminal and no machine keys, a terminal that has hung up,
/// or a script with no key left.
int readKey();

/// Reads one line of typed input from standard input into `line` (size bytes,
/// zero-ended), without its line end. On a terminal the line is echoed and can
/// be edited while it is typed. Characters beyond the room are read and
/// dropped. False, with the line empty, at the end of the input or on a failure.
bool readLine(char* line, std::size_t size);

/// What a read of the MPU device may wait for besides the card.
mpu401::KeyboardWake wake();

} // namespace keyboard
