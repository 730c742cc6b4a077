// KESTOL ended by a signal in the middle of a recording, on the real clock: the
// track file keeps what the card delivered before it, as unbroken pairs.
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>

using namespace testing_support;

namespace {

// Everything the card delivered, as the trace shows the successful reads.
std::string deliveredByTrace(const std::string& trace) {
    std::string out;
    for (const std::string& line : lines(trace)) {
        std::istringstream in(line);
        std::string call, asked, arrow, rc, bytes;
        if (in >> call >> asked >> arrow >> rc >> bytes && call == "read" && rc == "0") {
            out += bytes;
        }
    }
    return out;
}

class KestolSignal : public ::testing::TestWithParam<int> {};

TEST_P(KestolSignal, KeepsEveryByteDeliveredBeforeIt) {
    int signal = GetParam();
    TempDir dir;
    std::ostringstream script;
    for (int i = 0; i < 300; ++i) {
        script << 20 + i * 30 << " midi 9" << std::hex << i % 16 << std::dec << " 3c 40\n";
    }
    writeFile(dir.file("script"), script.str());
    std::string settings =
        "in=none out=none script=" + dir.file("script") + " trace=" + dir.file("trace");

    // The name must begin with a letter: the recorder runs inside the folder.
    PtyProgram run(programPath("kestol"), {"take"}, {{"MPU401", settings}}, dir.path().string());
    ASSERT_TRUE(run.waitFor("Hit ESC to stop recording.")) << run.output();
    for (int i = 0; i < 500 && readFile(dir.file("take")).size() < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (signal == SIGINT) {
        run.type("\x03");
    } else {
        run.signal(signal);
    }
    ASSERT_EQ(run.wait(), 128 + signal);

    std::string take = readFile(dir.file("take"));
    std::string delivered = deliveredByTrace(readFile(dir.file("trace")));
    ASSERT_GE(take.size(), 40u);
    EXPECT_EQ(take.size() % 2, 0u);
    EXPECT_EQ(take.find_first_not_of("0123456789abcdef"), std::string::npos) << take;
    // A signal between a read and the write of its block may leave that block out.
    EXPECT_EQ(delivered.compare(0, take.size(), take), 0) << take << "\n" << delivered;
    EXPECT_LE(delivered.size() - take.size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(Signals, KestolSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param) {
                             return std::string(param.param == SIGINT ? "ctrl_c" : "term");
                         });

// A second KESTOL on the file that one is recording into is refused with a
// message, and leaves the first one's take whole; the first one's bell has
// reached the terminal while it records, not only at its end.
TEST(KestolLock, SecondRecorderIsRefused) {
    TempDir dir;
    writeFile(dir.file("script"), "100 midi 90 3c 40\n200 midi 80 3c 40\n");
    std::string settings = "in=none out=none script=" + dir.file("script");
    PtyProgram first(programPath("kestol"), {"take"}, {{"MPU401", settings}}, dir.path().string());
    ASSERT_TRUE(first.waitFor("Hit ESC to stop recording.\r\n\a")) << first.output();
    for (int i = 0; i < 500 && readFile(dir.file("take")).size() < 16; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    RunResult second =
        runProgram(programPath("kestol"), {"take"},
                   {{"MPU401", "clock=virtual in=none out=none script=" + dir.file("script")}}, "",
                   std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.out.find("Couldn't open file take"), std::string::npos) << second.out;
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
