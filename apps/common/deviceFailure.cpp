// Device failures that persist, and the line that reports one.
#include "deviceFailure.h"

#include <cstdio>

namespace {

// A read loop keeps one ReadFailureRun, which a failed read extends through readFailurePersists
// and a good read ends through readSucceeded, while writes and commands keep no state and are
// repeated at once.
constexpr auto persistingSpan = std::chrono::seconds(1);
constexpr unsigned persistingCount = 1000;

} // namespace

bool readFailurePersists(ReadFailureRun& run) {
    auto now = std::chrono::steady_clock::now();
    // A zero count marks the start time as stale, so readSucceeded can leave it.
    if (run.count == 0) {
        run.first = now;
    }
    ++run.count;
    // Failures 300 ms apart persist at the fifth, 1.2 seconds after the first.
    return run.count >= persistingCount || (run.count > 1 && now - run.first >= persistingSpan);
}

void readSucceeded(ReadFailureRun& run) {
    run.count = 0;
}

bool writeWithRetry(MpuHandle* device, const std::uint8_t* bytes, std::int16_t length) {
    for (int attempt = 0; attempt < deviceAttempts; ++attempt) {
        if (mpuWrite(device, bytes, length) != -1) {
            return true;
        }
    }
    return false;
}

bool commandWithRetry(MpuHandle* device, std::uint8_t command) {
    for (int attempt = 0; attempt < deviceAttempts; ++attempt) {
        if (mpuCommand(device, command) != -1) {
            return true;
        }
    }
    return false;
}

void reportDeviceFailure(const char* program, const char* what, std::uint16_t result) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what, mpuErrorText(result));
}
