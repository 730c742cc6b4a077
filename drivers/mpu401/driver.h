// The "MPU401" driver: the device contract that the services in lib/os2 reach.
//
// One device per process. The open reads the settings from the MPU401
// environment variable, opens the trace, the ports and the script, and resets
// the card. The control requests, reads and writes follow the driver contract;
// every call is traced and can be made to fail by the `fail` setting. The
// functions are safe to call from another thread than the program's (the
// signal handling of lib/os2 ends the process from one).
#pragma once

#include <cstdint>
#include <string_view>

namespace mpu401 {

/// What a read that finds nothing may wait for besides the card: the keyboard.
struct KeyboardWake {
    int fd = -1;             // readable when a key arrives; -1: no terminal
    bool keyWaiting = false; // a key is already waiting: do not wait at all
};

std::uint32_t deviceOpen(std::string_view name, std::uint32_t size, std::uint32_t attribute,
                         std::uint32_t openFlags, std::uint32_t openMode, std::uint32_t* handle);
std::uint32_t deviceIoctl(std::uint32_t handle, std::uint32_t category, std::uint32_t function,
                          void* parm, std::uint32_t parmLength, std::uint32_t* parmLengthInOut,
                          void* data, std::uint32_t dataLength, std::uint32_t* dataLengthInOut);
std::uint32_t deviceRead(std::uint32_t handle, void* buffer, std::uint32_t length,
                         std::uint32_t* actual, const KeyboardWake& wake);
std::uint32_t deviceWrite(std::uint32_t handle, const void* buffer, std::uint32_t length,
                          std::uint32_t* actual);
std::uint32_t deviceClose(std::uint32_t handle);

/// The process ends with the device still open: the card is sent nothing, but
/// every note it left sounding is silenced, the ports finish (a log is flushed,
/// an smf file written) and the trace is closed. Does nothing when not open.
void deviceProcessEnd();

/// The driver's keys, which replace the terminal's while the device is open and
/// either its script has keys or it runs on the virtual clock. On the virtual
/// clock, once nothing can happen any more (the script used up, no live port
/// feeding MIDI IN, nothing due but the card's idle marks), the driver gives
/// ESC once, so that every run on it ends as a user would end it.
bool scriptSuppliesKeys();
bool scriptKeyWaiting();
/// The next key, waiting for its time when it has not come while the card plays
/// on (on the virtual clock, time jumps to it); -1 when no key is left.
int scriptReadKey();

} // namespace mpu401
