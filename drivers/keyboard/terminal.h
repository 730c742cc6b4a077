// The terminal's modes. When standard input is a terminal in the foreground,
// taking it switches it to key mode (no line editing, no echo; output
// processing and the signal keys stay as they are); it is put back as it was
// found when restored. Without a terminal, standard input is never touched.
#pragma once

namespace keyboard {

/// Takes the terminal on standard input into key mode, when it is one in the
/// foreground; the services do it once, before main. True when taken.
bool takeTerminal();
/// True when standard input is a terminal that this process drives.
bool terminalPresent();
/// The terminal for a line read: echo and line editing, as it was found.
void terminalLineMode();
/// The terminal for keys: no echo, no line editing.
void terminalKeyMode();
/// Puts the terminal back as it was found; no mode change is made after it.
void terminalRestore();
/// While the process is stopped, the terminal is as it was found; on resuming,
/// the mode of the program comes back.
void terminalSuspend();
void terminalResume();

} // namespace keyboard
