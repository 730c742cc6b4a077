// The console under the services: its start before main in a program of this
// package, and the ways a process ends, in such a program and in another one
// that has the services inside libmpu401. Internal to lib/os2.
#pragma once

namespace os2 {

/// Takes the terminal into key mode, joins the keyboard to the machine's wait,
/// blocks the ending signals and starts the thread that handles them, and
/// makes a return from main clean up. Runs once, before main, in a program of
/// this package (programStart.cpp); later calls only give true.
bool startConsole();
/// Called by the services just before the device's open. In another program's
/// process (no console started) it blocks the ending signals and the broken
/// pipe in the calling thread until processEndAfterOpen, so that the threads
/// that the open starts (the MIDI ports') have them blocked.
void processEndBeforeOpen();
/// Called after the open: registers the cleanup again, after the driver's state
/// exists, so that it runs before that state is destroyed at the process end.
/// In another program's process, an open that succeeded also catches the
/// ending signals that the program left at their default action, until the
/// device is closed again; then the calling thread's signal mask goes back as
/// it was.
void processEndAfterOpen(bool opened);
/// Called by the services after the device's close. In another program's
/// process, once the device is no longer open, the ending signals that the
/// open caught go back to the default action and the thread that took them
/// ends. Does nothing in a program of this package.
void processEndAfterClose();
/// Everything a process end does before the process goes: the device's process
/// end and the terminal restored. Runs once; later calls do nothing.
void processEndCleanup();
/// Called by the services after each device call: while a signal is ending the
/// process, the program's thread coming back from the device (a read woken by
/// the device's end) waits here for the end, so that the program goes no
/// further on a device that is gone. Returns at once otherwise.
void holdWhileEndingBySignal();

} // namespace os2
