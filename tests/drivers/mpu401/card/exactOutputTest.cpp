// The card's MIDI OUT at the edges of a performance, on a hand-moved clock,
// with play handed ahead to a port that places each message at its time: the
// end of a track's data, withdrawals of which the port could make only a
// part, a stall of the program, and a pause. Whatever happens, nothing is
// left sounding, no note gets a note-off it did not need (one that never
// sounded, or one already ended), and nothing comes in a burst.
#include "card.h"
#include "cardHost.h"
#include "mpu401/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace mpu401;
using namespace std::chrono_literals;

namespace {

using card_host::broughtTo;
using card_host::Bytes;
using card_host::hear;
using card_host::Heard;
using card_host::logLines;
using card_host::MidiOut;
using card_host::Sent;

// How many messages of a kind (status & 0xF0) were handed at `time`.
int handedAt(const std::vector<Sent>& sent, Time time, int kind) {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const Sent& m) {
        return m.handed == time && !m.bytes.empty() && (m.bytes[0] & 0xF0) == kind &&
               (kind != 0x90 || m.bytes[2] > 0);
    }));
}

class Edge : public ::testing::Test {
  protected:
    MidiOut port;
    CardSettings settings;
    std::optional<Card> card;
    std::vector<Bytes> events; // track 1's, in order
    std::size_t next = 0;
    std::optional<Time> endSeen;

    void SetUp() override { make(); }
    void make() { card.emplace(settings, port); }

    // Brings the card to `t` and answers its requests: the next event, and
    // once there is none, the end byte alone, as the player answers.
    void at(Time t) {
        port.now = t;
        card->advance(t);
        while (card->hostPending() > 0) {
            std::uint8_t bytes[64];
            std::size_t count = card->hostRead(bytes);
            for (std::size_t i = 0; i < count; ++i) {
                if (bytes[i] == MPU_DATA_END) {
                    endSeen = endSeen.value_or(t);
                } else if (bytes[i] == MPU_TRACK_REQUEST) {
                    broughtTo(*card, t).hostWrite(next < events.size() ? events[next++]
                                                                       : Bytes{MPU_DATA_END});
                }
            }
        }
    }
    void start(Time lead) {
        card->setPlayLead(lead);
        broughtTo(*card, Time(0)).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
        broughtTo(*card, Time(0)).command(MPU_CMD_START_PLAY);
        at(Time(0));
    }
    void run(Time from, Time until, Time step = 1ms) {
        for (Time t = from; t <= until; t += step) {
            at(t);
        }
    }
    void command(std::uint8_t byte, Time t) {
        port.now = t;
        broughtTo(*card, t).command(byte);
    }
};

// ---- The end of a track's data ----

// The end byte alone ends the track at its last event's tick, so that a host
// that stops at the card's end withdraws nothing still to leave; without a
// lead (the virtual clock) that is at once, as ever.
TEST_F(Edge, EndByteEndsAtLastTick) {
    for (Time lead : {Time(0), Time(10ms), Time(50ms)}) {
        port = MidiOut{};
        make();
        next = 0;
        endSeen.reset();
        // 0x28: 200 ms at 5 ms a tick.
        events = {{0x00, 0x90, 0x3C, 0x40}, {0x28, 0x80, 0x3C, 0x40}};
        start(lead);
        run(1ms, 300ms);
        EXPECT_EQ(endSeen, std::optional<Time>(200ms)) << "lead " << lead.count();
        command(MPU_CMD_STOP_PLAY, *endSeen);
        command(MPU_CMD_CLEAR_PLAY_MAP, *endSeen);
        command(MPU_CMD_RESET, *endSeen);
        std::vector<Sent> out = port.leaving();
        ASSERT_EQ(out.size(), 2u) << "lead " << lead.count();
        EXPECT_EQ(out[1].bytes, (Bytes{0x80, 0x3C, 0x40}));
        EXPECT_EQ(out[1].due, 200ms);
    }
}

// ---- A sweep after a withdrawal ends what sounded, and only that ----

struct SweepCase {
    const char* name;
    std::vector<Bytes> events;
    Time holds;                   // what the port can no longer take back
    std::uint8_t command;         // the stop, the clear of the play map, or the reset
    int sweptOffs;                // note-offs that the sweep sends
    std::vector<std::string> out; // what leaves up to 1.15 s, but MIDI clocks
    int clocks = 0;               // with real-time out: the MIDI clocks that leave
    std::uint8_t then = 0;        // a command at `thenAt`
    Time thenAt = 1000ms;
};

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.name;
}

class Sweep : public Edge, public ::testing::WithParamInterface<SweepCase> {};

// Stopped at 95 ms with a lead of 10 ms: what is due at 100 ms was handed at
// 90 ms, and is taken back unless the port holds it.
TEST_P(Sweep, Ends) {
    const SweepCase& c = GetParam();
    if (c.clocks > 0) {
        settings.realTimeOut = true;
        make();
    }
    events = c.events;
    port.holds = c.holds;
    start(10ms);
    run(1ms, 95ms);
    if (c.command == MPU_CMD_ACTIVE_TRACKS) {
        port.now = 95ms;
        broughtTo(*card, 95ms).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x00);
    } else {
        command(c.command, 95ms);
    }
    EXPECT_EQ(handedAt(port.queued, 95ms, 0x80), c.sweptOffs);
    run(96ms, c.thenAt - 1ms);
    if (c.then == MPU_CMD_START_PLAY || c.then == 0x08) {
        next = 0; // a start of play: the host answers from the first event again
    }
    if (c.then != 0) {
        command(c.then, c.thenAt);
    }
    run(c.thenAt, 1150ms);
    std::vector<Sent> out = port.leaving();
    Heard heard = hear(out);
    EXPECT_EQ(heard.strayOffs, 0);
    EXPECT_EQ(heard.notesOn, 0);
    EXPECT_EQ(heard.pedalsDown, 0);
    auto clocks = std::erase_if(out, [](const Sent& m) { return m.bytes == Bytes{0xF8}; });
    EXPECT_EQ(clocks, static_cast<std::size_t>(c.clocks));
    EXPECT_EQ(logLines(out), c.out);
}

const std::vector<Bytes> noteOffAhead = {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}};
const std::vector<Bytes> noteOnAhead = {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x90, 0x3E, 0x40}};
const std::vector<Bytes> pedalAhead = {{0x00, 0xB0, 0x40, 0x7F}, {0x14, 0xB0, 0x40, 0x00}};
const std::vector<Bytes> controlAhead = {
    {0x00, 0x90, 0x3C, 0x40}, {0x14, 0xB0, 0x07, 0x64}, {0x00, 0x80, 0x3C, 0x40}};
const std::vector<Bytes> pedalDownAhead = {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0xB0, 0x40, 0x7F}};

const std::vector<SweepCase> sweepCases = {
    // Taken back: the note sounds on, and the sweep ends it.
    {"note_off_taken_back",
     noteOffAhead,
     0ms,
     MPU_CMD_STOP_PLAY,
     1,
     {"0.000 90 3c 40", "95.000 80 3c 40"}},
    // On its way: it ends the note itself, and the sweep sends no second one.
    {"note_off_on_its_way",
     noteOffAhead,
     10ms,
     MPU_CMD_STOP_PLAY,
     0,
     {"0.000 90 3c 40", "100.000 80 3c 40"}},
    // A note-on taken back never sounded: no note-off for it.
    {"note_on_taken_back",
     noteOnAhead,
     0ms,
     MPU_CMD_STOP_PLAY,
     1,
     {"0.000 90 3c 40", "95.000 80 3c 40"}},
    // One on its way sounds: the sweep ends it too, after it.
    {"note_on_on_its_way",
     noteOnAhead,
     10ms,
     MPU_CMD_STOP_PLAY,
     2,
     {"0.000 90 3c 40", "100.000 90 3e 40", "105.000 80 3c 40", "105.000 80 3e 40"}},
    {"pedal_up_taken_back",
     pedalAhead,
     0ms,
     MPU_CMD_STOP_PLAY,
     0,
     {"0.000 b0 40 7f", "95.000 b0 40 00"}},
    {"pedal_down_taken_back",
     pedalDownAhead,
     0ms,
     MPU_CMD_STOP_PLAY,
     1,
     {"0.000 90 3c 40", "95.000 80 3c 40"}},
    {"pedal_down_on_its_way",
     pedalDownAhead,
     10ms,
     MPU_CMD_STOP_PLAY,
     1,
     {"0.000 90 3c 40", "100.000 b0 40 7f", "105.000 80 3c 40", "105.000 b0 40 00"}},
    {"clear_play_map",
     noteOnAhead,
     0ms,
     MPU_CMD_CLEAR_PLAY_MAP,
     1,
     {"0.000 90 3c 40", "95.000 80 3c 40"}},
    // The track taken out (0xEC): what it turned on ends, the note-on and the
    // pedal still ahead too, after them; what it turned off ahead is no note
    // of its any more.
    {"take_out_note_on_ahead",
     noteOnAhead,
     0ms,
     MPU_CMD_ACTIVE_TRACKS,
     2,
     {"0.000 90 3c 40", "100.000 90 3e 40", "100.000 80 3c 40", "100.000 80 3e 40"}},
    {"take_out_note_off_ahead",
     noteOffAhead,
     0ms,
     MPU_CMD_ACTIVE_TRACKS,
     0,
     {"0.000 90 3c 40", "100.000 80 3c 40"}},
    {"take_out_pedal_down_ahead",
     pedalDownAhead,
     0ms,
     MPU_CMD_ACTIVE_TRACKS,
     1,
     {"0.000 90 3c 40", "100.000 b0 40 7f", "100.000 80 3c 40", "100.000 b0 40 00"}},
    {"take_out_pedal_up_ahead",
     pedalAhead,
     0ms,
     MPU_CMD_ACTIVE_TRACKS,
     0,
     {"0.000 b0 40 7f", "100.000 b0 40 00"}},
    {"reset",
     noteOnAhead,
     10ms,
     MPU_CMD_RESET,
     2,
     {"0.000 90 3c 40", "100.000 90 3e 40", "105.000 80 3c 40", "105.000 80 3e 40"}},
    // Due just where the port can no longer take back: it sounds, and is swept.
    {"note_on_at_the_edge",
     noteOnAhead,
     5ms,
     MPU_CMD_STOP_PLAY,
     2,
     {"0.000 90 3c 40", "100.000 90 3e 40", "100.000 80 3c 40", "100.000 80 3e 40"}},
    // Play started again at the stop: what the port still holds leaves first.
    {"start_again",
     noteOffAhead,
     10ms,
     MPU_CMD_STOP_PLAY,
     0,
     {"0.000 90 3c 40", "100.000 80 3c 40", "105.000 90 3c 40", "195.000 80 3c 40"},
     0,
     MPU_CMD_START_PLAY,
     95ms},
    // Play stopped alone: a start plays from the first event again, nothing of
    // what was withdrawn; a continue hands that again, a tick after the stop.
    {"play_stop_start",
     controlAhead,
     0ms,
     0x04,
     1,
     {"0.000 90 3c 40", "95.000 80 3c 40", "1000.000 90 3c 40", "1100.000 b0 07 64",
      "1100.000 80 3c 40"},
     0,
     0x08},
    {"play_stop_continue",
     controlAhead,
     0ms,
     0x04,
     1,
     {"0.000 90 3c 40", "95.000 80 3c 40", "1005.000 b0 07 64"},
     0,
     0x0B},
    // The MIDI clock taken as the source: what was ahead is taken back to wait
    // for the master's clocks, which never come here; the stop ends what sounds.
    {"to_midi_clock",
     noteOnAhead,
     0ms,
     MPU_CMD_CLOCK_MIDI,
     0,
     {"0.000 90 3c 40", "1000.000 80 3c 40"},
     0,
     MPU_CMD_STOP_PLAY},
    // With real-time out: the sequencer's stop takes back the clock ahead with
    // the rest; play's stop and the clear of the play map leave it; a start
    // while running takes back the clock, keeps play's and hands it again.
    {"clocks_seq_stop_continue",
     controlAhead,
     0ms,
     0x01,
     1,
     {"0.000 fa", "0.000 90 3c 40", "95.000 fc", "95.000 80 3c 40", "1000.000 fb",
      "1005.000 b0 07 64"},
     11,
     0x03},
    {"clocks_play_stop",
     controlAhead,
     0ms,
     0x04,
     1,
     {"0.000 fa", "0.000 90 3c 40", "95.000 80 3c 40"},
     47},
    {"clocks_play_map",
     controlAhead,
     0ms,
     MPU_CMD_CLEAR_PLAY_MAP,
     1,
     {"0.000 fa", "0.000 90 3c 40", "95.000 80 3c 40"},
     47},
    {"clocks_restart",
     controlAhead,
     0ms,
     0x02,
     1,
     {"0.000 fa", "0.000 90 3c 40", "95.000 fa", "100.000 b0 07 64", "100.000 80 3c 40",
      "1000.000 fc"},
     41,
     MPU_CMD_STOP_PLAY},
    {"clocks_reset",
     controlAhead,
     0ms,
     MPU_CMD_RESET,
     1,
     {"0.000 fa", "0.000 90 3c 40", "95.000 fc", "95.000 80 3c 40"},
     4},
};

INSTANTIATE_TEST_SUITE_P(, Sweep, ::testing::ValuesIn(sweepCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Re-timing, as often as the tempo changes ----

// Three tempo changes within one lead, against a port that keeps what is
// due within 15 ms: each re-times what is ahead, and every message leaves
// once, in its order.
TEST_F(Edge, EveryTempoChangeRetimes) {
    port.holds = 15ms;
    for (int i = 0; i < 16; ++i) {
        events.push_back({0x0A, 0x90, static_cast<std::uint8_t>(0x30 + i), 0x40}); // 50 ms apart
    }
    start(100ms);
    run(1ms, 120ms);
    std::vector<std::pair<Time, std::uint8_t>> changes = {{120ms, 200}, {130ms, 150}, {140ms, 60}};
    for (auto [when, tempo] : changes) {
        port.now = when;
        broughtTo(*card, when).commandWithData(MPU_CMD_SET_TEMPO, tempo);
        run(when + 1ms, when + 9ms);
    }
    run(150ms, 3000ms);
    EXPECT_EQ(port.withdrawals.size(), changes.size());
    std::vector<int> keys;
    Time last{0};
    for (const Sent& m : port.leaving()) {
        keys.push_back(m.bytes[1] - 0x30);
        EXPECT_GE(m.due, last);
        last = m.due;
    }
    std::vector<int> wanted(16);
    for (int i = 0; i < 16; ++i) {
        wanted[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(keys, wanted);
}

// ---- A stall ----

// Notes every 25 ms, each 100 ms long, and a pitch bend with each on
// channel 2, stopped for two seconds at 500 ms: what fell due more than
// 100 ms before the card could send it is skipped, the notes that sounded
// get their note-offs, of the bends the last of the stall goes before the
// rest, and the sustain pedal pressed in the stall is released at the stop.
TEST_F(Edge, StallSkipsTheLate) {
    for (int i = 0; i < 160; ++i) {
        auto key = static_cast<std::uint8_t>(0x30 + i % 40);
        events.push_back({i == 0 ? std::uint8_t{0} : std::uint8_t{5}, 0x90, key, 0x40});
        events.push_back({0x00, 0xE1, 0x00, static_cast<std::uint8_t>(i % 128)});
        if (i >= 4) {
            events.push_back({0x00, 0x80, static_cast<std::uint8_t>(0x30 + (i - 4) % 40), 0x40});
        }
        if (i == 50) {
            events.push_back({0x00, 0xB3, 0x40, 0x7F}); // the sustain pedal down in the stall
        }
    }
    card->setLateLimit(100ms);
    start(10ms);
    run(1ms, 500ms);
    at(2500ms); // the first call after the stall
    std::vector<Sent> caughtUp = port.queued;
    run(2501ms, 5000ms);
    command(MPU_CMD_STOP_PLAY, 5000ms);

    Heard heard = hear(port.leaving());
    EXPECT_EQ(heard.strayOffs, 0);
    EXPECT_EQ(heard.notesOn, 0);
    EXPECT_EQ(heard.pedalsDown, 0);
    // The notes due in the last 100 ms of the stall, and no more.
    EXPECT_LE(handedAt(caughtUp, 2500ms, 0x90), 5);
    EXPECT_GE(handedAt(caughtUp, 2500ms, 0x90), 3);
    // The last bend of what was skipped, then those of the last 100 ms.
    EXPECT_LE(handedAt(caughtUp, 2500ms, 0xE0), 6);
    auto firstBend = std::find_if(caughtUp.begin(), caughtUp.end(), [](const Sent& m) {
        return m.handed == 2500ms && m.bytes[0] == 0xE1;
    });
    ASSERT_NE(firstBend, caughtUp.end());
    // Bends 0 to 19 went before the stall; 20 to 95 fell due in it.
    EXPECT_EQ(firstBend->bytes[2], 95);
    LateSkips late = card->takeLate();
    EXPECT_GE(late.skipped, 100u);
    EXPECT_GE(late.longest, 1900ms);
    EXPECT_EQ(card->takeLate().skipped, 0u);
}

// Input read long after it arrived is recorded at its time, but passes thru
// as late play does: a note-on skipped with its note-off, a controller's
// last value once fresh input comes.
TEST_F(Edge, LateInputThruNoBurst) {
    card->setLateLimit(100ms);
    broughtTo(*card, Time(0)).command(MPU_CMD_START_RECORD);
    card->midiIn(Bytes{0x90, 0x3C, 0x40}, Time(0), 2000ms);
    card->midiIn(Bytes{0xB0, 0x07, 0x64}, 100ms, 2000ms);
    card->midiIn(Bytes{0xB0, 0x07, 0x5A}, 200ms, 2000ms);
    card->midiIn(Bytes{0x80, 0x3C, 0x40}, 2050ms, 2050ms);
    card->midiIn(Bytes{0x90, 0x40, 0x40}, 2060ms, 2060ms);
    std::vector<Bytes> thru;
    for (const Sent& m : port.queued) {
        thru.push_back(m.bytes);
    }
    EXPECT_EQ(thru, (std::vector<Bytes>{{0xB0, 0x07, 0x5A}, {0x90, 0x40, 0x40}}));
    Bytes host(card->hostPending());
    host.resize(card->hostRead(host));
    // Every message is in the take: the note-on at tick 0 first.
    ASSERT_GE(host.size(), 4u);
    EXPECT_EQ(Bytes(host.begin(), host.begin() + 4), (Bytes{0x00, 0x90, 0x3C, 0x40}));
}

// The metronome's clicks of a stall are skipped, each with its note-off.
TEST_F(Edge, StallSkipsClicks) {
    settings.metronome = MetronomeMode::on;
    make();
    card->setLateLimit(100ms);
    card->setPlayLead(10ms);
    broughtTo(*card, Time(0)).command(MPU_CMD_START_RECORD);
    run(1ms, 700ms);
    at(3700ms);
    std::vector<Sent> caughtUp = port.queued;
    run(3701ms, 5000ms);
    EXPECT_LE(handedAt(caughtUp, 3700ms, 0x90), 1);
    Heard heard = hear(port.leaving());
    EXPECT_EQ(heard.strayOffs, 0);
    // A click every 600 ms at 100 beats a minute: none closer after the stall.
    Time last{0};
    for (const Sent& m : port.leaving()) {
        if (m.bytes[0] == 0x99 && m.bytes[2] > 0) {
            if (last > Time(0)) {
                EXPECT_GE(m.due - last, 590ms) << "at " << m.due.count();
            }
            last = m.due;
        }
    }
}

// ---- A pause ----

// The pause lets the sounding note go, and real-time out says stop; the end
// of the pause says continue and goes on from where the card stopped, five
// seconds later, without sending the note's own note-off a second time.
TEST_F(Edge, PauseLetsGoResumeGoesOn) {
    settings.realTimeOut = true;
    make();
    // 0x3C 0 to 100 ms, 0x3E from 150 to 300 ms, 0x40 from 400 ms.
    events = {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}, {0x0A, 0x90, 0x3E, 0x40},
              {0x1E, 0x80, 0x3E, 0x40}, {0x14, 0x90, 0x40, 0x40}, {0x14, 0x80, 0x40, 0x40}};
    broughtTo(*card, Time(0)).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
    card->setPlayLead(10ms);
    broughtTo(*card, Time(0)).command(0x0A | 0x02); // start play and the sequencer
    at(Time(0));
    run(1ms, 160ms);
    std::size_t before = port.queued.size();
    broughtTo(*card, 160ms).pause();
    std::vector<Bytes> atPause;
    for (std::size_t i = before; i < port.queued.size(); ++i) {
        atPause.push_back(port.queued[i].bytes);
    }
    EXPECT_EQ(atPause, (std::vector<Bytes>{{0xFC}, {0x80, 0x3E, 0x40}}));
    run(161ms, 5160ms, 100ms);
    EXPECT_EQ(port.queued.size(), before + 2) << "something played during the pause";
    port.now = 5160ms;
    broughtTo(*card, 5160ms).resume();
    run(5160ms, 6000ms);
    Heard heard = hear(port.leaving());
    EXPECT_EQ(heard.strayOffs, 0);
    auto resumed = std::find_if(port.queued.begin(), port.queued.end(),
                                [](const Sent& m) { return m.bytes == Bytes{0xFB}; });
    ASSERT_NE(resumed, port.queued.end());
    auto on40 = std::find_if(port.queued.begin(), port.queued.end(), [](const Sent& m) {
        return m.bytes == Bytes{0x90, 0x40, 0x40};
    });
    ASSERT_NE(on40, port.queued.end());
    // Due at 400 ms before the pause: 5,400 ms now, within the tick that
    // the sequencer stopped in.
    double dueMs = std::chrono::duration<double, std::milli>(on40->due).count();
    EXPECT_NEAR(dueMs, 5400.0, 5.0);
}

// The sequencer stopped alone (0x01) while play is on: what was handed ahead
// is withdrawn and handed again at the continue (0x03), at its tick, but for
// the note-off that the stop's sweep sent.
TEST_F(Edge, SequencerStopContinueHandsAgain) {
    events = {{0x00, 0x90, 0x3C, 0x40},
              {0x14, 0xB0, 0x07, 0x64},
              {0x00, 0x80, 0x3C, 0x40},
              {0x0A, 0x90, 0x3E, 0x40},
              {0x0A, 0x80, 0x3E, 0x40}};
    start(10ms);
    run(1ms, 95ms);
    command(0x01, 95ms);
    run(96ms, 999ms, 100ms);
    command(0x03, 1000ms);
    run(1000ms, 1200ms);
    std::vector<Sent> out = port.leaving();
    Heard heard = hear(out);
    EXPECT_EQ(heard.strayOffs, 0);
    EXPECT_EQ(heard.notesOn, 0);
    std::vector<Sent> wanted = {{{0x90, 0x3C, 0x40}, 0ms},
                                {{0x80, 0x3C, 0x40}, 95ms},
                                {{0xB0, 0x07, 0x64}, 1005ms},
                                {{0x90, 0x3E, 0x40}, 1055ms},
                                {{0x80, 0x3E, 0x40}, 1105ms}};
    EXPECT_EQ(out, wanted);
}

// The sequencer stopped by the program during a pause stays stopped after it.
TEST_F(Edge, PauseThenStopStaysStopped) {
    events = {{0x00, 0x90, 0x3C, 0x40},
              {0x14, 0x80, 0x3C, 0x40},
              {0x14, 0x90, 0x3E, 0x40},
              {0x14, 0x80, 0x3E, 0x40}};
    broughtTo(*card, Time(0)).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
    broughtTo(*card, Time(0)).command(0x0A);
    at(Time(0));
    run(1ms, 50ms);
    broughtTo(*card, 50ms).pause();
    command(0x01, 1000ms);
    broughtTo(*card, 2000ms).resume();
    run(2000ms, 4000ms, 10ms);
    std::vector<Sent> out = port.leaving();
    EXPECT_EQ(out, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, 0ms}, {{0x80, 0x3C, 0x40}, 50ms}}));
}

// A recording paused goes on after the pause as if it had not been: the
// timing byte between a message before it and one after counts the card's
// ticks without the pause.
TEST_F(Edge, PausedRecordKeepsTime) {
    broughtTo(*card, Time(0)).command(MPU_CMD_START_RECORD);
    card->midiIn(Bytes{0x90, 0x3C, 0x40}, 50ms, 50ms);
    broughtTo(*card, 100ms).pause();
    broughtTo(*card, 10100ms).resume();
    card->midiIn(Bytes{0x80, 0x3C, 0x40}, 10150ms, 10150ms);
    Bytes host(card->hostPending());
    host.resize(card->hostRead(host));
    // 10 ticks, the note-on, then 20 ticks (100 ms of the card's time), the
    // note-off.
    EXPECT_EQ(host, (Bytes{0x0A, 0x90, 0x3C, 0x40, 0x14, 0x80, 0x3C, 0x40}));
}

} // namespace
