// KESTOL run end to end against the card on the virtual clock: a scripted
// performance at MIDI IN, keys from the script, and the track file, output,
// exit code and driver trace that result.
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const std::string banner = "KESTOL - OS/2 MPU Recorder.\n";
const std::string recording = "Hit ESC to stop recording.\n\a";

// Runs the recorder in a fresh folder of its own, so that names that must begin
// with a letter stay inside it.
struct Recorder {
    TempDir dir;

    RunResult run(const std::vector<std::string>& args, const std::string& script,
                  const std::string& extraSettings = "") {
        writeFile(dir.file("script"), script);
        std::string settings = "clock=virtual in=none out=none script=" + dir.file("script") +
                               " trace=" + dir.file("trace") + extraSettings;
        return runProgram(programPath("kestol"), args, {{"MPU401", settings}}, "",
                          std::chrono::seconds(60), dir.path().string());
    }

    std::string trace() const { return readFile(dir.file("trace")); }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }
};

// The traced calls that begin with prefix, in order.
std::vector<std::string> tracedCalls(const std::string& trace, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines(trace)) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// A small performance: running status, an idle stretch that overflows, a data
// byte 0x0A, a measure end, and ESC after it. At 5 ms a tick:
//   100 ms  tick 20   14 90 3c 40
//   200 ms  tick 40   14 3e 40      (running status)
//   300 ms  tick 60   14 80 3c 40
//  1500 ms  tick 300  f8            (240 ticks with nothing)
//  1700 ms  tick 340  28 c0 05
//  1800 ms  tick 360  14 06         (running status, one data byte)
//  2000 ms  tick 400  28 90 0a 40
//  2400 ms  tick 480  50 f9         (measure end)
//  2500 ms  tick 500  14 fc         (the stop that ESC sends)
const char* const performance = "100 midi 90 3c 40\n"
                                "200 midi 90 3e 40\n"
                                "300 midi 80 3c 40\n"
                                "1700 midi c0 05\n"
                                "1800 midi c0 06\n"
                                "2000 midi 90 0a 40\n"
                                "2500 key esc\n";
const char* const performanceText = "14903c40"
                                    "143e40"
                                    "14803c40"
                                    "f8"
                                    "28c005"
                                    "1406"
                                    "28900a40"
                                    "50f9"
                                    "14fc";

TEST(Kestol, WritesBytesUpToTheEndMark) {
    Recorder recorder;
    RunResult run = recorder.run({"take"}, performance);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.substr(0, banner.size()), banner);
    EXPECT_EQ(afterBanner(run.out), recording);
    EXPECT_EQ(run.err, "");

    std::string take = readFile(recorder.dir.file("take"));
    EXPECT_EQ(take, performanceText);
    EXPECT_EQ(take.find('\n'), std::string::npos);
    EXPECT_EQ(deliveredHex(recorder.trace()), performanceText);

    // Start, one stop for the one ESC, and the reset of the close.
    std::vector<std::string> commands = tracedCalls(recorder.trace(), "ioctl 80 ");
    ASSERT_EQ(commands.size(), 3u) << recorder.trace();
    EXPECT_EQ(commands[0].rfind("ioctl 80 22 ", 0), 0u);
    EXPECT_EQ(commands[1].rfind("ioctl 80 11 ", 0), 0u);
    EXPECT_EQ(commands[2].rfind("ioctl 80 ff ", 0), 0u);
    EXPECT_EQ(lines(recorder.trace()).back().rfind("close ", 0), 0u);
}

TEST(Kestol, WithoutANameDrains) {
    Recorder recorder;
    RunResult run = recorder.run({}, performance);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(afterBanner(run.out), recording);
    EXPECT_EQ(deliveredHex(recorder.trace()), performanceText);
    EXPECT_EQ(tracedCalls(recorder.trace(), "ioctl 80 ff ").size(), 1u);
    // Nothing but what the test itself put there.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(recorder.dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

TEST(Kestol, EscStopsAtTheMark) {
    Recorder recorder;
    // Other keys change nothing; the card records on after the stop until its
    // end mark, which it sends at the stop's tick.
    RunResult run = recorder.run({"take"}, "100 midi 90 3c 40\n"
                                           "150 key a\n"
                                           "200 midi 80 3c 40\n"
                                           "300 key esc\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(afterBanner(run.out), recording);
    EXPECT_EQ(readFile(recorder.dir.file("take")), "14903c40"
                                                   "14803c40"
                                                   "14fc");
    EXPECT_EQ(tracedCalls(recorder.trace(), "ioctl 80 11 ").size(), 1u);
}

// A stop command that fails is sent again at once: the recording ends at the
// ESC, not at a second one that the user may never press.
TEST(Kestol, AFailedStopIsSentAgainAtOnce) {
    Recorder recorder;
    RunResult run = recorder.run({"take"},
                                 "100 midi 90 3c 40\n"
                                 "200 key esc\n"
                                 "300 midi 80 3c 40\n"
                                 "400 key esc\n",
                                 " fail=11#1:ff01");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(afterBanner(run.out), recording);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(recorder.dir.file("take")), "14903c40"
                                                   "14fc");
    std::vector<std::string> stops = tracedCalls(recorder.trace(), "ioctl 80 11 ");
    ASSERT_EQ(stops.size(), 2u) << recorder.trace();
    EXPECT_NE(stops[0].find("-> ff01"), std::string::npos);
    EXPECT_NE(stops[1].find("-> 0"), std::string::npos);
}

// A stop command that keeps failing can never bring the end mark: the
// recording ends with what was written, one line says so, and the take plays.
TEST(Kestol, FailingStopEndsWithoutTheMark) {
    Recorder recorder;
    RunResult run = recorder.run({"take"}, "100 midi 90 3c 40\n200 key esc\n", " fail=11:ff01");
    ASSERT_FALSE(run.timedOut) << "the recorder never ended";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(afterBanner(run.out), recording);
    EXPECT_EQ(run.err, "KESTOL: the stop command to MPU401 keeps failing (MPUFF01: Command "
                       "timeout): the recording ends without the card's end mark\n");
    EXPECT_EQ(readFile(recorder.dir.file("take")), "14903c40");
}

struct NameCase {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // after the banner
    const char* created; // the file that must exist afterwards, or ""
    bool deviceOpened;
    int exitCode = 0; // 1: the track file cannot be created; 2: the name is refused
};

class KestolNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(KestolNames, Letter) {
    const NameCase& c = GetParam();
    Recorder recorder;
    RunResult run = recorder.run(c.args, "100 key esc\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(afterBanner(run.out), c.output);
    EXPECT_EQ(run.err.rfind("KESTOL: cannot create ", 0) == 0, c.exitCode == 1) << run.err;
    // A refused name is named in one line.
    EXPECT_EQ(lines(run.err).size() == 1 && run.err.rfind("KESTOL: ", 0) == 0 &&
                  run.err.find("\"" + c.args[0] + "\"") != std::string::npos,
              c.exitCode == 2)
        << run.err;
    EXPECT_EQ(recorder.exists("trace"), c.deviceOpened);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(recorder.dir.path())) {
        std::string file = entry.path().filename().string();
        if (file != "script" && file != "trace") {
            EXPECT_EQ(file, c.created);
            ++files;
        }
    }
    EXPECT_EQ(files, *c.created == '\0' ? 0u : 1u);
}

const std::string usage = "Usage: KESTOL [filename]\n";

const std::vector<NameCase> nameCases = {
    {"digit", {"1abc"}, usage, "", false, 2},
    {"backslash", {"\\x"}, usage, "", false, 2},
    {"dot", {".x"}, usage, "", false, 2},
    {"dash", {"-x"}, usage, "", false, 2},
    {"slash", {"/x"}, usage, "", false, 2},
    {"letter_above_7f", {"\xc3\xa9x"}, usage, "", false, 2},
    {"missing_folder", {"nodir/x"}, "Couldn't open file nodir/x", "", false, 1},
    {"drive_letter", {"C:take"}, recording, "C:take", true},
    {"later_ignored", {"take", "1abc", "/x"}, recording, "take", true},
};

INSTANTIATE_TEST_SUITE_P(, KestolNames, ::testing::ValuesIn(nameCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A device that cannot be opened leaves an earlier take as it was: the file is
// emptied only once the recording can begin.
TEST(Kestol, FailedOpenKeepsAnEarlierTake) {
    Recorder recorder;
    writeFile(recorder.dir.file("take"), "14903c4014fc");
    RunResult run = recorder.run({"take"}, "100 key esc\n", " fail=open:2");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(afterBanner(run.out), "MPUFF04: Device not open\n");
    EXPECT_EQ(readFile(recorder.dir.file("take")), "14903c4014fc");
}

// Nor does it leave a file of its own behind: the file it made goes again.
TEST(Kestol, FailedOpenLeavesNoFile) {
    Recorder recorder;
    RunResult run = recorder.run({"take"}, "100 key esc\n", " fail=open:2");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(afterBanner(run.out), "MPUFF04: Device not open\n");
    EXPECT_FALSE(recorder.exists("take"));
}

TEST(Kestol, FailedWriteStopsRecording) {
    Recorder recorder;
    std::filesystem::create_symlink("/dev/full", recorder.dir.file("full"));
    RunResult run = recorder.run({"full"}, "100 midi 90 3c 40\n"
                                           "200 midi 80 3c 40\n"
                                           "3000 key esc\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(afterBanner(run.out), recording + "Couldn't write file full\n");
    // The stop goes out at once, before any key, and the close follows.
    std::vector<std::string> commands = tracedCalls(recorder.trace(), "ioctl 80 ");
    ASSERT_EQ(commands.size(), 3u) << recorder.trace();
    EXPECT_EQ(commands[1].rfind("ioctl 80 11 ", 0), 0u);
    EXPECT_EQ(commands[2].rfind("ioctl 80 ff ", 0), 0u);
    EXPECT_EQ(deliveredHex(recorder.trace()), "14903c40");
}

TEST(Kestol, NeverStartedEndsAtStop) {
    Recorder recorder;
    RunResult run = recorder.run({"take"}, "100 midi 90 3c 40\n3000 key esc\n", " fail=22:ff01");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(afterBanner(run.out), recording);
    EXPECT_EQ(readFile(recorder.dir.file("take")), "");
    EXPECT_EQ(tracedCalls(recorder.trace(), "ioctl 80 11 ").size(), 1u);
}

// Reads that fail for good (a MIDI port gone) can never bring the end mark:
// after the stop they are tried on for a while, then the recording ends with
// what was written and one line that says so.
TEST(Kestol, FailingReadsEndAtStop) {
    Recorder recorder;
    RunResult run = recorder.run({"take"}, "0 key esc\n", " fail=read:ff07");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(afterBanner(run.out), recording);
    EXPECT_EQ(run.err, "KESTOL: reads from MPU401 keep failing (MPUFF07: General failure): the "
                       "recording ends without the card's end mark\n");
    EXPECT_GE(tracedCalls(recorder.trace(), "ioctl 80 11 ").size(), 1u);
    EXPECT_GT(tracedCalls(recorder.trace(), "read ").size(), 1u);
}

// Reads that fail now and then after the stop are tried again: the card's end
// mark still arrives and ends the recording soundly.
TEST(Kestol, ReadFailingAfterStopIsRetried) {
    Recorder recorder;
    RunResult run =
        recorder.run({"take"}, "100 midi 90 3c 40\n200 key esc\n", " fail=read#3:ff07,read#4:ff07");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(recorder.dir.file("take")), "14903c4014fc");
}

// A burst far larger than the card's buffer arrives between two reads: the
// messages that do not fit are refused whole, the driver says how many, and
// the take is still a track that the player plays from its first note, in order.
TEST(Kestol, BurstLosesWholeMessages) {
    Recorder recorder;
    const int burst = 100000;
    std::ostringstream script;
    for (int i = 0; i < burst; ++i) {
        script << "100 midi 9" << std::hex << i % 2 << " " << std::setw(2) << std::setfill('0')
               << i % 128 << " 40\n"
               << std::dec;
    }
    script << "200 key esc\n";
    RunResult run = recorder.run({"take"}, script.str());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    std::smatch lost;
    std::string err = run.err;
    ASSERT_TRUE(std::regex_match(err, lost,
                                 std::regex("MPU401: the card's buffer toward the program was "
                                            "full: ([0-9]+) incoming MIDI messages lost \\(the "
                                            "program read too slowly\\)\n")))
        << err;
    int refused = std::stoi(lost[1]);

    RunResult play =
        runProgram(programPath("torvane"), {"take"},
                   {{"MPU401", "clock=virtual in=none out=log:" + recorder.dir.file("log")}}, "",
                   std::chrono::seconds(60), recorder.dir.path().string());
    ASSERT_FALSE(play.timedOut);
    EXPECT_EQ(play.exitCode, 0) << play.err;
    int played = 0;
    for (const std::string& line : lines(readFile(recorder.dir.file("log")))) {
        std::vector<std::string> parts = words(line);
        if (parts.size() == 4 && parts[1][0] == '9') {
            char expected[8];
            std::snprintf(expected, sizeof expected, "9%d %02x", played % 2, played % 128);
            ASSERT_EQ(parts[1] + " " + parts[2], expected) << "note " << played;
            ++played;
        }
    }
    EXPECT_GT(played, 1000);
    EXPECT_EQ(played + refused, burst);
}

} // namespace
