// TORVANE with the card's settings at reset, end to end on the virtual clock:
// a clock master for a drum machine (realtime=on), and a player that follows
// a master's clock at MIDI IN (sync=midi), from where the master's song
// position says.
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A note held for 60 ticks: 300 ms at tempo 100 and timebase 120.
const std::string track = "00903c403c803c4000fc";

std::vector<std::string> play(const std::string& settings, const std::string& script = "",
                              const std::string& trackText = track) {
    TempDir dir;
    writeFile(dir.file("track"), trackText);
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

// Twenty bars of a beat-long note each (key 0x30 + bar) on channel 1, its
// program set at the start and again at bar 10 with its volume, channel 2's
// at bar 5; the master sends the song position of bar 17 (256 sixteenths),
// continues, and clocks every 20 ms. The first note heard is bar 17's, at
// the first clock, and the channels' programs and volume go before it.
TEST(TorvaneSettings, FollowsSongPosition) {
    auto hex = [](int byte) {
        const char* digits = "0123456789abcdef";
        return std::string{digits[byte >> 4], digits[byte & 15]};
    };
    std::string song = "00c001";
    for (int bar = 1; bar <= 20; ++bar) {
        std::string timing = bar == 1 ? "00" : "78"; // after 0xF8, 360 ticks from the last note-off
        if (bar == 5) {
            song += timing + "c121";
            timing = "00";
        }
        if (bar == 10) {
            song += timing + "c007" + "00b00750";
            timing = "00";
        }
        std::string key = hex(0x30 + bar);
        song += timing + "90" + key + "40" + "7880" + key + "40" + "f8";
    }
    song += "00fc";
    std::string script = "10 midi f2 00 02\n20 midi fb\n";
    for (int at = 30; at <= 2010; at += 20) {
        script += std::to_string(at) + " midi f8\n";
    }
    // The run ends once the master's next clock is overdue (half a tick after
    // its predicted time, 2032 ms), with the stop's note-off.
    EXPECT_EQ(play("sync=midi", script, song),
              (std::vector<std::string>{"20.000 c0 07", "20.000 b0 07 50", "20.000 c1 21",
                                        "30.000 90 41 40", "510.000 80 41 40", "1950.000 90 42 40",
                                        "2032.000 80 42 40"}));
}

} // namespace
