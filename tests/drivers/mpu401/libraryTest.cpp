// The driver reached through the device library and the services, as the
// programs reach it: host loops like the player's and the recorder's on the
// virtual clock, checked against what left MIDI OUT.
#include "conio.h"
#include "mpu.h"
#include "runProgram.h"
#include "smf/smf.h"
#include "trackdata/trackDataReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A guard far above any run's number of reads: a stuck loop fails instead of hanging.
constexpr int maxReads = 200000;

// Each test plays into a log and into a Standard MIDI File, read back.
class ThroughLibrary : public ::testing::TestWithParam<std::string> {
  protected:
    void TearDown() override { unsetenv("MPU401"); }
    void settings(const std::string& text) { setenv("MPU401", text.c_str(), 1); }

    /// The out setting for what this test plays.
    std::string playedOut() const { return "out=" + GetParam() + ":" + playedPath; }
    /// What was played, as log lines: milliseconds since the open and the bytes.
    std::vector<std::string> played() const;

    TempDir dir;
    std::string playedPath = dir.file("played");
};

std::vector<std::string> ThroughLibrary::played() const {
    if (GetParam() == "log") {
        return lines(readFile(playedPath));
    }
    smf::SmfFile file;
    std::string error;
    EXPECT_TRUE(smf::readSmfFile(playedPath, file, error)) << error;
    smf::SmfClock clock = smf::makeClock(file);
    std::vector<std::string> messages;
    for (const smf::SmfTrack& track : file.tracks) {
        for (const smf::SmfEvent& event : track.events) {
            if (!smf::isChannelEvent(event)) {
                continue;
            }
            char text[32];
            std::snprintf(text, sizeof text, "%.3Lf", smf::secondsAt(clock, event.tick) * 1000);
            std::string line = text;
            for (std::uint8_t byte : event.bytes) {
                std::snprintf(text, sizeof text, " %02x", byte);
                line += text;
            }
            messages.push_back(line);
        }
    }
    return messages;
}

// Plays the events as the player does: each request of the card is answered
// with the next event; the card's all-end ends the loop.
void play(MpuHandle* device, const std::vector<Bytes>& events) {
    std::uint8_t tracks = 0x01;
    ASSERT_EQ(mpuCommandData(device, 0xEC, &tracks, 0x01), 0);
    ASSERT_EQ(mpuCommand(device, 0xB8), 0);
    ASSERT_EQ(mpuCommand(device, 0x0A), 0);
    std::size_t next = 0;
    bool ended = false;
    for (int reads = 0; reads < maxReads && !ended; ++reads) {
        std::uint8_t block[20] = {};
        std::int16_t count = mpuRead(device, block, 20);
        ASSERT_GE(count, 0);
        for (std::int16_t i = 0; i < count; ++i) {
            if (block[i] == 0xFC) {
                ended = true;
            } else if (block[i] >= 0xF0) {
                ASSERT_LT(next, events.size()) << "the card asked beyond the end";
                const Bytes& event = events[next++];
                ASSERT_EQ(mpuWrite(device, event.data(), static_cast<std::int16_t>(event.size())),
                          static_cast<std::int16_t>(event.size()));
            }
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(mpuCommand(device, 0x05), 0);
    EXPECT_EQ(mpuCommand(device, 0xB9), 0);
}

// Records as the recorder does until the card's end mark; ESC stops recording.
void record(Bytes& recorded) {
    MpuHandle* device = mpuOpen("MPU401", 0);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(mpuCommand(device, 0x22), 0);
    bool ended = false;
    for (int reads = 0; reads < maxReads && !ended; ++reads) {
        std::uint8_t block[20] = {};
        std::int16_t count = mpuRead(device, block, 20);
        ASSERT_GE(count, 0);
        for (std::int16_t i = 0; i < count && !ended; ++i) {
            recorded.push_back(block[i]);
            ended = block[i] == 0xFC;
        }
        if (kbhit() && getch() == 27) {
            ASSERT_EQ(mpuCommand(device, 0x11), 0);
        }
    }
    mpuClose(device);
    ASSERT_TRUE(ended);
}

// The events of a recording, as the player's reader cuts them.
std::vector<Bytes> eventsOf(const Bytes& recorded) {
    std::string text;
    char pair[3];
    for (std::uint8_t byte : recorded) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    std::vector<Bytes> events;
    std::FILE* stream = fmemopen(text.data(), text.size(), "r");
    trackdata::TrackDataReader reader(stream);
    std::uint8_t event[4];
    while (std::uint16_t length = reader.read(event)) {
        events.emplace_back(event, event + length);
    }
    std::fclose(stream);
    return events;
}

TEST_P(ThroughLibrary, NotesInTime) {
    settings("clock=virtual in=none " + playedOut());
    MpuHandle* device = mpuOpen("MPU401", 0);
    ASSERT_NE(device, nullptr);
    play(device,
         {{0x00, 0x90, 0x3C, 0x40}, {0x10, 0x90, 0x3E, 0x40}, {0x10, 0x40, 0x40}, {0x00, 0xFC}});
    mpuClose(device);
    std::vector<std::string> logged = played();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[0], "0.000 90 3c 40");
    EXPECT_EQ(logged[1], "80.000 90 3e 40");
    EXPECT_EQ(logged[2], "160.000 90 40 40");
    // The stop turns off the three notes left on, each once.
    std::vector<std::string> offs(logged.begin() + 3, logged.end());
    std::sort(offs.begin(), offs.end());
    EXPECT_EQ(offs, (std::vector<std::string>{"160.000 80 3c 40", "160.000 80 3e 40",
                                              "160.000 80 40 40"}));
}

// A performance recorded through the library and played back gives the same
// messages at the same times: the recording's MIDI thru and the playback
// both count from the start command, sent at time 0.
TEST_P(ThroughLibrary, PlaysBack) {
    std::string script = dir.file("performance.txt");
    writeFile(script, "100 midi 90 3c 40\n"
                      "150 midi 3e 50          # running status\n"
                      "300 midi 80 3c 40 80 3e 40\n"
                      "400 midi b0 07 64\n"
                      "405 midi f8             # clock: not recorded\n"
                      "2000 midi e0 00 50      # after a long pause, over a measure end\n"
                      "2600 midi c0 05\n"
                      "2700 midi d0 40\n"
                      "3000 midi 90 40 40\n"
                      "3200 midi 90 40 00\n"
                      "5000.5 midi a0 40 10\n"
                      "5100 key esc\n");
    std::string recordLog = dir.file("record.log");
    settings("clock=virtual in=none out=log:" + recordLog + " script=" + script);
    Bytes recorded;
    ASSERT_NO_FATAL_FAILURE(record(recorded));
    std::string thruLog = readFile(recordLog);
    // The virtual clock repeats a run exactly; the second open of the process
    // adds its log to the first's.
    Bytes again;
    ASSERT_NO_FATAL_FAILURE(record(again));
    EXPECT_EQ(again, recorded);
    EXPECT_EQ(readFile(recordLog), thruLog + thruLog);
    // The overflow and the measure ends are in the recorded bytes.
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), 0xF8), recorded.end());
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), 0xF9), recorded.end());

    settings("clock=virtual in=none " + playedOut());
    MpuHandle* device = mpuOpen("MPU401", 0);
    ASSERT_NE(device, nullptr);
    play(device, eventsOf(recorded));
    mpuClose(device);

    std::vector<std::string> expected = {
        "100.000 90 3c 40",  "150.000 90 3e 50",  "300.000 80 3c 40",  "300.000 80 3e 40",
        "400.000 b0 07 64",  "2000.000 e0 00 50", "2600.000 c0 05",    "2700.000 d0 40",
        "3000.000 90 40 40", "3200.000 90 40 00", "5000.000 a0 40 10",
    };
    EXPECT_EQ(played(), expected);
    // What MIDI thru sent while recording: the same, at the arrival times.
    std::vector<std::string> thru = lines(thruLog);
    ASSERT_EQ(thru.size(), expected.size());
    EXPECT_EQ(thru.back(), "5000.500 a0 40 10");
    thru.back() = "5000.000 a0 40 10";
    EXPECT_EQ(thru, expected);
}

INSTANTIATE_TEST_SUITE_P(, ThroughLibrary, ::testing::Values("log", "smf"),
                         [](const auto& param) { return param.param; });

} // namespace
