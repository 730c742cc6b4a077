// The machine's time: nanoseconds since it started (the MPU device's open), on
// the real (monotonic) or the virtual clock.
#pragma once

#include <chrono>

namespace machine {

using Time = std::chrono::nanoseconds;

} // namespace machine
