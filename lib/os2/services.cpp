// The file-handle services: only the device "MPU401" exists, and every call on
// it is the driver's. DosExit ends the process after the cleanup of console.h;
// a run that the program ends with 0 ends with 1 when the device did not
// deliver everything it was sent (the driver said why). A call that comes back
// while a signal ends the process goes no further. The device library's own
// services hand the driver what they carry.
#include "console.h"
#include "driver.h"
#include "os2.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define OS2_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OS2_LEAK_CHECK 1
#endif
#endif
#ifdef OS2_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr const char* deviceName = "MPU401";
/// DosOpen action: the file existed and was opened.
constexpr ULONG fileExisted = 1;

// The calling thread's last DosOpen named no device that exists.
thread_local std::string nameRefusal;

} // namespace

APIRET DosOpen(const char* fileName, HFILE* handle, ULONG* action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* /*extendedAttributes*/) {
    nameRefusal.clear();
    if (fileName == nullptr || handle == nullptr || action == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (std::strcmp(fileName, deviceName) != 0) {
        nameRefusal = std::string(fileName) + ": no such device (the device is " + deviceName + ")";
        return ERROR_FILE_NOT_FOUND;
    }
    os2::processEndBeforeOpen();
    APIRET result = mpu401::deviceOpen(fileName, size, attribute, openFlags, openMode, handle);
    os2::processEndAfterOpen(result == NO_ERROR);
    if (result == NO_ERROR) {
        *action = fileExisted;
    }
    return result;
}

APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLength,
                   ULONG* parmLengthInOut, void* data, ULONG dataLength, ULONG* dataLengthInOut) {
    APIRET result = mpu401::deviceIoctl(handle, category, function, parm, parmLength,
                                        parmLengthInOut, data, dataLength, dataLengthInOut);
    os2::holdWhileEndingBySignal();
    return result;
}

APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) {
    APIRET result = mpu401::deviceRead(handle, buffer, length, actual);
    os2::holdWhileEndingBySignal();
    return result;
}

APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) {
    APIRET result = mpu401::deviceWrite(handle, buffer, length, actual);
    os2::holdWhileEndingBySignal();
    return result;
}

APIRET DosClose(HFILE handle) {
    APIRET result = mpu401::deviceClose(handle);
    os2::processEndAfterClose();
    return result;
}

APIRET os2::readWithin(HFILE handle, void* buffer, ULONG length, ULONG* actual,
                       std::int32_t milliseconds) {
    APIRET result = mpu401::deviceReadWithin(handle, buffer, length, actual, milliseconds);
    os2::holdWhileEndingBySignal();
    return result;
}

APIRET os2::pollDescriptor(HFILE handle, int* descriptor) {
    return mpu401::deviceDescriptor(handle, descriptor);
}

APIRET os2::configureDevice(const char* settings) {
    nameRefusal.clear();
    return mpu401::deviceConfigure(settings);
}

std::string os2::deviceRefusal() {
    return !nameRefusal.empty() ? nameRefusal : mpu401::deviceRefusal();
}

void os2::setMessageSink(MessageSink sink, void* context) {
    mpu401::setMessageSink(sink, context);
}

void DosExit(ULONG /*action*/, ULONG result) {
    // The programs have one thread, so ending the thread ends the process too.
    std::fflush(nullptr);
    // The device's end may still report a failure on standard error, so the
    // streams close after it.
    os2::processEndCleanup();
    if (result == 0 && !mpu401::deviceDeliveredAll()) {
        result = 1;
    }
    std::fclose(stdout);
    std::fclose(stderr);
    close(STDIN_FILENO);
#ifdef OS2_LEAK_CHECK
    // _exit skips the leak check that a normal exit would run.
    __lsan_do_leak_check();
#endif
    // The cleanup is done; the handlers registered for a return from main must
    // not run again on the way out.
    _exit(static_cast<int>(result & 0xFF));
}
