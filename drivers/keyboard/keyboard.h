// The keyboard driver: the console's keys and its line read.
//
// Keys come from the machine while it supplies them (its script's keys; on the
// virtual clock every key, with the one ESC that ends a run once nothing can
// happen any more), else from the terminal, else never. On a terminal, ESC
// gives 27, Enter 13, and the keys that the terminal sends as escape sequences
// give two codes, 0xE0 and the PC scan code.
#pragma once

#include <cstddef>

namespace keyboard {

/// Joins the keyboard to the machine's wait, so that a key on the terminal, a
/// script key and the end of a virtual run count in every driver's wait. The
/// services do it once, before main; joining again changes nothing.
void joinMachine();

/// The machine supplies the keys instead of the terminal: it runs with a
/// script that has keys, or on the virtual clock.
bool machineSuppliesKeys();

/// A key is waiting; never blocks.
bool keyWaiting();

/// Reads one key, waiting for it if none is waiting; a machine key is waited
/// for while the machine's time passes. Gives -1, at once, when no key can
/// come: no terminal and no machine keys, a terminal that has hung up, a
/// script with no key left, or the machine stopped meanwhile.
int readKey();

/// Reads one line of typed input from standard input into `line` (size bytes,
/// zero-ended), without its line end. On a terminal the line is echoed and can
/// be edited while it is typed. Characters beyond the room are read and
/// dropped. False, with the line empty, at the end of the input or on a failure.
bool readLine(char* line, std::size_t size);

} // namespace keyboard
