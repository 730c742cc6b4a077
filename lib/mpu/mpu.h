// The MPU device library: the only code that calls the services that reach the
// "MPU401" driver. It opens the device into an MpuHandle, turns each operation
// into driver requests, leaves the outcome in the handle's lastResult and maps
// result codes to texts. It never prints; beyond the handles it keeps only why
// each thread's last open failed. A read may wait in one thread while the other
// calls run in another, and mpuClose may come from any thread.
//
// For C and C++ alike (installed as <mpu401/mpu.h>), C99 and C++11 on: the
// calls have C linkage, and the card's bytes and the result codes MPU_ERR_...
// come with it.
#pragma once

#include "mpu401/codes.h"

#include <stdint.h>

// The version of the library that this header declares (the build takes its
// own from here); mpuLibraryVersion gives the version of the one that runs.
#define MPU401_VERSION_MAJOR 1
#define MPU401_VERSION_MINOR 1
#define MPU401_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/// The driver's information record, handed over when the device is opened (20 bytes).
typedef struct MpuDeviceInfo {
    char adapterType[MPU_INFO_ADAPTER_LENGTH]; // ended by a zero byte inside the field
    uint16_t channels;
    uint16_t banks;
    uint8_t reserved[6];
} MpuDeviceInfo;

/// One open device.
typedef struct MpuHandle {
    char deviceName[16]; // cut to 16 characters, no terminating zero when full
    uint32_t hFile;      // the device's file handle (the services' HFILE)
    MpuDeviceInfo info;
    uint16_t lastResult; // 0, MPU_ERR_..., or the low 16 bits of a service's code
} MpuHandle;

/// Opens the named device with the mode word; null when any step fails.
MpuHandle* mpuOpen(const char* name, uint16_t mode);

/// Opens the device and switches the card to UART mode; null when either fails.
MpuHandle* mpuOpenUart(const char* name, uint16_t mode);

/// Sets the driver's mode word: 0 or -1 (lastResult MPU_ERR_GENERAL).
int16_t mpuSetMode(MpuHandle* handle, uint16_t mode);

/// Sets the driver's 32-bit parameter: 0 or -1 (lastResult MPU_ERR_GENERAL).
int16_t mpuSetParameter(MpuHandle* handle, uint32_t value);

/// Resets the card, closes the device and frees the handle.
void mpuClose(MpuHandle* handle);

/// Sends a command without data (not a request): 0 or -1.
int16_t mpuCommand(MpuHandle* handle, uint8_t command);

/// Sends a command 0xD0-0xEF with its parameter byte and 16-bit data: 0 or -1.
int16_t mpuCommandData(MpuHandle* handle, uint8_t command, uint8_t* parameter, uint16_t data);

/// Sends a request 0xA0-0xAF; the card's reply byte lands in *reply: 0 or -1.
int16_t mpuRequest(MpuHandle* handle, uint8_t command, uint8_t* reply);

/// Writes bytes to the data stream: the count written, or -1.
int16_t mpuWrite(MpuHandle* handle, const uint8_t* buffer, int16_t length);

/// Reads what the card has for the host, up to length bytes: the count (may be 0), or -1.
int16_t mpuRead(MpuHandle* handle, uint8_t* buffer, int16_t length);

/// The text of a result code, chosen by its low 8 bits.
const char* mpuErrorText(uint16_t code);

/// The version of the library that runs, "MAJOR.MINOR.PATCH" (since 1.1).
const char* mpuLibraryVersion(void);

/// Reads as mpuRead does, waiting at most `milliseconds` when nothing is there:
/// 0 not at all, -1 as mpuRead; 0 bytes when nothing came in time (since 1.1).
int16_t mpuReadTimeout(MpuHandle* handle, uint8_t* buffer, int16_t length, int32_t milliseconds);

/// A descriptor for poll(2) and select(2), readable while the card holds bytes
/// for the program or a port has failed; the handle's until mpuClose. -1 on
/// failure (since 1.1).
int mpuPollDescriptor(MpuHandle* handle);

/// The driver's settings, in the MPU401 variable's form, for the opens that
/// follow in this process, in place of the variable; NULL gives the variable
/// back. 0, or -1 for an unknown or bad setting, which mpuOpenFailure names
/// (since 1.1).
int16_t mpuConfigure(const char* settings);

/// The line that says why the calling thread's last open or mpuConfigure
/// failed; NULL after one that succeeded (since 1.1).
const char* mpuOpenFailure(void);

/// Sends the driver's lines for a person to handler(line, context) instead of
/// standard error; a NULL handler sends them there again. The handler must not
/// call the library (since 1.1).
void mpuSetMessageHandler(void (*handler)(const char* line, void* context), void* context);

#ifdef __cplusplus
}
#endif
