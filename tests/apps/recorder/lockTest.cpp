// Two recorders on one file: the second is refused and the first one's take
// stays whole.
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

// A second KESTOL on the file that one is recording into is refused with a
// message, and leaves the first one's take whole; the first one's bell has
// reached the terminal while it records, not only at its end.
TEST(KestolLock, SecondRecorderIsRefused) {
    TempDir dir;
    writeFile(dir.file("script"), "100 midi 90 3c 40\n200 midi 80 3c 40\n");
    std::string settings = "in=none out=none script=" + dir.file("script");
    PtyProgram first(programPath("kestol"), {"take"}, {{"MPU401", settings}}, dir.path().string());
    ASSERT_TRUE(first.waitFor(onTerminal(kestol::recording))) << first.output();
    for (int i = 0; i < 500 && readFile(dir.file("take")).size() < 16; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    RunResult second =
        runProgram(programPath("kestol"), {"take"},
                   {{"MPU401", "clock=virtual in=none out=none script=" + dir.file("script")}}, "",
                   std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.out.find(cannotOpen("take")), std::string::npos) << second.out;
    EXPECT_EQ(second.err,
              "KESTOL: take is being recorded by another KESTOL; choose another name\n");

    first.type("\x1b");
    EXPECT_EQ(first.wait(), 0) << first.output();
    std::string take = readFile(dir.file("take"));
    // The timing bytes depend on when the real clock started the recording.
    ASSERT_GE(take.size(), 18u) << take;
    EXPECT_EQ(take.substr(2, 6) + take.substr(10, 6), "903c40803c40") << take;
    EXPECT_EQ(take.find("fc"), take.size() - 2) << take;
}

} // namespace
