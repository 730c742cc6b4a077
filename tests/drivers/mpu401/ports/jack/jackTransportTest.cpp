// The JACK transport as the card's master, without a server, row by row: a
// transport that starts, stops, is located and changes tempo goes in, cycle
// by cycle, as jack_transport_query would give it; the messages for the card
// come out, each at its frame counted from the first cycle's first frame.
// And the view of a jack_position_t, with and without a timebase master.
#include "jackTransport.h"
#include "jackCycle.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace mpu401::jackport;

// 48 kHz, cycles of 600 frames; at 120 beats a minute a clock every 1,000
// frames.
constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t cycleFrames = 600;

enum class Do { cycles, skip, away, start, stop, locate, master, tempo, own };

struct Step {
    Do what;
    double value = 0; // cycles: how many; locate: the frame; master, tempo, own: beats a minute
};

Step cycles(int count) {
    return {Do::cycles, double(count)};
}
// The server skips `frames` of our cycles (the program did not run); the
// transport goes on.
Step skip(double frames) {
    return {Do::skip, frames};
}
// The program is stopped (Ctrl-Z) for `frames`, its client out of the graph,
// and comes back (fg); the transport goes on.
Step away(double frames) {
    return {Do::away, frames};
}
Step start() {
    return {Do::start};
}
Step stop() {
    return {Do::stop};
}
// The transport moved to `frame` (by a master: its beats there at its tempo).
Step locate(double frame) {
    return {Do::locate, frame};
}
// A timebase master comes, at that tempo.
Step master(double bpm) {
    return {Do::master, bpm};
}
// The master's tempo changes; its beats go on from where they stand.
Step tempo(double bpm) {
    return {Do::tempo, bpm};
}
// The card's own tempo changes.
Step own(double bpm) {
    return {Do::own, bpm};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> out; // "FRAME BYTES"
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

std::string line(std::int64_t frame, const TransportMessage& message) {
    std::string text = std::to_string(frame);
    for (std::size_t i = 0; i < message.size; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", message.bytes[i]);
        text += hex;
    }
    return text;
}

// The transport as a server keeps it, and the card's master following it.
std::vector<std::string> run(const std::vector<Step>& steps) {
    TransportFollow follow;
    bool rolling = false;
    std::uint32_t frame = 0;
    std::optional<double> beats; // a master's
    double masterTempo = 0;
    double ownTempo = 120;
    std::int64_t first = 0; // the cycle's first frame, from the first cycle's
    std::vector<std::string> out;
    auto pass = [&](std::uint32_t frames) {
        first += frames;
        if (rolling) {
            frame += frames;
            if (beats) {
                *beats += frames * masterTempo / 60 / rate;
            }
        }
    };
    for (const Step& step : steps) {
        switch (step.what) {
        case Do::cycles:
            for (int i = 0; i < int(step.value); ++i) {
                TransportView view{rolling, frame, rate, beats, masterTempo};
                TransportMessages messages;
                followTransport(follow, view, static_cast<std::uint32_t>(first), cycleFrames,
                                ownTempo, messages);
                for (std::size_t m = 0; m < messages.count; ++m) {
                    out.push_back(line(first + messages.items[m].offset, messages.items[m]));
                }
                pass(cycleFrames);
            }
            break;
        case Do::skip:
            pass(static_cast<std::uint32_t>(step.value));
            break;
        case Do::away:
            pass(static_cast<std::uint32_t>(step.value));
            follow.afresh = true;
            break;
        case Do::start:
        case Do::stop:
            rolling = step.what == Do::start;
            break;
        case Do::locate:
            frame = static_cast<std::uint32_t>(step.value);
            if (beats) {
                beats = step.value * masterTempo / 60 / rate;
            }
            break;
        case Do::master:
            masterTempo = step.value;
            beats = frame * masterTempo / 60 / rate;
            break;
        case Do::tempo:
            masterTempo = step.value;
            break;
        case Do::own:
            ownTempo = step.value;
            break;
        }
    }
    return out;
}

class Follow : public ::testing::TestWithParam<Case> {};

TEST_P(Follow, Row) {
    EXPECT_EQ(run(GetParam().steps), GetParam().out);
}

// Where the transport stands when the following begins (at the program's
// start of the card) is said at once, as a song position; a start from the
// song's start is 0xFA, its first clock at once, the rest every 1,000 frames
// at the card's own 120 beats a minute.
const Case fromTheTop{"from_top",
                      {cycles(1), start(), cycles(4)},
                      {"0 f2 00 00", "600 fa", "600 f8", "1600 f8", "2600 f8"}};

// A stop is 0xFC at the first frame of the first cycle that stands; rolling
// on from where it stopped is 0xFB alone, and the clocks go on where they
// left off.
const Case stopAndContinue{"stop_continue",
                           {start(), cycles(3), stop(), cycles(2), start(), cycles(3)},
                           {"0 fa", "0 f8", "1000 f8", "1800 fc", "3000 fb", "3200 f8", "4200 f8"}};

// Located while it stands: the song position at or after the place (beat
// 2.5 is sixteenth 10; 61,000 frames lie past it, so sixteenth 11 at 66,000
// frames), said at once and again before the continue, since a start of
// play by the program forgets it; the first clock when the transport
// reaches the position.
const Case locatedWhileStopped{"located_stopped",
                               {cycles(1), locate(60000), cycles(1), start(), cycles(1), stop(),
                                locate(61000), cycles(1), start(), cycles(10)},
                               {"0 f2 00 00", "600 f2 0a 00", "1200 f2 0a 00", "1200 fb", "1200 f8",
                                "1800 fc", "1800 f2 0b 00", "2400 f2 0b 00", "2400 fb", "7400 f8"}};

// Located while it rolls: a stop, the song position, a continue, then the
// clocks from there; back to the song's start, a start.
const Case locatedWhileRolling{"located_rolling",
                               {start(), cycles(2), locate(48000), cycles(2), locate(0), cycles(1)},
                               {"0 fa", "0 f8", "1000 f8", "1200 fc", "1200 f2 08 00", "1200 fb",
                                "1200 f8", "2200 f8", "2400 fc", "2400 fa", "2400 f8"}};

// Cycles the server skipped are no relocation: their clocks come at the
// first frame of the next cycle, and the rest on their frames. Skipped for
// longer than a quarter second they are one: the card goes on from where the
// transport stands (frame 12,601 lies past sixteenth 2: sixteenth 3, at
// 18,000), nothing of the gap played at once.
const Case skipped{"skipped",
                   {start(), cycles(1), skip(2400), cycles(2)},
                   {"0 fa", "0 f8", "3000 f8", "3000 f8", "3000 f8", "4000 f8"}};
const Case skippedLong{"skipped_long",
                       {start(), cycles(1), skip(12001), cycles(10)},
                       {"0 fa", "0 f8", "12601 fc", "12601 f2 03 00", "12601 fb", "18000 f8"}};

// Back from a stop of the program the card goes on where the transport
// stands, as located there, nothing of the pause played late: a stop, the
// song position (frame 3,000 is half a sixteenth in: sixteenth 1), a
// continue, the first clock at the position's frame.
const Case backFromStop{"back_from_stop",
                        {start(), cycles(1), away(2400), cycles(6)},
                        {"0 fa", "0 f8", "3000 fc", "3000 f2 01 00", "3000 fb", "6000 f8"}};

// A timebase master's tempo: at 150 a clock every 800 frames, at 100 every
// 1,200 from where the tempo changed.
const Case mastersTempo{"masters_tempo",
                        {master(150), start(), cycles(3), tempo(100), cycles(4)},
                        {"0 fa", "0 f8", "800 f8", "1600 f8", "2700 f8", "3900 f8"}};

// Without a master, the card's own tempo: at 60 a clock every 2,000 frames
// from where it changed.
const Case ownTempo{"own_tempo",
                    {start(), cycles(2), own(60), cycles(7)},
                    {"0 fa", "0 f8", "1000 f8", "2800 f8", "4800 f8"}};

// A master that comes less than a clock off where the transport stood is
// followed on from there; one whose beats jump further (a master that came,
// or one that counts its beats afresh at a change of tempo) was located.
const Case masterNear{"master_near",
                      {start(), cycles(2), master(150), cycles(2)},
                      {"0 fa", "0 f8", "1000 f8", "1600 f8"}};
const Case masterJump{
    "master_jump",
    {start(), cycles(2), master(300), cycles(3)},
    {"0 fa", "0 f8", "1000 f8", "1200 fc", "1200 f2 01 00", "1200 fb", "2400 f8", "2800 f8"}};

// The song position has fourteen bits: further on, the last; the clocks
// still come on the transport's own beats.
const Case farOut{"far_out",
                  {locate(24000.0 * 20000 + 12000), cycles(1), start(), cycles(1)},
                  {"0 f2 7f 7f", "600 f2 7f 7f", "600 fb", "600 f8"}};

INSTANTIATE_TEST_SUITE_P(Jack, Follow,
                         ::testing::Values(fromTheTop, stopAndContinue, locatedWhileStopped,
                                           locatedWhileRolling, mastersTempo, ownTempo, masterNear,
                                           masterJump, skipped, skippedLong, backFromStop, farOut),
                         caseName);

// A timebase master's bar, beat and tick as beats from the song's start
// (bar 3, beat 2, half a beat in, 4/4: 9.5), at the cycle's first frame
// when they are of a frame before it; without one, no beats.
TEST(TransportView, BarsBeatsTicks) {
    jack_position_t position{};
    position.frame = 12345;
    position.frame_rate = rate;
    position.valid = JackPositionBBT;
    position.bar = 3;
    position.beat = 2;
    position.tick = 960;
    position.ticks_per_beat = 1920;
    position.beats_per_bar = 4;
    position.beats_per_minute = 120;
    TransportView view = transportView(JackTransportRolling, position);
    EXPECT_TRUE(view.rolling);
    EXPECT_EQ(view.frame, 12345u);
    ASSERT_TRUE(view.beats.has_value());
    EXPECT_DOUBLE_EQ(*view.beats, 9.5);
    EXPECT_DOUBLE_EQ(view.beatsPerMinute, 120);

    position.valid = static_cast<jack_position_bits_t>(JackPositionBBT | JackBBTFrameOffset);
    position.bbt_offset = 2400; // a tenth of a beat at 120
    EXPECT_DOUBLE_EQ(*transportView(JackTransportRolling, position).beats, 9.6);

    position.valid = static_cast<jack_position_bits_t>(0);
    view = transportView(JackTransportStarting, position);
    EXPECT_FALSE(view.rolling);
    EXPECT_FALSE(view.beats.has_value());
    // A master that gives no tempo is none.
    position.valid = JackPositionBBT;
    position.beats_per_minute = 0;
    EXPECT_FALSE(transportView(JackTransportRolling, position).beats.has_value());
}

// In the process cycle: the messages reach the driver's ring at the times of
// their frames, with a wake; after a start by the card's program the
// following begins afresh, where the transport stands (sixteenth 1, whose
// clock is beyond the cycle); a cycle without the transport followed starts
// it afresh too.
TEST(TransportCycle, RingTimesAndWake) {
    JackClient jack;
    ASSERT_TRUE(jack.transportRing.create(1 << 12));
    jack.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    jack.ownTempo = 120;
    Cycle cycle;
    cycle.frames = 1200;
    cycle.startUsecs = 1'000'000;
    cycle.periodUsecs = 25'000;
    auto taken = [&] {
        std::vector<std::string> got;
        RingHeader header{};
        while (jack.transportRing.head(header)) {
            std::vector<std::uint8_t> bytes(header.size);
            jack.transportRing.take(header, bytes.data());
            got.push_back(std::to_string(header.time) + " " + std::to_string(bytes[0]));
        }
        return got;
    };
    TransportView view{true, 0, rate, std::nullopt, 0};
    runCycle(jack, cycle, nullptr, nullptr, &view);
    EXPECT_EQ(taken(), (std::vector<std::string>{"1000000 250", "1000000 248", "1020833 248"}));
    std::uint64_t wakes = 0;
    EXPECT_EQ(::read(jack.wakeFd, &wakes, sizeof wakes), ssize_t(sizeof wakes));

    jack.cardStarts = 1;
    cycle.startUsecs += cycle.periodUsecs;
    view.frame = cycle.frames;
    runCycle(jack, cycle, nullptr, nullptr, &view);
    EXPECT_EQ(taken(), (std::vector<std::string>{"1025000 242", "1025000 251"}));

    EXPECT_TRUE(jack.follow.known);
    runCycle(jack, cycle, nullptr, nullptr, nullptr);
    EXPECT_FALSE(jack.follow.known);
}

} // namespace
