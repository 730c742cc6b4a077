// The machine's clocks and its one way of waiting. The real clock is
// CLOCK_MONOTONIC measured from the machine's start (the MPU device's open);
// the virtual clock starts at 0 there and moves only when the machine moves
// it, so that runs on it are exactly repeatable.
#pragma once

#include "machine/machineTime.h"

#include <cstddef>
#include <optional>
#include <span>

namespace machine {

/// CLOCK_MONOTONIC in nanoseconds: the one clock that the machine and its
/// ports read.
Time monotonicNow();

/// Another clock (a server's, a queue's) against CLOCK_MONOTONIC: its reading
/// minus the monotonic clock's at the same moment.
struct ClockPairing {
    Time offset{0};
    Time otherOf(Time monotonic) const { return monotonic + offset; }
    Time monotonicOf(Time other) const { return other - offset; }
};

/// Pairs another clock with CLOCK_MONOTONIC, reading it between two readings
/// of the monotonic clock, a few times: the reading bracketed most tightly
/// counts, so that a thread preempted in the middle of one (a loaded or
/// emulated machine) does not skew the pairing by as long as it stood.
/// `readOther` gives its time, or nothing when it cannot be read (then
/// nothing is paired).
template <typename ReadOther> std::optional<ClockPairing> pairWithMonotonic(ReadOther&& readOther) {
    constexpr int readings = 4;
    std::optional<ClockPairing> best;
    Time tightest{0};
    for (int i = 0; i < readings; ++i) {
        Time before = monotonicNow();
        std::optional<Time> other = readOther();
        Time after = monotonicNow();
        if (!other) {
            return std::nullopt;
        }
        if (!best || after - before < tightest) {
            best = ClockPairing{*other - (before + (after - before) / 2)};
            tightest = after - before;
        }
    }
    return best;
}

class DriverClock {
  public:
    /// Starts the clock at 0: the real one from this moment, or the virtual one.
    void start(bool realClock);
    bool real() const { return real_; }
    Time now() const;
    /// Moves the virtual clock forward to `time` (never back).
    void advanceTo(Time time);
    /// CLOCK_MONOTONIC at the start (driver time 0).
    Time origin() const { return origin_; }

  private:
    bool real_ = true;
    Time origin_{0};
    Time virtualNow_{0};
};

/// The most descriptors that one wait watches.
inline constexpr std::size_t maxWaitFds = 8;

/// Waits on the real clock until `deadline` (none: for as long as it takes)
/// or until one of `fds` is readable (entries of -1 are skipped, and those
/// beyond the first maxWaitFds; one that hangs up is dropped from the wait).
/// Returns at once when the deadline has passed, and when a signal interrupts
/// the wait.
void waitUntil(const DriverClock& clock, std::optional<Time> deadline, std::span<const int> fds);

/// Keeps the calling thread's timer slack small while it lives, so that waits
/// end close to their deadline; the previous slack comes back afterwards.
class TimerSlack {
  public:
    TimerSlack();
    ~TimerSlack();
    TimerSlack(const TimerSlack&) = delete;
    TimerSlack& operator=(const TimerSlack&) = delete;

  private:
    long previous_ = -1;
};

} // namespace machine
