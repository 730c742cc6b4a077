// Stand-ins for the operating-system services that the programs and the MPU
// device library call: the file-handle services that reach the "MPU401" driver,
// and the end of a process; and, in namespace os2, what the device library
// asks of the driver beyond them. Every service returns 0 or an error code.
#pragma once

#include "mpu401/protocol.h"

#include <cstdint>
#include <string>

using APIRET = std::uint32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using HFILE = std::uint32_t;

/// DosExit action: end every thread of the process.
inline constexpr ULONG EXIT_PROCESS = 1;
/// DosExit action: end the calling thread (the programs have one, so the process).
inline constexpr ULONG EXIT_THREAD = 0;

/// DosOpen flag: open the file if it exists, else fail.
inline constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = MPU_OPEN_IF_EXISTS;
/// DosOpen mode bits: read and write access, deny none.
inline constexpr ULONG OPEN_ACCESS_READWRITE = MPU_OPEN_READ_WRITE;
inline constexpr ULONG OPEN_SHARE_DENYNONE = MPU_OPEN_DENY_NONE;

/// Error codes of the services themselves (the driver adds its own, 0xFF01-0xFF07).
inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
inline constexpr APIRET ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET ERROR_INVALID_PARAMETER = MPU_INVALID_PARAMETER;

/// Opens a device by name; only "MPU401" exists. `action` receives what was done.
APIRET DosOpen(const char* fileName, HFILE* handle, ULONG* action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* extendedAttributes);

/// Sends a device control request with a parameter and a data packet (either may be null).
APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLength,
                   ULONG* parmLengthInOut, void* data, ULONG dataLength, ULONG* dataLengthInOut);

/// Reads up to `length` bytes; `actual` receives the count, which may be 0.
APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual);

/// Writes `length` bytes; `actual` receives the count taken.
APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual);

/// Closes a handle that DosOpen gave.
APIRET DosClose(HFILE handle);

/// Ends the process with `result` after flushing and closing the standard streams,
/// closing what the process left open and restoring the terminal. A `result` of
/// 0 becomes 1 when the device did not deliver everything it was sent (an smf
/// or log file that could not be written, MIDI OUT's named peer gone a while).
[[noreturn]] void DosExit(ULONG action, ULONG result);

// Beyond the services that the programs call: the driver's settings and its
// lines for a person in the program's hands, a read with a time limit and a
// descriptor for the program's own poll loop.
namespace os2 {

/// Reads as DosRead does, but waits at most `milliseconds` for bytes when
/// there are none: 0 not at all, a negative time as DosRead waits.
APIRET readWithin(HFILE handle, void* buffer, ULONG length, ULONG* actual,
                  std::int32_t milliseconds);

/// A descriptor readable while the device holds bytes for the program (or a
/// port failed), for poll(2); it stays the device's, closed with it.
APIRET pollDescriptor(HFILE handle, int* descriptor);

/// The driver's settings for the opens that follow, in place of the MPU401
/// variable; null: the variable again. Fails for an unknown or bad setting.
APIRET configureDevice(const char* settings);

/// The line that says why the calling thread's last DosOpen or
/// configureDevice failed; empty after one that succeeded.
std::string deviceRefusal();

/// Where the driver's lines go: sink(line, context) from whichever thread
/// says one, or standard error when null.
using MessageSink = void (*)(const char* line, void* context);
void setMessageSink(MessageSink sink, void* context);

} // namespace os2
