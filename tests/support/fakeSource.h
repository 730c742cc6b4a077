// A source of the test's own in the machine's wait, joined while it lives: a
// list of times due (each passes once the source is brought to it), a
// descriptor that wakes a wait on it (a hang guard types on it), and the
// answers it gives when the wait asks. What the wait did to it is kept.
#pragma once

#include "machine/machine.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace testing_support {

class FakeSource final : public machine::Source {
  public:
    using Time = machine::Time;

    explicit FakeSource(std::vector<Time> dueTimes = {}, int wakeFd = -1)
        : due(std::move(dueTimes)), fd(wakeFd) {
        std::lock_guard lock(machine::mutex());
        machine::join(*this);
    }
    ~FakeSource() override {
        std::lock_guard lock(machine::mutex());
        machine::leave(*this);
    }
    FakeSource(const FakeSource&) = delete;
    FakeSource& operator=(const FakeSource&) = delete;

    std::optional<Time> nextDue(Time now, bool) const override {
        auto next = std::find_if(due.begin(), due.end(), [now](Time time) { return time > now; });
        return next == due.end() ? std::nullopt : std::optional<Time>(*next);
    }
    std::array<int, 3> wakeFds() const override { return {fd, -1, -1}; }
    bool readyNow(Time) const override { return ready; }
    bool active(Time, bool waiting) const override {
        return !due.empty() || activeAlways || (activeWhileWaiting && waiting);
    }
    bool liveInput() const override { return live; }
    void catchUp(Time now) override {
        caughtUp.push_back(now);
        std::erase_if(due, [now](Time time) { return time <= now; });
    }

    std::vector<Time> due; // still to come, oldest first
    int fd = -1;
    bool ready = false;
    bool live = false;
    bool activeAlways = false;
    bool activeWhileWaiting = false; // active only in a wait of its own
    std::vector<Time> caughtUp;      // every time it was brought to
};

} // namespace testing_support
