// The driver's time: nanoseconds since the device was opened, on the real
// (monotonic) or the virtual clock.
#pragma once

#include <chrono>

namespace mpu401 {

using Time = std::chrono::nanoseconds;

} // namespace mpu401
