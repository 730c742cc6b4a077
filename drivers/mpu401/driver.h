// The "MPU401" driver: the device contract that the services in lib/os2 reach.
//
// One device per process. The open reads the settings from the MPU401
// environment variable, opens the trace, starts the machine (its clock and its
// script), opens the ports and resets the card; the close and the process end
// stop the machine again. The control requests, reads and writes follow the
// driver contract; every call is traced and can be made to fail by the `fail`
// setting. A read that finds nothing lets the machine's time pass, as long as
// the machine's wait takes (a key of the keyboard driver ends it too). The
// functions are safe to call from another thread than the program's (the
// signal handling of lib/os2 ends the process from one).
#pragma once

#include <cstdint>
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

/// The process ends with the device still open: the card is sent nothing, but
/// every note it left sounding is silenced, the ports finish (a log is flushed,
/// an smf file written) and the trace is closed. Does nothing when not open.
void deviceProcessEnd();

} // namespace mpu401
