// The MPU device library. Every operation is a short sequence of service calls
// on the handle's file: control requests of category 0x80 for the card's
// commands, 0x81 for the driver's own settings, and plain reads and writes for
// the data stream. The outcome of each operation is left in lastResult.
//
// Each handle lives in a room of the library's own, with the calls that are
// inside the library on it counted there: the close, from whichever thread,
// refuses the calls that come after it began, wakes a read that waits (the
// device's close does that) and returns once the last call has left. The room
// of the handle closed last is kept until the next close, so that a thread
// that calls once more on its way out (a reader between two reads) is refused
// rather than let loose on freed memory. The opens' reasons for failing are
// kept for each thread, as errno is.
#include "mpu.h"

#include "mpu401/protocol.h"
#include "os2.h"

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

// mpuOpen passes sizeof(handle->info) as the packet length of the information request, so the
// record must stay 10 + 2 + 2 + 6 = 20 bytes, without padding.
static_assert(sizeof(MpuDeviceInfo) == 20);
// mpu.h spells the field as uint32_t without including the services' header, yet DosOpen writes
// through its address as an HFILE, so the types must be identical.
static_assert(std::is_same_v<decltype(MpuHandle::hFile), HFILE>);

namespace {

constexpr std::size_t deviceNameLength = sizeof(MpuHandle::deviceName);

// The handle the program holds, first, so that its address is the room's.
struct HandleRoom {
    MpuHandle handle;
    std::mutex mutex;
    std::condition_variable left;
    int inside = 0;       // calls in the library on the handle
    bool closing = false; // mpuClose has begun
};
static_assert(std::is_standard_layout_v<HandleRoom>);

HandleRoom& roomOf(MpuHandle* handle) {
    return *reinterpret_cast<HandleRoom*>(handle);
}

// A call on a handle, inside the library from its start to its end: refused
// once the close has begun, and the last one to leave a closing handle lets
// the close go on.
class Inside {
  public:
    explicit Inside(MpuHandle* handle) : room_(roomOf(handle)) {
        std::lock_guard lock(room_.mutex);
        admitted_ = !room_.closing;
        room_.inside += admitted_ ? 1 : 0;
        if (!admitted_) {
            room_.handle.lastResult = MPU_ERR_NOT_OPEN;
        }
    }
    ~Inside() {
        if (!admitted_) {
            return;
        }
        // Told under the mutex: once it is free, the close may free the room.
        std::lock_guard lock(room_.mutex);
        if (--room_.inside == 0 && room_.closing) {
            room_.left.notify_all();
        }
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

    bool admitted() const { return admitted_; }

  private:
    HandleRoom& room_;
    bool admitted_ = false;
};

// The outcome of a call in lastResult, under the room's mutex: a read and a
// call of another thread may end at once.
void store(MpuHandle* handle, std::uint16_t code) {
    std::lock_guard lock(roomOf(handle).mutex);
    handle->lastResult = code;
}

// Why the calling thread's last open or mpuConfigure failed.
thread_local std::string failure;
thread_local bool failed = false;

void noteFailure(std::string line) {
    failure = std::move(line);
    failed = true;
}

void noteSuccess() {
    failure.clear();
    failed = false;
}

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

// The lengths go to the service twice, by value and as in-out copies; what the service writes into
// the copies is dropped, so callers never learn how much came back.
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
        store(handle, MPU_ERR_GENERAL);
        return -1;
    }
    return 0;
}

std::int16_t commandOutcome(MpuHandle* handle, APIRET rc) {
    store(handle, low16(rc));
    return low16(rc) != 0 ? -1 : 0;
}

std::int16_t refuse(MpuHandle* handle, std::uint16_t code) {
    store(handle, code);
    return -1;
}

std::int16_t transferOutcome(MpuHandle* handle, APIRET rc, ULONG actual, std::int16_t length) {
    store(handle, low16(rc));
    if (low16(rc) != 0) {
        return -1;
    }
    // A count above the length asked for would be the service's fault; never
    // report more than was asked for, and so never -1.
    const auto limit = static_cast<ULONG>(length);
    return static_cast<std::int16_t>(actual < limit ? actual : limit);
}

// Runs `call` inside the library on the handle: -1 at once for a null handle
// and for one that is being closed.
template <typename Call> auto onHandle(MpuHandle* handle, Call&& call) -> decltype(call()) {
    if (handle == nullptr) {
        return -1;
    }
    Inside inside(handle);
    if (!inside.admitted()) {
        return -1;
    }
    return call();
}

std::int16_t sendCommand(MpuHandle* handle, std::uint8_t command) {
    if (mpu401::isRequest(command)) {
        return refuse(handle, MPU_ERR_ILLEGAL_COMMAND);
    }
    return commandOutcome(
        handle, controlRequest(handle, MPU_IOCTL_COMMAND, command, nullptr, 0, nullptr, 0));
}

std::int16_t readBytes(MpuHandle* handle, std::uint8_t* buffer, std::int16_t length,
                       std::int32_t milliseconds) {
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return refuse(handle, MPU_ERR_BUFFER_SIZE);
    }
    ULONG actual = 0;
    const APIRET rc = milliseconds < 0
                          ? DosRead(handle->hFile, buffer, static_cast<ULONG>(length), &actual)
                          : os2::readWithin(handle->hFile, buffer, static_cast<ULONG>(length),
                                            &actual, milliseconds);
    return transferOutcome(handle, rc, actual, length);
}

// "MPU401: why (MPUFF07: General failure)": a step of the open that failed,
// with the driver's text of its code, or a service's code in hex.
std::string stepFailure(const char* name, const char* why, std::uint16_t code) {
    std::string text = mpuErrorText(code);
    if ((code & 0xFF00) != 0xFF00) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "code 0x%x", code);
        text = hex;
    }
    return std::string(name) + ": " + why + " (" + text + ")";
}

void freeHandle(MpuHandle* handle) {
    delete &roomOf(handle);
}

// The room of the handle closed last, freed at the next close or at the end.
struct Retired {
    std::mutex mutex;
    HandleRoom* room = nullptr;
    ~Retired() { delete room; }
} retired;

void retire(HandleRoom& room) {
    HandleRoom* before = nullptr;
    {
        std::lock_guard lock(retired.mutex);
        before = std::exchange(retired.room, &room);
    }
    delete before;
}

} // namespace

MpuHandle* mpuOpen(const char* name, std::uint16_t mode) {
    if (name == nullptr) {
        noteFailure("mpuOpen: no device name");
        return nullptr;
    }
    auto* room = new (std::nothrow) HandleRoom{};
    if (room == nullptr) {
        noteFailure(std::string(name) + ": no memory for the handle");
        return nullptr;
    }
    MpuHandle* handle = &room->handle;
    copyDeviceName(handle->deviceName, name);

    ULONG action = 0;
    if (APIRET rc = DosOpen(name, &handle->hFile, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                            OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr);
        rc != NO_ERROR) {
        std::string why = os2::deviceRefusal();
        noteFailure(!why.empty() ? why : stepFailure(name, "cannot be opened", low16(rc)));
        freeHandle(handle);
        return nullptr;
    }
    std::string why;
    if (mpuSetMode(handle, mode) == -1) {
        why = stepFailure(name, "the driver refused the mode word", handle->lastResult);
    } else if (APIRET rc = controlRequest(handle, MPU_IOCTL_DRIVER, MPU_DRIVER_INFO, &handle->info,
                                          sizeof(handle->info), nullptr, 0);
               rc != NO_ERROR) {
        why = stepFailure(name, "the driver gave no information record", low16(rc));
    }
    if (!why.empty()) {
        DosClose(handle->hFile);
        freeHandle(handle);
        noteFailure(why);
        return nullptr;
    }
    handle->lastResult = 0;
    noteSuccess();
    return handle;
}

MpuHandle* mpuOpenUart(const char* name, std::uint16_t mode) {
    MpuHandle* handle = mpuOpen(name, mode);
    if (handle == nullptr) {
        return nullptr;
    }
    if (mpuCommand(handle, MPU_CMD_UART_MODE) == -1) {
        std::string why = stepFailure(name, "the card did not take UART mode", handle->lastResult);
        mpuClose(handle);
        noteFailure(why);
        return nullptr;
    }
    return handle;
}

std::int16_t mpuSetMode(MpuHandle* handle, std::uint16_t mode) {
    return onHandle(handle, [&] { return driverSetting(handle, MPU_DRIVER_MODE, mode, 2); });
}

std::int16_t mpuSetParameter(MpuHandle* handle, std::uint32_t value) {
    return onHandle(handle, [&] { return driverSetting(handle, MPU_DRIVER_PARAMETER, value, 4); });
}

void mpuClose(MpuHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    HandleRoom& room = roomOf(handle);
    {
        std::lock_guard lock(room.mutex);
        if (room.closing) {
            return; // a close on another thread at the same time frees it
        }
        room.closing = true;
    }
    sendCommand(handle, MPU_CMD_RESET);
    // The device's close wakes a read that waits on another thread; it leaves
    // the library, and the room goes only then.
    DosClose(handle->hFile);
    {
        std::unique_lock lock(room.mutex);
        room.left.wait(lock, [&] { return room.inside == 0; });
    }
    retire(room);
}

std::int16_t mpuCommand(MpuHandle* handle, std::uint8_t command) {
    return onHandle(handle, [&] { return sendCommand(handle, command); });
}

std::int16_t mpuCommandData(MpuHandle* handle, std::uint8_t command, std::uint8_t* parameter,
                            std::uint16_t data) {
    return onHandle(handle, [&]() -> std::int16_t {
        if (!mpu401::carriesData(command)) {
            return refuse(handle, MPU_ERR_ILLEGAL_COMMAND);
        }
        if (parameter == nullptr) {
            return refuse(handle, MPU_ERR_BUFFER_SIZE);
        }
        // The library's own copy: whatever the driver writes into it is dropped.
        std::uint8_t dataPacket[2] = {static_cast<std::uint8_t>(data & 0xFF),
                                      static_cast<std::uint8_t>(data >> 8)};
        return commandOutcome(handle, controlRequest(handle, MPU_IOCTL_COMMAND, command, parameter,
                                                     1, dataPacket, sizeof(dataPacket)));
    });
}

std::int16_t mpuRequest(MpuHandle* handle, std::uint8_t command, std::uint8_t* reply) {
    return onHandle(handle, [&]() -> std::int16_t {
        if (!mpu401::isRequest(command)) {
            return refuse(handle, MPU_ERR_ILLEGAL_COMMAND);
        }
        if (reply == nullptr) {
            return refuse(handle, MPU_ERR_BUFFER_SIZE);
        }
        return commandOutcome(
            handle, controlRequest(handle, MPU_IOCTL_COMMAND, command, reply, 1, nullptr, 0));
    });
}

std::int16_t mpuWrite(MpuHandle* handle, const std::uint8_t* buffer, std::int16_t length) {
    return onHandle(handle, [&]() -> std::int16_t {
        if (length < 0 || (buffer == nullptr && length > 0)) {
            return refuse(handle, MPU_ERR_BUFFER_SIZE);
        }
        ULONG actual = 0;
        const APIRET rc = DosWrite(handle->hFile, buffer, static_cast<ULONG>(length), &actual);
        return transferOutcome(handle, rc, actual, length);
    });
}

std::int16_t mpuRead(MpuHandle* handle, std::uint8_t* buffer, std::int16_t length) {
    return onHandle(handle, [&] { return readBytes(handle, buffer, length, -1); });
}

std::int16_t mpuReadTimeout(MpuHandle* handle, std::uint8_t* buffer, std::int16_t length,
                            std::int32_t milliseconds) {
    // Any time below 0 waits as mpuRead does, as poll(2) takes one.
    return onHandle(handle, [&] {
        return readBytes(handle, buffer, length, milliseconds < 0 ? -1 : milliseconds);
    });
}

int mpuPollDescriptor(MpuHandle* handle) {
    return onHandle(handle, [&] {
        int descriptor = -1;
        return commandOutcome(handle, os2::pollDescriptor(handle->hFile, &descriptor)) == -1
                   ? -1
                   : descriptor;
    });
}

const char* mpuErrorText(std::uint16_t code) {
    // The high byte is ignored, so 0xFF02 and 0x0002 give the same text, while 87 lies past the
    // eight entries and gives the unknown text.
    const std::size_t index = code & 0xFF;
    if (index < std::size(errorTexts)) {
        return errorTexts[index];
    }
    return unknownErrorText;
}

const char* mpuLibraryVersion() {
    return versionText;
}

std::int16_t mpuConfigure(const char* settings) {
    if (os2::configureDevice(settings) != NO_ERROR) {
        std::string why = os2::deviceRefusal();
        noteFailure(!why.empty() ? why : "MPU401: the settings were refused");
        return -1;
    }
    noteSuccess();
    return 0;
}

const char* mpuOpenFailure() {
    return failed ? failure.c_str() : nullptr;
}

void mpuSetMessageHandler(void (*handler)(const char* line, void* context), void* context) {
    os2::setMessageSink(handler, context);
}
