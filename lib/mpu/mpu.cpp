// The MPU device library. Every operation is a short sequence of service calls
// on the handle's file: control requests of category 0x80 for the card's
// commands, 0x81 for the driver's own settings, and plain reads and writes for
// the data stream. The outcome of each operation is left in lastResult.
#include "mpu.h"

#include "mpu401/protocol.h"
#include "os2.h"

#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>

static_assert(sizeof(MpuDeviceInfo) == 20);
static_assert(std::is_same_v<decltype(MpuHandle::hFile), HFILE>);

namespace {

constexpr std::size_t deviceNameLength = sizeof(MpuHandle::deviceName);

constexpr const char* errorTexts[] = {
    "MPUFF00: No error",        "MPUFF01: Command timeout",
    "MPUFF02: No ACK",          "MPUFF03: Invalid buffer size",
    "MPUFF04: Device not open", "MPUFF05: Device already open",
    "MPUFF06: Illegal command", "MPUFF07: General failure",
};
constexpr const char* unknownErrorText = "MPU: UNKNOWN ERROR";

#define MPU_TEXT(number) #number
#define MPU_VERSION_TEXT(major, minor, patch)                                                      \
    MPU_TEXT(major) "." MPU_TEXT(minor) "." MPU_TEXT(patch)
constexpr const char* versionText =
    MPU_VERSION_TEXT(MPU401_VERSION_MAJOR, MPU401_VERSION_MINOR, MPU401_VERSION_PATCH);
#undef MPU_VERSION_TEXT
#undef MPU_TEXT

std::uint16_t low16(APIRET rc) {
    return static_cast<std::uint16_t>(rc & 0xFFFF);
}

// Copies at most 16 characters and fills the rest of the field with zeros; a
// name of 16 characters or more leaves no terminating zero.
void copyDeviceName(char (&field)[deviceNameLength], const char* name) {
    std::size_t i = 0;
    for (; i < deviceNameLength && name[i] != '\0'; ++i) {
        field[i] = name[i];
    }
    for (; i < deviceNameLength; ++i) {
        field[i] = '\0';
    }
}

APIRET controlRequest(const MpuHandle* handle, ULONG category, ULONG function, void* parm,
                      ULONG parmLength, void* data, ULONG dataLength) {
    ULONG parmLengthInOut = parmLength;
    ULONG dataLengthInOut = dataLength;
    return DosDevIOCtl(handle->hFile, category, function, parm, parmLength, &parmLengthInOut, data,
                       dataLength, &dataLengthInOut);
}

// A driver setting: the value goes to the driver as a little-endian packet; any
// failure is the driver's general failure, whatever the service returned.
std::int16_t driverSetting(MpuHandle* handle, ULONG function, std::uint32_t value, ULONG length) {
    std::uint8_t packet[4] = {};
    for (ULONG i = 0; i < length; ++i) {
        packet[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    if (controlRequest(handle, MPU_IOCTL_DRIVER, function, packet, length, nullptr, 0) !=
        NO_ERROR) {
        handle->lastResult = MPU_ERR_GENERAL;
        return -1;
    }
    return 0;
}

std::int16_t commandOutcome(MpuHandle* handle, APIRET rc) {
    handle->lastResult = low16(rc);
    return handle->lastResult != 0 ? -1 : 0;
}

std::int16_t refuse(MpuHandle* handle, std::uint16_t code) {
    handle->lastResult = code;
    return -1;
}

std::int16_t transferOutcome(MpuHandle* handle, APIRET rc, ULONG actual, std::int16_t length) {
    handle->lastResult = low16(rc);
    if (handle->lastResult != 0) {
        return -1;
    }
    // A count above the length asked for would be the service's fault; never
    // report more than was asked for, and so never -1.
    const auto limit = static_cast<ULONG>(length);
    return static_cast<std::int16_t>(actual < limit ? actual : limit);
}

} // namespace

MpuHandle* mpuOpen(const char* name, std::uint16_t mode) {
    if (name == nullptr) {
        return nullptr;
    }
    auto* handle = new (std::nothrow) MpuHandle{};
    if (handle == nullptr) {
        return nullptr;
    }
    copyDeviceName(handle->deviceName, name);

    ULONG action = 0;
    if (DosOpen(name, &handle->hFile, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
        delete handle;
        return nullptr;
    }
    if (mpuSetMode(handle, mode) == -1 ||
        controlRequest(handle, MPU_IOCTL_DRIVER, MPU_DRIVER_INFO, &handle->info,
                       sizeof(handle->info), nullptr, 0) != NO_ERROR) {
        DosClose(handle->hFile);
        delete handle;
        return nullptr;
    }
    handle->lastResult = 0;
    return handle;
}

MpuHandle* mpuOpenUart(const char* name, std::uint16_t mode) {
    MpuHandle* handle = mpuOpen(name, mode);
    if (handle == nullptr) {
        return nullptr;
    }
    if (mpuCommand(handle, MPU_CMD_UART_MODE) == -1) {
        mpuClose(handle);
        return nullptr;
    }
    return handle;
}

std::int16_t mpuSetMode(MpuHandle* handle, std::uint16_t mode) {
    if (handle == nullptr) {
        return -1;
    }
    return driverSetting(handle, MPU_DRIVER_MODE, mode, 2);
}

std::int16_t mpuSetParameter(MpuHandle* handle, std::uint32_t value) {
    if (handle == nullptr) {
        return -1;
    }
    return driverSetting(handle, MPU_DRIVER_PARAMETER, value, 4);
}

void mpuClose(MpuHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    mpuCommand(handle, MPU_CMD_RESET);
    DosClose(handle->hFile);
    delete handle;
}

std::int16_t mpuCommand(MpuHandle* handle, std::uint8_t command) {
    if (handle == nullptr) {
        return -1;
    }
    if (mpu401::isRequest(command)) {
        return refuse(handle, MPU_ERR_ILLEGAL_COMMAND);
    }
    return commandOutcome(
        handle, controlRequest(handle, MPU_IOCTL_COMMAND, command, nullptr, 0, nullptr, 0));
}

std::int16_t mpuCommandData(MpuHandle* handle, std::uint8_t command, std::uint8_t* parameter,
                            std::uint16_t data) {
    if (handle == nullptr) {
        return -1;
    }
    if (!mpu401::carriesData(command)) {
        return refuse(handle, MPU_ERR_ILLEGAL_COMMAND);
    }
    if (parameter == nullptr) {
        return refuse(handle, MPU_ERR_BUFFER_SIZE);
    }
    // The library's own copy: whatever the driver writes into it is dropped.
    std::uint8_t dataPacket[2] = {static_cast<std::uint8_t>(data & 0xFF),
                                  static_cast<std::uint8_t>(data >> 8)};
    return commandOutcome(handle, controlRequest(handle, MPU_IOCTL_COMMAND, command, parameter, 1,
                                                 dataPacket, sizeof(dataPacket)));
}

std::int16_t mpuRequest(MpuHandle* handle, std::uint8_t command, std::uint8_t* reply) {
    if (handle == nullptr) {
        return -1;
    }
    if (!mpu401::isRequest(command)) {
        return refuse(handle, MPU_ERR_ILLEGAL_COMMAND);
    }
    if (reply == nullptr) {
        return refuse(handle, MPU_ERR_BUFFER_SIZE);
    }
    return commandOutcome(handle,
                          controlRequest(handle, MPU_IOCTL_COMMAND, command, reply, 1, nullptr, 0));
}

std::int16_t mpuWrite(MpuHandle* handle, const std::uint8_t* buffer, std::int16_t length) {
    if (handle == nullptr) {
        return -1;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return refuse(handle, MPU_ERR_BUFFER_SIZE);
    }
    ULONG actual = 0;
    const APIRET rc = DosWrite(handle->hFile, buffer, static_cast<ULONG>(length), &actual);
    return transferOutcome(handle, rc, actual, length);
}

std::int16_t mpuRead(MpuHandle* handle, std::uint8_t* buffer, std::int16_t length) {
    if (handle == nullptr) {
        return -1;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return refuse(handle, MPU_ERR_BUFFER_SIZE);
    }
    ULONG actual = 0;
    const APIRET rc = DosRead(handle->hFile, buffer, static_cast<ULONG>(length), &actual);
    return transferOutcome(handle, rc, actual, length);
}

const char* mpuErrorText(std::uint16_t code) {
    const std::size_t index = code & 0xFF;
    if (index < std::size(errorTexts)) {
        return errorTexts[index];
    }
    return unknownErrorText;
}

const char* mpuLibraryVersion() {
    return versionText;
}
