// The real and virtual clocks and the wait for a deadline or a descriptor.
#include "machine/clock.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <poll.h>
#include <sys/prctl.h>

namespace machine {

namespace {

// One microsecond: tight enough for message timing, loose enough to let the
// kernel merge a few wake-ups.
constexpr unsigned long smallSlackNs = 1000;

} // namespace

Time monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Time(static_cast<Time::rep>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

void DriverClock::start(bool realClock) {
    real_ = realClock;
    origin_ = monotonicNow();
    virtualNow_ = Time(0);
}

Time DriverClock::now() const {
    return real_ ? monotonicNow() - origin_ : virtualNow_;
}

void DriverClock::advanceTo(Time time) {
    virtualNow_ = std::max(virtualNow_, time);
}

void waitUntil(const DriverClock& clock, std::optional<Time> deadline, std::span<const int> fds) {
    std::array<pollfd, maxWaitFds> polled{};
    std::size_t count = 0;
    for (int fd : fds) {
        if (fd >= 0 && count < polled.size()) {
            polled[count++] = {fd, POLLIN, 0};
        }
    }
    while (true) {
        timespec timeout{};
        if (deadline) {
            Time left = *deadline - clock.now();
            if (left <= Time(0)) {
                return;
            }
            timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        }
        int ready = ppoll(polled.data(), count, deadline ? &timeout : nullptr, nullptr);
        if (ready <= 0) {
            return; // the deadline, or a signal
        }
        // A descriptor that hung up or broke stays "ready" for ever: waiting on
        // it would spin, so the rest of the wait goes on without it.
        bool woken = false;
        for (std::size_t i = 0; i < count; ++i) {
            if ((polled[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                polled[i].fd = -1;
            } else if ((polled[i].revents & POLLIN) != 0) {
                woken = true;
            }
        }
        if (woken) {
            return;
        }
    }
}

TimerSlack::TimerSlack() {
    previous_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, smallSlackNs, 0, 0, 0);
}

TimerSlack::~TimerSlack() {
    if (previous_ > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
    }
}

} // namespace machine
