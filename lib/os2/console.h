// The console under the services and the keyboard: the terminal's modes, the
// keyboard's state as a read of the device sees it, and the ways a process ends.
// Internal to lib/os2.
#pragma once

#include "driver.h"

namespace os2 {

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

/// What a read of the device may wait for besides the card.
mpu401::KeyboardWake keyboardWake();

/// Blocks the ending signals and starts the thread that handles them, and
/// makes a return from main clean up. Called once, before main.
void startProcessEndHandling();
/// Registers the cleanup again, after the driver's state exists, so that it
/// runs before that state is destroyed at the process end.
void processEndAfterOpen();
/// Everything a process end does before the process goes: the device's process
/// end and the terminal restored. Runs once; later calls do nothing.
void processEndCleanup();
/// Called by the services after each device call: while a signal is ending the
/// process, the program's thread coming back from the device (a read woken by
/// the device's end) waits here for the end, so that the program goes no
/// further on a device that is gone. Returns at once otherwise.
void holdWhileEndingBySignal();

} // namespace os2
