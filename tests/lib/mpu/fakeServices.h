// A recording fake of the services for the device library's unit tests: every
// call is kept with its arguments and packets, and answers come from a script
// of outcomes, one for each call in order (success once the script runs out).
// A read can be made to wait until the close, as the driver's read that finds
// nothing does, and to take its time coming back; the calls may then come
// from two threads.
#pragma once

#include "os2.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<std::uint8_t>;

/// One service call as the fake received it.
struct Call {
    std::string service; // "open", "ioctl", "read", "write", "close", "readWithin",
                         // "descriptor", "configure", "sink"
    std::string name;    // open: the name passed; configure: the settings, "-" for null
    ULONG size = 0, attribute = 0, openFlags = 0, openMode = 0;
    bool extendedAttributes = false;
    HFILE handle = 0; // every call but open
    ULONG category = 0, function = 0;
    bool hasParm = false, hasData = false;
    ULONG parmLength = 0, dataLength = 0;
    Bytes parm, data;              // ioctl: the packets as sent
    ULONG length = 0;              // read, write: the length asked for
    Bytes bytes;                   // write: the bytes handed over
    std::int32_t milliseconds = 0; // readWithin
};

/// How the fake answers one call.
struct Outcome {
    APIRET rc = NO_ERROR;
    Bytes parmBack;  // ioctl: written into the front of the parameter packet
    Bytes readBytes; // read: delivered into the buffer
    bool reportCount = false;
    ULONG count = 0;            // read, write: the count reported, when reportCount; descriptor: it
    bool waitsForClose = false; // read: returns only after a close, and 50 ms later
};

/// The handle that a successful open gives.
inline constexpr HFILE fakeFile = 0x2A;

extern std::vector<Call> calls;
extern std::deque<Outcome> script;
/// What deviceRefusal gives.
extern std::string refusal;

/// Forgets every call and every scripted outcome.
void reset();

/// Waits until a read that waits for the close has begun.
void awaitWaitingRead();
/// Whether that read has come back from the services.
bool waitingReadBack();

/// The services of the calls made, in order ("open", "ioctl", ...).
std::vector<std::string> services();

} // namespace fake
