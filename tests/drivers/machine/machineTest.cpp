// The machine's wait, driven through sources of the test's own: on the virtual
// clock it jumps to the earliest time due and brings every source there, it
// raises the end once and only when no source can do anything any more, a
// stop wakes a wait on another thread and a wake every wait; the script's
// items are handed out in time order.
#include "machine/machine.h"
#include "fakeSource.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace machine;
using namespace std::chrono_literals;
using testing_support::FakeSource;

namespace {

using Times = std::vector<Time>;

class Machine : public ::testing::Test {
  protected:
    void TearDown() override {
        std::lock_guard lock(machine::mutex());
        machine::stop();
    }

    void start(bool realClock, const std::string& script = "") {
        std::string path;
        if (!script.empty()) {
            path = dir.file("script");
            testing_support::writeFile(path, script);
        }
        std::lock_guard lock(machine::mutex());
        std::string error;
        ASSERT_TRUE(machine::start(realClock, path, error)) << error;
    }

    /// One passTime of `waiter`'s call, from the present; the time after it.
    Time pass(const machine::Source& waiter) {
        std::unique_lock lock(machine::mutex());
        EXPECT_TRUE(machine::passTime(lock, waiter, machine::now()));
        return machine::now();
    }

    machine::End end() {
        std::lock_guard lock(machine::mutex());
        return machine::end();
    }

    testing_support::TempDir dir;
};

TEST_F(Machine, JumpsToTheEarliestDue) {
    start(false);
    FakeSource card({30ms, 50ms});
    FakeSource other({40ms});
    EXPECT_EQ(pass(card), 30ms);
    EXPECT_EQ(pass(other), 40ms);
    EXPECT_EQ(pass(card), 50ms);
    // Every source is brought to each time, whoever waited.
    EXPECT_EQ(card.caughtUp, (Times{30ms, 40ms, 50ms}));
    EXPECT_EQ(other.caughtUp, (Times{30ms, 40ms, 50ms}));

    // Something ready now: no time passes, and nobody is brought anywhere.
    other.due = {60ms};
    other.ready = true;
    EXPECT_EQ(pass(card), 50ms);
    EXPECT_EQ(card.caughtUp.size(), 3u);
}

// The end comes when no source is active, once; what only a source's own
// wait counts (bytes held for a reading host) holds it off for that wait
// alone. A source that is active with nothing due lets time step on.
TEST_F(Machine, EndOnceWhenNothingCanHappen) {
    start(false);
    FakeSource card({20ms});
    FakeSource keyboard;
    card.activeWhileWaiting = true;
    EXPECT_EQ(pass(card), 20ms);
    EXPECT_EQ(pass(card), 30ms); // active in its own wait: a step of 10 ms
    EXPECT_EQ(end(), machine::End::notYet);

    keyboard.activeAlways = true;
    EXPECT_EQ(pass(keyboard), 40ms);
    EXPECT_EQ(end(), machine::End::notYet);

    keyboard.activeAlways = false;
    EXPECT_EQ(pass(keyboard), 40ms); // the end instead of time
    EXPECT_EQ(end(), machine::End::raised);
    EXPECT_EQ(pass(keyboard), 50ms); // raised once: time goes on
    {
        std::lock_guard lock(machine::mutex());
        machine::takeEnd();
        EXPECT_EQ(machine::end(), machine::End::taken);
    }
    EXPECT_EQ(pass(keyboard), 60ms);
    EXPECT_EQ(end(), machine::End::taken);
}

// A wait with nothing due (live input on the virtual clock; on the real clock
// a descriptor alone) sleeps until woken: by its descriptor, or by a stop from
// another thread, after which the waiter is told and touches nothing.
TEST_F(Machine, StopOrDescriptorWakesAWaiter) {
    for (bool realClock : {false, true}) {
        for (bool byStop : {false, true}) {
            start(realClock);
            int wake[2];
            ASSERT_EQ(pipe(wake), 0);
            bool passed = false;
            std::atomic<bool> done{false};
            {
                FakeSource input({}, wake[0]);
                input.live = true;
                input.activeAlways = true;
                std::thread waiter([&] {
                    std::unique_lock lock(machine::mutex());
                    passed = machine::passTime(lock, input, machine::now());
                    done = true;
                });
                std::this_thread::sleep_for(20ms);
                if (byStop) {
                    std::lock_guard lock(machine::mutex());
                    machine::stop();
                } else {
                    EXPECT_EQ(::write(wake[1], "x", 1), 1);
                }
                auto guard = std::chrono::steady_clock::now() + 30s;
                while (!done && std::chrono::steady_clock::now() < guard) {
                    std::this_thread::sleep_for(1ms);
                }
                EXPECT_TRUE(done) << "the wait slept on; real " << realClock << " stop " << byStop;
                if (!done) {
                    [[maybe_unused]] ssize_t typed = ::write(wake[1], "x", 1);
                }
                waiter.join();
            }
            close(wake[0]);
            close(wake[1]);
            EXPECT_EQ(passed, !byStop) << "real " << realClock;
            std::lock_guard lock(machine::mutex());
            machine::stop();
        }
    }
}

// A wake reaches every wait at once, a call's and a follower's alike, and each
// goes on; a wait with a time of its own ends at it.
TEST_F(Machine, WakeReachesEveryWait) {
    start(true);
    FakeSource card;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    auto wait = [&](bool follows) {
        std::unique_lock lock(machine::mutex());
        ++waiting;
        bool passed = follows ? machine::waitFor(lock, card, machine::now())
                              : machine::passTime(lock, card, machine::now());
        woken += passed ? 1 : 0;
    };
    std::thread call(wait, false);
    std::thread follower(wait, true);
    while (waiting < 2) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(machine::mutex());
        machine::wake();
    }
    auto guard = std::chrono::steady_clock::now() + 30s;
    while (woken < 2 && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(woken, 2) << "a wait slept on";
    if (woken < 2) {
        std::lock_guard lock(machine::mutex());
        machine::stop();
    }
    call.join();
    follower.join();

    std::unique_lock lock(machine::mutex());
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(machine::passTime(lock, card, machine::now(), machine::now() + 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
}

TEST_F(Machine, ScriptHandedOutInTimeOrder) {
    start(false, "20 midi 90 3c 40\n10 key x\n5 midi fe\n");
    std::lock_guard lock(machine::mutex());
    ASSERT_EQ(machine::midiLeft().size(), 2u);
    EXPECT_EQ(machine::midiLeft().front().time, 5ms);
    machine::takeMidi();
    EXPECT_EQ(machine::midiLeft().front().time, 20ms);
    machine::takeMidi();
    machine::takeMidi(); // none left: nothing happens
    EXPECT_TRUE(machine::midiLeft().empty());
    ASSERT_EQ(machine::keysLeft().size(), 1u);
    EXPECT_EQ(machine::keysLeft().front().code, 'x');
    machine::takeKey();
    EXPECT_TRUE(machine::keysLeft().empty());
    EXPECT_TRUE(machine::scriptHasKeys());

    // A stop forgets the script; a script that cannot be read fails the start.
    machine::stop();
    EXPECT_FALSE(machine::running());
    EXPECT_FALSE(machine::scriptHasKeys());
    std::string error;
    EXPECT_FALSE(machine::start(false, dir.file("missing"), error));
    EXPECT_FALSE(machine::running());
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

} // namespace
