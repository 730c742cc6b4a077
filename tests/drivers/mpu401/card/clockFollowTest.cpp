// Play following a master's MIDI clock (sync=midi) while handed ahead of its
// time, as the ports take it: a master that keeps time, speeds up, slows down,
// jumps to another tempo, stops mid-beat and continues, or pauses its clocks.
// Every message of the track leaves exactly once, in order, each within one
// clock of its time on the master's clocks; nothing goes past a clock that
// has not come.
#include "card.h"
#include "cardHost.h"
#include "mpu401/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using card_host::Bytes;
using card_host::Host;
using card_host::MidiOut;
using card_host::Sent;
using machine::Time;
using mpu401::Card;
using mpu401::CardSettings;

constexpr int ticksPerClock = 5; // timebase 120
constexpr int events = 200;

Time ms(double count) {
    return Time(static_cast<std::int64_t>(count * 1e6));
}

double msOf(Time t) {
    return double(t.count()) / 1e6;
}

// What the master sends to MIDI IN: clocks, stops and continues, in order.
struct Master {
    std::vector<std::pair<double, std::uint8_t>> bytes; // ms, byte
    double at = 20;                                     // the next clock's time

    // `count` clocks, the interval going from `from` to `to` ms in even steps.
    Master& clocks(int count, double from, double to) {
        for (int i = 0; i < count; ++i) {
            bytes.emplace_back(at, MIDI_CLOCK);
            at += count > 1 ? from + (to - from) * i / (count - 1) : from;
        }
        return *this;
    }
    Master& clocks(int count, double interval) { return clocks(count, interval, interval); }
    // A real-time message `after` ms after the last clock; the next clock comes
    // `resume` ms after it.
    Master& then(double after, std::uint8_t byte, double resume) {
        double last = lastClock();
        bytes.emplace_back(last + after, byte);
        at = last + after + resume;
        return *this;
    }
    // One clock `by` ms off its time, the next on it again.
    Master& off(double by, double interval) {
        bytes.emplace_back(at + by, MIDI_CLOCK);
        at += interval;
        return *this;
    }
    // Clocks `by` ms off their times by turns, one way and the other.
    Master& jittered(int count, double interval, double by) {
        for (int i = 0; i < count; ++i) {
            off(i % 2 == 0 ? by : -by, interval);
        }
        return *this;
    }
    // No clock for `gap` ms after the last.
    Master& pause(double gap) {
        at = lastClock() + gap;
        return *this;
    }
    double lastClock() const {
        for (auto b = bytes.rbegin(); b != bytes.rend(); ++b) {
            if (b->second == MIDI_CLOCK) {
                return b->first;
            }
        }
        return 0;
    }
};

struct Case {
    const char* name;
    Master master;
    unsigned tempo = 250;           // the card's own, before the master's second clock
    std::optional<double> paused{}; // a pause of the clocks (no stop) from this ms
    double startAt = 0;             // when the host starts play
    bool resetFirst = false;        // the host resets the card just before
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The track: note-ons, each its own, with gaps cycling through 1 to 5 ticks.
std::vector<Bytes> track(std::vector<std::int64_t>& ticks) {
    static const int gaps[] = {1, 2, 3, 5, 4};
    std::vector<Bytes> out;
    std::int64_t tick = 0;
    for (int i = 0; i < events; ++i) {
        int gap = i == 0 ? 0 : gaps[i % 5];
        tick += gap;
        ticks.push_back(tick);
        out.push_back({static_cast<std::uint8_t>(gap), 0x90, static_cast<std::uint8_t>(i % 128),
                       static_cast<std::uint8_t>(1 + i / 128)});
    }
    return out;
}

int indexOf(const Sent& m) {
    return m.bytes[1] + 128 * (m.bytes[2] - 1);
}

// Plays the track under the master with the card's sink taking play `lead`
// ahead, as the driver does: input at its arrival, the card brought to what
// it has due, the host answering at once.
std::vector<Sent> follow(const Case& c, Time lead, std::size_t* withdrawals = nullptr) {
    CardSettings settings;
    settings.sync = mpu401::ClockSource::midi;
    settings.tempo = c.tempo;
    MidiOut out;
    Card card(settings, out);
    card.setPlayLead(lead);
    std::vector<std::int64_t> ticks;
    Host host(card, out, {track(ticks)}, false);
    auto setUp = [&card] {
        card.command(0x91); // real-time affection
        card.commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
    };
    setUp();
    std::optional<Time> start = ms(c.startAt);
    std::size_t next = 0;
    Time end = ms(c.master.bytes.back().first + 500);
    while (true) {
        std::optional<Time> due = card.nextDue();
        bool input =
            next < c.master.bytes.size() && (!due || ms(c.master.bytes[next].first) <= *due);
        if (start && (!input || ms(c.master.bytes[next].first) > *start)) {
            out.now = *start;
            card.advance(*start);
            if (c.resetFirst) {
                card.command(MPU_CMD_RESET);
                setUp();
            }
            card.command(MPU_CMD_START_PLAY);
            host.answer();
            start.reset();
            continue;
        }
        if (!input && (!due || *due > end)) {
            break;
        }
        if (input) {
            out.now = ms(c.master.bytes[next].first);
            card.midiIn(Bytes{c.master.bytes[next].second}, out.now);
            ++next;
        } else {
            host.at(std::max(*due, out.now)); // what fell due as input came: at once
        }
        host.answer();
    }
    if (withdrawals != nullptr) {
        *withdrawals = out.withdrawals.size();
    }
    // A message handed after its time leaves as it is handed.
    std::vector<Sent> played;
    for (Sent m : out.leaving()) {
        if (m.bytes.size() == 3 && m.bytes[0] == 0x90) {
            m.due = std::max(m.due, m.handed);
            played.push_back(m);
        }
    }
    return played;
}

// The master's clocks (their arrivals, tick 0 at the first) and its stops.
struct Clocks {
    std::vector<double> at;
    std::vector<double> stops; // a stop's arrival
    bool stoppedBetween(std::size_t k) const {
        return std::any_of(stops.begin(), stops.end(),
                           [&](double s) { return s > at[k] && s < at[k + 1]; });
    }
};

Clocks clocksOf(const Master& master) {
    Clocks c;
    for (auto [at, byte] : master.bytes) {
        (byte == MIDI_CLOCK ? c.at : c.stops).push_back(at);
    }
    return c;
}

class Follow : public testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(Follow, Row) {
    const Case& c = std::get<0>(GetParam());
    Time lead = std::chrono::milliseconds(std::get<1>(GetParam()));
    std::vector<std::int64_t> ticks;
    track(ticks);
    Clocks clocks = clocksOf(c.master);
    std::int64_t lastClockTick = std::int64_t(clocks.at.size() - 1) * ticksPerClock;
    std::vector<Sent> played = follow(c, lead);

    // In order, each once; every message up to the last clock's tick, and
    // beyond it at most those on the next clock's tick, whose time is predicted.
    std::vector<int> order;
    for (const Sent& m : played) {
        order.push_back(indexOf(m));
    }
    int expected = 0;
    while (expected < events && ticks[expected] <= lastClockTick + ticksPerClock) {
        ++expected;
    }
    ASSERT_GE(order.size(), 1u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(order[i], int(i)) << "message " << i << " of " << order.size();
    }
    int mustPlay = 0;
    while (mustPlay < events && ticks[mustPlay] <= lastClockTick) {
        ++mustPlay;
    }
    EXPECT_GE(int(order.size()), mustPlay);
    EXPECT_LE(int(order.size()), expected);

    for (const Sent& m : played) {
        int i = indexOf(m);
        std::int64_t tick = ticks[i];
        auto k = std::size_t(tick / ticksPerClock);
        if (k + 1 >= clocks.at.size()) {
            continue; // after the last clock: no time to hold it to
        }
        double before = k > 0 ? clocks.at[k] - clocks.at[k - 1] : clocks.at[1] - clocks.at[0];
        double span = clocks.at[k + 1] - clocks.at[k];
        double played_ = msOf(m.due);
        if (c.paused && clocks.at[k] <= *c.paused && clocks.at[k + 1] > *c.paused) {
            // Before a pause of the clocks: no further than the next clock's tick,
            // at the old tempo.
            EXPECT_LE(played_, clocks.at[k] + before + 0.001) << "message " << i;
            continue;
        }
        if (tick % ticksPerClock == 0) {
            double clock = std::max(before, span);
            if (k > 0 && clocks.stoppedBetween(k - 1)) {
                clock = span;
            }
            EXPECT_NEAR(played_, clocks.at[k], clock + 0.001) << "message " << i << " on a clock";
        } else if (clocks.stoppedBetween(k)) {
            EXPECT_GE(played_, clocks.at[k] - before) << "message " << i;
            EXPECT_LE(played_, clocks.at[k + 1] + before) << "message " << i;
        } else {
            double frac = double(tick % ticksPerClock) / ticksPerClock;
            double when = clocks.at[k] + frac * span;
            EXPECT_NEAR(played_, when, span + 0.001) << "message " << i << " at tick " << tick;
        }
    }
    // Nothing plays while the master is stopped.
    for (auto [at, byte] : c.master.bytes) {
        if (byte != MIDI_STOP) {
            continue;
        }
        auto resumed = std::find_if(c.master.bytes.begin(), c.master.bytes.end(),
                                    [&](auto b) { return b.first > at && b.second == MIDI_CLOCK; });
        for (const Sent& m : played) {
            if (resumed != c.master.bytes.end()) {
                EXPECT_FALSE(msOf(m.due) > at && msOf(m.due) < resumed->first)
                    << "message " << indexOf(m) << " at " << msOf(m.due) << " ms while stopped";
            }
        }
    }
}

// A steady master is followed exactly: each message at its clock's time plus
// its ticks at the last interval, and handed the whole lead ahead as on the
// internal clock, those on a clock's own tick too, once the card has the
// master's tempo and the lead's worth of clocks has come.
TEST(Following, SteadyHandedTheLeadAhead) {
    Case c{"steady", Master{}.clocks(80, 10), 250, std::nullopt};
    std::vector<std::int64_t> ticks;
    track(ticks);
    for (Time lead : {Time(0), Time(100ms)}) {
        std::vector<Sent> played = follow(c, lead);
        ASSERT_GE(played.size(), 100u);
        int onClock = 0;
        for (const Sent& m : played) {
            double wanted = 20 + double(ticks[indexOf(m)]) * 2;
            EXPECT_NEAR(msOf(m.due), wanted, 0.001) << "message " << indexOf(m);
            if (m.due > ms(20) + lead) {
                EXPECT_EQ(m.handed, m.due - lead) << "message " << indexOf(m);
                onClock += ticks[indexOf(m)] % ticksPerClock == 0 ? 1 : 0;
            }
        }
        EXPECT_GT(onClock, 20);
    }
}

// A clock late or early by less than a clock, and clocks that keep to their
// time by turns a little early and a little late, leave the count on its course:
// each message at its time on the master's steady grid, and what was handed
// ahead is seldom taken back.
TEST(Following, JitterLeavesTheCourse) {
    for (const Case& c : {Case{"late", Master{}.clocks(30, 10).off(1.5, 10).clocks(50, 10)},
                          Case{"early", Master{}.clocks(30, 10).off(-1.5, 10).clocks(50, 10)},
                          Case{"jittery", Master{}.jittered(80, 10, 0.15)}}) {
        std::vector<std::int64_t> ticks;
        track(ticks);
        std::size_t withdrawals = 0;
        std::vector<Sent> played = follow(c, 100ms, &withdrawals);
        ASSERT_GE(played.size(), 100u) << c.name;
        for (const Sent& m : played) {
            double wanted = 20 + double(ticks[indexOf(m)]) * 2;
            if (wanted > 120) { // once the course is fitted
                EXPECT_NEAR(msOf(m.due), wanted, 0.25) << c.name << " message " << indexOf(m);
            }
        }
        EXPECT_LT(withdrawals, 20u) << c.name; // of 80 clocks, most while the fit fills
    }
}

// Play started while the master's clocks run, after a reset too (as a
// program resets the card before it starts): the first clock after the start
// is predicted on them, and its messages are handed before it comes.
TEST(Following, FirstClockPredicted) {
    for (bool resetFirst : {false, true}) {
        Case c{"running", Master{}.clocks(80, 10), 250, std::nullopt, 105, resetFirst};
        std::vector<std::int64_t> ticks;
        track(ticks);
        std::vector<Sent> played = follow(c, 100ms);
        ASSERT_GE(played.size(), 50u) << "reset " << resetFirst;
        EXPECT_EQ(msOf(played[0].due), 110) << "reset " << resetFirst;
        EXPECT_EQ(msOf(played[0].handed), 105) << "reset " << resetFirst;
        for (const Sent& m : played) {
            EXPECT_NEAR(msOf(m.due), 110 + double(ticks[indexOf(m)]) * 2, 0.001)
                << "reset " << resetFirst << " message " << indexOf(m);
        }
    }
}

std::vector<Case> cases() {
    return {
        {"steady", Master{}.clocks(80, 10)},
        {"speeding_up", Master{}.clocks(60, 10, 5).clocks(20, 5)},
        {"slowing_down", Master{}.clocks(60, 10, 20).clocks(20, 20)},
        {"jump_faster", Master{}.clocks(30, 10).clocks(50, 4)},
        {"jump_slower", Master{}.clocks(30, 10).clocks(30, 40)},
        {"stop_continue",
         Master{}.clocks(30, 10).then(6, MIDI_STOP, 0).then(300, MIDI_CONTINUE, 10).clocks(50, 10)},
        {"own_tempo", Master{}.clocks(80, 10), 100},
        {"one_late", Master{}.clocks(30, 10).off(4, 10).clocks(50, 10)},
        {"one_early", Master{}.clocks(30, 10).off(-4, 10).clocks(50, 10)},
        {"jittery", Master{}.jittered(80, 10, 0.3)},
        {"clocks_pause", Master{}.clocks(30, 10).pause(300).clocks(50, 10), 250, 310},
    };
}

std::string nameOf(const testing::TestParamInfo<std::tuple<Case, int>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Clock, Follow,
                         testing::Combine(testing::ValuesIn(cases()), testing::Values(0, 20, 100)),
                         nameOf);

} // namespace
