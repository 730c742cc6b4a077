// TORVANE with the card's settings at reset, end to end on the virtual clock:
// a clock master for a drum machine (realtime=on), and a player that follows
// a master's clock at MIDI IN (sync=midi).
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A note held for 60 ticks: 300 ms at tempo 100 and timebase 120.
const std::string track = "00903c403c803c4000fc";

std::vector<std::string> play(const std::string& settings, const std::string& script = "") {
    TempDir dir;
    writeFile(dir.file("track"), track);
    std::string all = "clock=virtual in=none out=log:" + dir.file("log") + " " + settings;
    if (!script.empty()) {
        writeFile(dir.file("script"), script);
        all += " script=" + dir.file("script");
    }
    RunResult run = runProgram(programPath("torvane"), {"track"}, {{"MPU401", all}}, "",
                               std::chrono::seconds(60), dir.path().string());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return lines(readFile(dir.file("log")));
}

// Start, a clock every 25 ms (24 a beat), and the stop at the end.
TEST(TorvaneSettings, ClockMaster) {
    std::vector<std::string> expected = {"0.000 fa", "0.000 f8", "0.000 90 3c 40"};
    for (int clock = 1; clock <= 12; ++clock) {
        expected.push_back(std::to_string(clock * 25) + ".000 f8");
    }
    expected.insert(expected.end(), {"300.000 80 3c 40", "300.000 fc"});
    EXPECT_EQ(play("realtime=on"), expected);
    EXPECT_EQ(play(""), (std::vector<std::string>{"0.000 90 3c 40", "300.000 80 3c 40"}));
}

// The master's clocks come every 20 ms (125 beats a minute) from 100 ms on:
// the note starts at the first clock and lasts 12 clocks; a master that
// stops holds play.
TEST(TorvaneSettings, FollowsMasterClock) {
    std::string clocks;
    for (int at = 100; at <= 600; at += 20) {
        clocks += std::to_string(at) + " midi f8\n";
    }
    EXPECT_EQ(play("sync=midi", clocks),
              (std::vector<std::string>{"100.000 90 3c 40", "340.000 80 3c 40"}));
    // Stopped after 5 clocks and continued 1 s later.
    std::string paused = "100 midi f8\n120 midi f8\n140 midi f8\n160 midi f8\n180 midi f8\n"
                         "190 midi fc\n1190 midi fb\n";
    for (int at = 1200; at <= 1600; at += 20) {
        paused += std::to_string(at) + " midi f8\n";
    }
    EXPECT_EQ(play("sync=midi", paused),
              (std::vector<std::string>{"100.000 90 3c 40", "190.000 80 3c 40"}));
}

} // namespace
