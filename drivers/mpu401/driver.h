// The "MPU401" driver: the device contract that the services in lib/os2 reach.
//
// One device per process. The open reads the settings from the MPU401
// environment variable (or takes those that deviceConfigure was given), opens
// the trace, starts the machine (its clock and its script), opens the ports and
// resets the card; the close and the process end stop the machine again. The
// control requests, reads and writes follow the driver contract; every call is
// traced and can be made to fail by the `fail` setting. A read that finds
// nothing lets the machine's time pass, as long as the machine's wait takes (a
// key of the keyboard driver ends it too), or as long as it may wait. The
// functions are safe to call from any thread, at once (the signal handling of
// lib/os2 ends the process from one): a read that waits lets the others
// through, and a close or the process end wakes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mpu401 {

std::uint32_t deviceOpen(std::string_view name, std::uint32_t size, std::uint32_t attribute,
                         std::uint32_t openFlags, std::uint32_t openMode, std::uint32_t* handle);
std::uint32_t deviceIoctl(std::uint32_t handle, std::uint32_t category, std::uint32_t function,
                          void* parm, std::uint32_t parmLength, std::uint32_t* parmLengthInOut,
                          void* data, std::uint32_t dataLength, std::uint32_t* dataLengthInOut);
std::uint32_t deviceRead(std::uint32_t handle, void* buffer, std::uint32_t length,
                         std::uint32_t* actual);
std::uint32_t deviceWrite(std::uint32_t handle, const void* buffer, std::uint32_t length,
                          std::uint32_t* actual);
std::uint32_t deviceClose(std::uint32_t handle);

/// A read that waits at most `milliseconds` for bytes when it finds none: 0
/// not at all, a negative time as deviceRead does. On the virtual clock, where
/// time passes only in a read, 0 lets it pass as deviceRead does.
std::uint32_t deviceReadWithin(std::uint32_t handle, void* buffer, std::uint32_t length,
                               std::uint32_t* actual, std::int32_t milliseconds);
/// The descriptor for the program's poll loop, the same until the close:
/// readable while the device holds bytes for the program or a port failed
/// (and always on the virtual clock, where only reads move time).
std::uint32_t deviceDescriptor(std::uint32_t handle, int* descriptor);
/// The settings for the opens that follow in this process, in the MPU401
/// variable's form, in place of the variable; null: the variable again.
/// MPU_ERR_GENERAL, with nothing changed, for an unknown or bad setting,
/// after saying why.
std::uint32_t deviceConfigure(const char* settings);
/// The line that says why the calling thread's last deviceOpen or
/// deviceConfigure failed; empty after one that succeeded.
const std::string& deviceRefusal();

/// Where the driver's lines for a person go instead of standard error:
/// sink(line, context), the line without a line end, one at a time, from
/// whichever thread says it (one in a call, the follower of the program's
/// descriptor, the one that ends the process). Null: standard error again.
/// Once this returns, the sink before it is called no more.
using MessageSink = void (*)(const char* line, void* context);
void setMessageSink(MessageSink sink, void* context);

/// The program is paused (Ctrl-Z, SIGTSTP): the card stops where it is and
/// lets every note it holds go, and the note-offs are delivered before this
/// returns. Does nothing when not open or already paused.
void devicePause();
/// The pause ends (fg, SIGCONT): the card goes on from where it stopped;
/// input that arrived during the pause is dropped. Does nothing unless paused.
void deviceResume();
/// Whether every device closed in this process delivered what it was sent
/// (true when none was): false once a close found MIDI OUT undelivered (a log
/// or smf file that could not be written, messages a server did not take) or
/// MIDI OUT's named peer gone for part of the run. The services end such a run
/// with 1 where the program would end it with 0.
bool deviceDeliveredAll();

/// The process ends with the device still open: the card is sent nothing, but
/// every note it left sounding is silenced, the ports finish (a log is flushed,
/// an smf file written) and the trace is closed. Does nothing when not open.
void deviceProcessEnd();

} // namespace mpu401
