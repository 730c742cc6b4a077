// The MPU device library: the only code that calls the services that reach the
// "MPU401" driver. It opens the device into an MpuHandle, turns each operation
// into driver requests, leaves the outcome in the handle's lastResult and maps
// result codes to texts. It never prints and keeps no state outside the handle.
#pragma once

#include "mpu401/protocol.h"
#include "os2.h"

#include <cstdint>

/// The driver's information record, handed over when the device is opened (20 bytes).
struct MpuDeviceInfo {
    char adapterType[10]; // ended by a zero byte inside the field
    std::uint16_t channels;
    std::uint16_t banks;
    std::uint8_t reserved[6];
};
static_assert(sizeof(MpuDeviceInfo) == 20);

/// One open device.
struct MpuHandle {
    char deviceName[16]; // cut to 16 characters, no terminating zero when full
    HFILE hFile;
    MpuDeviceInfo info;
    std::uint16_t lastResult;
};

// lastResult holds one of the driver's result codes MPU_ERR_... (named with the
// card's bytes in the driver's contract header) or the low 16 bits of a failed
// service's return code.

/// Opens the named device with the mode word; null when any step fails.
MpuHandle* mpuOpen(const char* name, std::uint16_t mode);

/// Opens the device and switches the card to UART mode; null when either fails.
MpuHandle* mpuOpenUart(const char* name, std::uint16_t mode);

/// Sets the driver's mode word: 0 or -1 (lastResult MPU_ERR_GENERAL).
std::int16_t mpuSetMode(MpuHandle* handle, std::uint16_t mode);

/// Sets the driver's 32-bit parameter: 0 or -1 (lastResult MPU_ERR_GENERAL).
std::int16_t mpuSetParameter(MpuHandle* handle, std::uint32_t value);

/// Resets the card, closes the device and frees the handle.
void mpuClose(MpuHandle* handle);

/// Sends a command without data (not a request): 0 or -1.
std::int16_t mpuCommand(MpuHandle* handle, std::uint8_t command);

/// Sends a command 0xD0-0xEF with its parameter byte and 16-bit data: 0 or -1.
std::int16_t mpuCommandData(MpuHandle* handle, std::uint8_t command, std::uint8_t* parameter,
                            std::uint16_t data);

/// Sends a request 0xA0-0xAF; the card's reply byte lands in *reply: 0 or -1.
std::int16_t mpuRequest(MpuHandle* handle, std::uint8_t command, std::uint8_t* reply);

/// Writes bytes to the data stream: the count written, or -1.
std::int16_t mpuWrite(MpuHandle* handle, const std::uint8_t* buffer, std::int16_t length);

/// Reads what the card has for the host, up to length bytes: the count (may be 0), or -1.
std::int16_t mpuRead(MpuHandle* handle, std::uint8_t* buffer, std::int16_t length);

/// The text of a result code, chosen by its low 8 bits.
const char* mpuErrorText(std::uint16_t code);
