// A performance recorded by KESTOL and played back by TORVANE: the same channel
// messages come out of MIDI OUT in the same order, each within one tick of its
// original time, counted from the first message.
#include "runProgram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

constexpr double tickMs = 5.0; // the card's tick at its default tempo and timebase

struct TimedMessage {
    double ms;
    std::vector<int> bytes; // status and data, running status expanded
};

// A generated performance over all sixteen channels: notes, controllers,
// program changes, channel and poly aftertouch and pitch bend, at times that
// fall between ticks, with now and then a pause long enough to overflow.
std::vector<TimedMessage> performance(int count) {
    std::mt19937 random(401);
    std::vector<TimedMessage> out;
    double ms = 50.0;
    for (int i = 0; i < count; ++i) {
        int channel = i % 16;
        int kind = static_cast<int>(random() % 7);
        auto data = [&random] { return static_cast<int>(random() % 128); };
        std::vector<int> bytes;
        switch (kind) {
        case 0:
            bytes = {0x90 | channel, data(), 1 + data() % 127};
            break;
        case 1:
            bytes = {0x80 | channel, data(), data()};
            break;
        case 2:
            bytes = {0xB0 | channel, data() % 120, data()};
            break;
        case 3:
            bytes = {0xC0 | channel, data()};
            break;
        case 4:
            bytes = {0xD0 | channel, data()};
            break;
        case 5:
            bytes = {0xA0 | channel, data(), data()};
            break;
        default:
            bytes = {0xE0 | channel, data(), data()};
            break;
        }
        out.push_back({ms, bytes});
        // Mostly a few ticks apart, sometimes at once, sometimes a long pause.
        int gap = static_cast<int>(random() % 100);
        // Whole tenths of a millisecond, as the script gives them.
        ms += gap < 10 ? 0.0 : gap < 97 ? 1.3 * gap : 1300.0 + 7.0 * gap;
        ms = static_cast<double>(static_cast<long>(ms * 10.0 + 0.5)) / 10.0;
    }
    return out;
}

std::string scriptOf(const std::vector<TimedMessage>& messages) {
    std::ostringstream script;
    script << std::fixed << std::setprecision(1);
    for (const TimedMessage& m : messages) {
        script << m.ms << " midi";
        for (int byte : m.bytes) {
            script << ' ' << std::hex << std::setw(2) << std::setfill('0') << byte << std::dec;
        }
        script << '\n';
    }
    script << messages.back().ms + 100.0 << " key esc\n";
    return script.str();
}

// The messages of a MIDI OUT log, with running status expanded.
std::vector<TimedMessage> logged(const std::string& log) {
    std::vector<TimedMessage> out;
    int status = 0;
    for (const std::string& line : lines(log)) {
        std::istringstream in(line);
        TimedMessage m{};
        in >> m.ms;
        for (std::string hex; in >> hex;) {
            m.bytes.push_back(std::stoi(hex, nullptr, 16));
        }
        if (m.bytes.empty()) {
            continue;
        }
        if (m.bytes[0] < 0x80) {
            m.bytes.insert(m.bytes.begin(), status);
        }
        status = m.bytes[0];
        out.push_back(m);
    }
    return out;
}

TEST(RoundTrip, PlaysBackWithinOneTick) {
    if (!std::filesystem::exists(programPath("torvane"))) {
        GTEST_SKIP() << "the player is not built";
    }
    TempDir dir;

    std::vector<TimedMessage> played = performance(1200);
    writeFile(dir.file("script"), scriptOf(played));
    RunResult record =
        runProgram(programPath("kestol"), {"take"},
                   {{"MPU401", "clock=virtual in=none out=none script=" + dir.file("script")}}, "",
                   std::chrono::seconds(120), dir.path().string());
    RunResult play = runProgram(programPath("torvane"), {"take"},
                                {{"MPU401", "clock=virtual in=none out=log:" + dir.file("log")}},
                                "", std::chrono::seconds(120), dir.path().string());

    ASSERT_FALSE(record.timedOut);
    ASSERT_EQ(record.exitCode, 0) << record.out << record.err;
    ASSERT_FALSE(play.timedOut);
    ASSERT_EQ(play.exitCode, 0) << play.out << play.err;

    // The close at the end silences the notes still sounding and lets up the
    // pedals left pressed; those note-offs and pedal releases follow the
    // performance.
    std::vector<TimedMessage> back = logged(readFile(dir.file("log")));
    ASSERT_GE(back.size(), played.size());
    for (std::size_t i = played.size(); i < back.size(); ++i) {
        int kind = back[i].bytes[0] & 0xF0;
        bool size3 = back[i].bytes.size() == 3;
        bool pedalUp = kind == 0xB0 && size3 && back[i].bytes[2] == 0 &&
                       (back[i].bytes[1] == 64 || back[i].bytes[1] == 66 || back[i].bytes[1] == 67);
        EXPECT_TRUE(kind == 0x80 || (kind == 0x90 && size3 && back[i].bytes[2] == 0) || pedalUp)
            << "message " << i;
    }
    for (std::size_t i = 0; i < played.size(); ++i) {
        ASSERT_EQ(back[i].bytes, played[i].bytes) << "message " << i;
        double original = played[i].ms - played[0].ms;
        double again = back[i].ms - back[0].ms;
        ASSERT_NEAR(again, original, tickMs) << "message " << i;
    }
}

} // namespace
