// The console under the services: its start before main and the ways a
// process ends. Internal to lib/os2.
#pragma once

namespace os2 {

/// Takes the terminal into key mode, joins the keyboard to the machine's wait,
/// blocks the ending signals and starts the thread that handles them, and
/// makes a return from main clean up. Runs once, before main; later calls only
/// give true.
bool startConsole();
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
