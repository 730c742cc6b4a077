// How the programs tell a device failure that passes from one that persists,
// and how they say that a failure ended their work.
#pragma once

#include "mpu.h"

#include <chrono>

/// A run of device reads that failed one after the other.
struct ReadFailureRun {
    unsigned count = 0;
    std::chrono::steady_clock::time_point first;
};

/// Counts a failed read; true once the reads have failed for long enough that
/// no more will succeed: for a second, or a thousand times in a row (a read
/// that fails may come back at once or only after the time an empty read takes).
bool readFailurePersists(ReadFailureRun& run);

/// A read succeeded: the run is over.
void readSucceeded(ReadFailureRun& run);

/// How often a write or a command is sent before its failure is taken as final.
inline constexpr int deviceAttempts = 4;

/// Writes the bytes, sending them again when the write fails; false when every
/// attempt failed (lastResult holds the failure).
bool writeWithRetry(MpuHandle* device, const std::uint8_t* bytes, std::int16_t length);

/// Sends the command again when it fails; false when every attempt failed.
bool commandWithRetry(MpuHandle* device, std::uint8_t command);

/// One line on standard error: "PROGRAM: WHAT: TEXT OF THE RESULT CODE".
void reportDeviceFailure(const char* program, const char* what, std::uint16_t result);
