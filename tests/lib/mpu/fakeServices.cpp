// The recording fake of the services.
#include "fakeServices.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace fake {

// Answers the device services without a device. Each recorded service packs its arguments into a
// Call, hands it to record, and turns the Outcome it gets back into a return code and output
// values. record is the one place where calls grows and script shrinks, by one front entry for
// each call, under callMutex. A read whose outcome says so then sleeps on the condition variable
// until a close is recorded, which lets a test close from a second thread. All of this state is
// global, so reset has to run between tests.
std::vector<Call> calls;
std::deque<Outcome> script;
std::string refusal;

namespace {

// Taken for each call's record and outcome; the waiting read's state.
std::mutex callMutex;
// Serves both directions: the read announces waiting and the close announces closed, so each
// waiter tests its own flag after a wake-up.
std::condition_variable changed;
bool closed = false;
bool waiting = false;
bool back = false;

} // namespace

void reset() {
    std::lock_guard lock(callMutex);
    calls.clear();
    script.clear();
    refusal.clear();
    // An open does not lower closed, so a flag left from an earlier close would let the next
    // waiting read return at once.
    closed = waiting = back = false;
}

void awaitWaitingRead() {
    std::unique_lock lock(callMutex);
    // If the read has already begun to wait, the flag is up and this returns without needing a
    // notification.
    changed.wait(lock, [] { return waiting; });
}

bool waitingReadBack() {
    std::lock_guard lock(callMutex);
    return back;
}

std::vector<std::string> services() {
    // No lock is taken here, so threads that make calls must be joined first.
    std::vector<std::string> names;
    for (const Call& call : calls) {
        names.push_back(call.service);
    }
    return names;
}

namespace {

// Keeps the call and gives its outcome.
Outcome record(const Call& call) {
    std::lock_guard lock(callMutex);
    calls.push_back(call);
    // The close counts as soon as it is recorded, before its outcome is taken, so a close scripted
    // to fail wakes the read too.
    if (call.service == "close") {
        closed = true;
        changed.notify_all();
    }
    if (script.empty()) {
        return {};
    }
    Outcome outcome = script.front();
    script.pop_front();
    return outcome;
}

// A read that waits: until the close, then slowly back.
void waitForClose() {
    {
        // record has released callMutex by now, and wait gives it up while asleep; otherwise the
        // close could not be recorded.
        std::unique_lock lock(callMutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [] { return closed; });
    }
    // The pause gives a close that does not wait for the read time to return while back is still
    // false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(callMutex);
    back = true;
}

Bytes copyOf(const void* packet, ULONG length) {
    // A null packet and an empty one both give no bytes; hasParm and hasData tell them apart.
    if (packet == nullptr) {
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(packet);
    return Bytes(bytes, bytes + length);
}

} // namespace

} // namespace fake

APIRET DosOpen(const char* fileName, HFILE* handle, ULONG* action, ULONG size, ULONG attribute,
               ULONG openFlags, ULONG openMode, void* extendedAttributes) {
    fake::Call call;
    call.service = "open";
    call.name = fileName;
    call.size = size;
    call.attribute = attribute;
    call.openFlags = openFlags;
    call.openMode = openMode;
    call.extendedAttributes = extendedAttributes != nullptr;
    const fake::Outcome outcome = fake::record(call);
    if (outcome.rc == NO_ERROR) {
        *handle = fake::fakeFile;
        *action = 1;
    }
    return outcome.rc;
}

APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLength,
                   ULONG* parmLengthInOut, void* data, ULONG dataLength, ULONG* dataLengthInOut) {
    fake::Call call;
    call.service = "ioctl";
    call.handle = handle;
    call.category = category;
    call.function = function;
    call.hasParm = parm != nullptr;
    call.hasData = data != nullptr;
    call.parmLength = parmLength;
    call.dataLength = dataLength;
    // Both packets are copied before the answer is written over them below, so the record shows
    // them as sent.
    call.parm = fake::copyOf(parm, parmLength);
    call.data = fake::copyOf(data, dataLength);
    const fake::Outcome outcome = fake::record(call);
    // Cut to the caller's packet: 14 scripted bytes for a packet of 20 leave the last 6 as they
    // were sent.
    const std::size_t back = std::min<std::size_t>(outcome.parmBack.size(), parmLength);
    if (parm != nullptr && back > 0) {
        std::memcpy(parm, outcome.parmBack.data(), back);
    }
    // A driver may write into the data packet as well; the caller must cope.
    if (data != nullptr) {
        std::memset(data, 0xEE, dataLength);
    }
    if (parmLengthInOut != nullptr) {
        *parmLengthInOut = parmLength;
    }
    if (dataLengthInOut != nullptr) {
        *dataLengthInOut = dataLength;
    }
    return outcome.rc;
}

namespace {

APIRET read(const char* service, HFILE handle, void* buffer, ULONG length, ULONG* actual,
            std::int32_t milliseconds) {
    fake::Call call;
    call.service = service;
    call.handle = handle;
    call.length = length;
    call.milliseconds = milliseconds;
    const fake::Outcome outcome = fake::record(call);
    if (outcome.waitsForClose) {
        fake::waitForClose();
    }
    // The bytes copied are bounded by the buffer, but the count reported may be scripted larger.
    const std::size_t n = std::min<std::size_t>(outcome.readBytes.size(), length);
    if (n > 0) {
        std::memcpy(buffer, outcome.readBytes.data(), n);
    }
    *actual = outcome.reportCount ? outcome.count : static_cast<ULONG>(n);
    return outcome.rc;
}

} // namespace

APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) {
    return read("read", handle, buffer, length, actual, 0);
}

APIRET os2::readWithin(HFILE handle, void* buffer, ULONG length, ULONG* actual,
                       std::int32_t milliseconds) {
    return read("readWithin", handle, buffer, length, actual, milliseconds);
}

APIRET os2::pollDescriptor(HFILE handle, int* descriptor) {
    fake::Call call;
    call.service = "descriptor";
    call.handle = handle;
    const fake::Outcome outcome = fake::record(call);
    if (outcome.rc == NO_ERROR) {
        *descriptor = static_cast<int>(outcome.count);
    }
    return outcome.rc;
}

APIRET os2::configureDevice(const char* settings) {
    fake::Call call;
    call.service = "configure";
    call.name = settings != nullptr ? settings : "-";
    return fake::record(call).rc;
}

std::string os2::deviceRefusal() {
    return fake::refusal;
}

void os2::setMessageSink(MessageSink, void*) {
    fake::Call call;
    call.service = "sink";
    fake::record(call);
}

APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) {
    fake::Call call;
    call.service = "write";
    call.handle = handle;
    call.length = length;
    call.bytes = fake::copyOf(buffer, length);
    const fake::Outcome outcome = fake::record(call);
    *actual = outcome.reportCount ? outcome.count : (outcome.rc == NO_ERROR ? length : 0);
    return outcome.rc;
}

APIRET DosClose(HFILE handle) {
    fake::Call call;
    call.service = "close";
    call.handle = handle;
    return fake::record(call).rc;
}

void DosExit(ULONG /*action*/, ULONG result) {
    // _Exit runs no exit handlers and may leave buffered output unwritten, so stdout is flushed
    // first.
    std::fflush(stdout);
    std::_Exit(static_cast<int>(result));
}
