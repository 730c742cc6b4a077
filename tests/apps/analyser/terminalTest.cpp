// VARNISTO on a pseudo-terminal, as a user types at it: the typed line shows as
// it is typed and its bytes reach MIDI OUT, an arrow key does not end the
// program, ESC does, and the terminal is left in the modes it had.
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

TEST(VarnistoTerminal, EchoesLineEscEnds) {
    TempDir dir;
    PtyProgram run(
        programPath("varnisto"), {},
        {{"MPU401", "in=none out=log:" + dir.file("log") + " trace=" + dir.file("trace")}});
    ASSERT_TRUE(run.waitFor(onTerminal(varnisto::monitoring))) << run.output();

    run.type("x");
    ASSERT_TRUE(run.waitFor(onTerminal(varnisto::prompt))) << run.output();
    ASSERT_TRUE(run.waitForLineMode(true)) << run.output();
    run.type("903c40\r");
    // The terminal echoes the line as it is typed; the trace shows when it is sent.
    ASSERT_TRUE(run.waitFor("->903c40")) << run.output();
    for (int i = 0;
         i < 1500 && readFile(dir.file("trace")).find("write 3 903c40") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // An arrow key is two codes, neither of them ESC: each starts hex entry.
    run.type("\x1b[A");
    ASSERT_TRUE(run.waitFor("903c40\r\n" + onTerminal(varnisto::prompt))) << run.output();
    ASSERT_TRUE(run.waitForLineMode(true)) << run.output();
    run.type("\r");
    if (run.waitFor("->\r\n" + onTerminal(varnisto::prompt), std::chrono::seconds(2))) {
        ASSERT_TRUE(run.waitForLineMode(true)) << run.output();
        run.type("\r");
    }

    ASSERT_TRUE(run.waitForLineMode(false)) << run.output();
    run.type("\x1b");
    ASSERT_TRUE(run.waitFor(onTerminal(varnisto::closing))) << run.output();
    EXPECT_EQ(run.wait(), 0);

    EXPECT_NE(readFile(dir.file("log")).find(" 90 3c 40"), std::string::npos)
        << readFile(dir.file("log"));

    termios after = run.modesNow();
    EXPECT_EQ(after.c_lflag, run.modesBefore().c_lflag);
    EXPECT_EQ(after.c_iflag, run.modesBefore().c_iflag);
    EXPECT_EQ(after.c_oflag, run.modesBefore().c_oflag);
}

} // namespace
