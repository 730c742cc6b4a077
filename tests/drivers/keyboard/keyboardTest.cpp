// The keyboard's keys from the machine: script keys wait for their time while
// the machine's time passes and every other source is brought along (as the
// card plays on while a program waits for a key), the end of a virtual run
// gives ESC once, and then no key can come.
#include "keyboard/keyboard.h"
#include "fakeSource.h"
#include "machine/machine.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using machine::Time;
using testing_support::FakeSource;

namespace {

TEST(MachineKeys, WaitForTimeThenOneEsc) {
    testing_support::TempDir dir;
    std::string script = dir.file("script");
    testing_support::writeFile(script, "20 key x\n40 key up\n");
    keyboard::joinMachine();
    {
        std::lock_guard lock(machine::mutex());
        std::string error;
        ASSERT_TRUE(machine::start(false, script, error)) << error;
    }
    FakeSource card({10ms, 30ms});
    EXPECT_TRUE(keyboard::machineSuppliesKeys());
    EXPECT_FALSE(keyboard::keyWaiting());
    EXPECT_EQ(keyboard::readKey(), 'x');
    EXPECT_EQ(card.caughtUp, (std::vector<Time>{10ms, 20ms, 20ms}));
    EXPECT_FALSE(keyboard::keyWaiting());
    EXPECT_EQ(keyboard::readKey(), 0xE0);
    EXPECT_TRUE(keyboard::keyWaiting()); // its second code, at the same time
    EXPECT_EQ(keyboard::readKey(), 0x48);
    EXPECT_EQ(card.caughtUp, (std::vector<Time>{10ms, 20ms, 20ms, 30ms, 40ms, 40ms, 40ms}));

    EXPECT_FALSE(keyboard::keyWaiting());
    EXPECT_EQ(keyboard::readKey(), 27); // nothing can happen any more
    EXPECT_EQ(keyboard::readKey(), -1);
    EXPECT_FALSE(keyboard::keyWaiting());
    {
        std::lock_guard lock(machine::mutex());
        machine::stop();
    }
    EXPECT_FALSE(keyboard::machineSuppliesKeys());
    EXPECT_EQ(keyboard::readKey(), -1); // no terminal either
}

} // namespace
