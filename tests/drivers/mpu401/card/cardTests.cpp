// The card driven from outside, byte by byte, on a hand-moved clock: what it
// gives the host, and what leaves MIDI OUT with which due time.
#include "card.h"
#include "cardHost.h"
#include "mpu401/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace {

using card_host::broughtTo;
using card_host::Bytes;
using card_host::Host;
using card_host::MidiOut;
using card_host::readAll;
using card_host::Sent;
using machine::Time;
using mpu401::Card;
using mpu401::CardSettings;
using mpu401::CommandOutcome;

Time ms(std::int64_t count) {
    return std::chrono::milliseconds(count);
}

} // namespace

namespace mpu401 {
std::ostream& operator<<(std::ostream& out, const midi::ThruRoute& route) {
    return out << std::hex << route.channels << std::dec << (route.sysex ? " sysex" : "");
}
} // namespace mpu401

namespace {

void write(Card& card, const Bytes& bytes, Time now) {
    broughtTo(card, now).hostWrite(bytes);
}

struct CardTest : ::testing::Test {
    MidiOut sink;
    Card card{CardSettings{}, sink};

    void startPlay(std::uint8_t tracks, Time now = Time{0}) {
        ASSERT_EQ(broughtTo(card, now).commandWithData(MPU_CMD_ACTIVE_TRACKS, tracks).outcome,
                  CommandOutcome::acknowledged);
        ASSERT_EQ(broughtTo(card, now).command(MPU_CMD_CLEAR_PLAY_COUNTERS).outcome,
                  CommandOutcome::acknowledged);
        ASSERT_EQ(broughtTo(card, now).command(MPU_CMD_START_PLAY).outcome,
                  CommandOutcome::acknowledged);
    }

    /// A host that answers each request with its track's next event (0xFC once the
    /// track has none left) and lets time run to whatever the card has due next,
    /// until the all-end mark comes or `until` passes. Gives the bytes the host read.
    Bytes serve(const std::vector<std::vector<Bytes>>& tracks, Time until = ms(600'000)) {
        return Host(card, sink, tracks).serve(until);
    }
};

// ---- Play ----

TEST_F(CardTest, TrackPlaysAtItsTicks) {
    startPlay(0x01);
    Bytes seen = serve({{{0x00, 0x90, 0x3C, 0x40},
                         {0x10, 0x3E, 0x40}, // running status: 0x90 again
                         {0x10, 0x80, 0x3C, 0x40},
                         {0x00, 0x3E, 0x40}, // running status: 0x80
                         {0x20, 0xC0, 0x05},
                         {0x08, 0x07}}});
    EXPECT_EQ(seen, (Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xFC}));
    // A tick is 5 ms at 100 beats per minute and 120 ticks per beat.
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(0)},
                                            {{0x90, 0x3E, 0x40}, ms(80)},
                                            {{0x80, 0x3C, 0x40}, ms(160)},
                                            {{0x80, 0x3E, 0x40}, ms(160)},
                                            {{0xC0, 0x05}, ms(320)},
                                            {{0xC0, 0x07}, ms(360)}}));
}

TEST_F(CardTest, MarksTakeTimeAndSendNothing) {
    startPlay(0x01);
    serve({{{0xF8}, {0xF8}, {0x10, 0xF9}, {0x00, 0x90, 0x3C, 0x40}, {0x20, MPU_DATA_END}}});
    // 240 + 240 + 16 ticks.
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(496 * 5)}}));
}

TEST_F(CardTest, DataEndWaitsForItsTiming) {
    startPlay(0x01);
    EXPECT_EQ(readAll(card), Bytes{0xF0});
    write(card, {0x20, MPU_DATA_END}, ms(1));
    EXPECT_EQ(readAll(card), Bytes{});
    EXPECT_EQ(card.nextDue(), ms(160));
    card.advance(ms(159));
    EXPECT_EQ(readAll(card), Bytes{});
    card.advance(ms(160));
    EXPECT_EQ(readAll(card), Bytes{MPU_DATA_END});
    EXPECT_EQ(card.nextDue(), std::nullopt);
}

TEST_F(CardTest, TwoTracksAllEndOnce) {
    startPlay(0x05); // tracks 1 and 3
    Bytes seen = serve({{{0x00, 0x90, 0x3C, 0x40}, {0x20, 0x80, 0x3C, 0x40}},
                        {},
                        {{0x10, 0x92, 0x40, 0x40}, {0x20, 0x82, 0x40, 0x40}, {0x30, 0xFC}}});
    EXPECT_EQ(seen, (Bytes{0xF0, 0xF2, 0xF0, 0xF2, 0xF0, 0xF2, MPU_DATA_END}));
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(0)},
                                            {{0x92, 0x40, 0x40}, ms(80)},
                                            {{0x80, 0x3C, 0x40}, ms(160)},
                                            {{0x82, 0x40, 0x40}, ms(240)}}));
    // Play stays on; nothing more comes on its own or from stray writes.
    card.advance(ms(100'000));
    write(card, {0x00, 0x90, 0x3C, 0x40, MPU_DATA_END}, ms(100'001));
    EXPECT_EQ(readAll(card), Bytes{});
    EXPECT_EQ(sink.sent.size(), 4u);
}

TEST_F(CardTest, OneWriteAnswersOldestFirst) {
    startPlay(0xFF);
    EXPECT_EQ(readAll(card), (Bytes{0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7}));
    // Tracks 1 and 2 get an event each, track 3 ends, track 4 waits; the rest
    // of the requests stay outstanding.
    write(card, {0x10, 0x90, 0x3C, 0x40, 0x20, 0x91, 0x3E, 0x40, 0xFC, 0xF8}, Time{0});
    card.advance(ms(200));
    EXPECT_EQ(sink.sent,
              (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(80)}, {{0x91, 0x3E, 0x40}, ms(160)}}));
    EXPECT_EQ(readAll(card), (Bytes{0xF0, 0xF1}));
    // Track 5's first event counts from the play start: late, it plays at once.
    write(card, {0x00, 0x95, 0x40, 0x40}, ms(200));
    EXPECT_EQ(sink.sent.back(), (Sent{{0x95, 0x40, 0x40}, ms(0)}));
    EXPECT_EQ(card.nextDue(), ms(1200));
}

TEST_F(CardTest, LateAnswersKeepTicks) {
    startPlay(0x01);
    readAll(card);
    write(card, {0x10}, ms(1));
    write(card, {0x90}, ms(2));
    write(card, {0x3C}, ms(3));
    EXPECT_TRUE(sink.sent.empty());
    write(card, {0x40}, ms(4));
    EXPECT_EQ(card.nextDue(), ms(80));
    card.advance(ms(80));
    EXPECT_EQ(readAll(card), Bytes{0xF0});
    // The host answers 300 ms late: the event plays at once, stamped with its
    // own tick, and the following one still counts from that tick.
    write(card, {0x10, 0x3E, 0x40}, ms(400));
    write(card, {0x10, 0x3F, 0x40}, ms(400));
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(80)},
                                            {{0x90, 0x3E, 0x40}, ms(160)},
                                            {{0x90, 0x3F, 0x40}, ms(240)}}));
}

TEST_F(CardTest, BadHostBytesAreHarmless) {
    struct Case {
        const char* name;
        Bytes garbage;
        std::int64_t ticks; // the time that the garbage still takes
    };
    const std::vector<Case> cases = {
        {"measure end alone", {0xF9}, 0},
        {"active sensing alone", {0xFE}, 0},
        {"request byte alone", {0xF3}, 0},
        {"data byte without running status", {0x05, 0x3C}, 5},
        {"sysex status after timing", {0x05, 0xF0}, 5},
        {"overflow after timing", {0x05, 0xF8}, 5},
        {"status where data is due", {0x05, 0x90, 0x3C, 0x91}, 5},
        {"status at once after status", {0x07, 0xB0, 0xC0}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiOut out;
        Card fresh(CardSettings{}, out);
        write(fresh, {0x00, 0x90, 0x3C, 0x40}, Time{0}); // nothing asked for yet: dropped
        broughtTo(fresh, Time{0}).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
        broughtTo(fresh, Time{0}).command(MPU_CMD_START_PLAY);
        EXPECT_EQ(readAll(fresh), Bytes{0xF0});
        write(fresh, c.garbage, Time{0});
        fresh.advance(ms(c.ticks * 5));
        EXPECT_EQ(readAll(fresh), Bytes{0xF0});
        write(fresh, {0x10, 0x80, 0x3C, 0x40}, ms(c.ticks * 5));
        fresh.advance(ms(10'000));
        EXPECT_EQ(out.sent, (std::vector<Sent>{{{0x80, 0x3C, 0x40}, ms((c.ticks + 16) * 5)}}));
        EXPECT_EQ(readAll(fresh), Bytes{0xF0});
    }
}

// ---- Sounding notes ----

TEST_F(CardTest, NoNoteLeftNoDoubleOff) {
    startPlay(0x01);
    serve({{{0x00, 0x90, 0x3C, 0x40},
            {0x00, 0x3E, 0x40},
            {0x00, 0x91, 0x40, 0x40},
            {0x00, 0x90, 0x3C, 0x00}, // note-on with velocity 0 turns it off
            {0x10, 0x90, 0x41, 0x40}}},
          ms(1));
    ASSERT_EQ(sink.sent.size(), 4u);
    sink.sent.clear();
    broughtTo(card, ms(10)).command(MPU_CMD_STOP_PLAY);
    EXPECT_EQ(sink.sent,
              (std::vector<Sent>{{{0x80, 0x3E, 0x40}, ms(10)}, {{0x81, 0x40, 0x40}, ms(10)}}));
    // The pending note-on is dropped with the stop.
    card.advance(ms(1000));
    broughtTo(card, ms(1001)).command(MPU_CMD_CLEAR_PLAY_MAP);
    broughtTo(card, ms(1002)).command(MPU_CMD_RESET);
    broughtTo(card, ms(1003)).silence();
    EXPECT_EQ(sink.sent.size(), 2u);
}

// The pedals that play pressed (sustain, sostenuto, soft) are let up at the
// stop, on their channels, once; one that play let up itself is not touched.
TEST_F(CardTest, StopLetsUpPlayedPedals) {
    startPlay(0x01);
    serve({{{0x00, 0xB0, 0x40, 0x7F},
            {0x00, 0xB3, 0x42, 0x40},
            {0x00, 0xB0, 0x43, 0x7F},
            {0x00, 0xB0, 0x43, 0x00},
            {0x00, 0xB0, 0x07, 0x7F}, // volume: no pedal
            {0x00, 0x90, 0x3C, 0x40},
            {0xEF, 0x80, 0x3C, 0x40}}},
          ms(10));
    ASSERT_EQ(sink.sent.size(), 6u);
    sink.sent.clear();
    broughtTo(card, ms(100)).command(MPU_CMD_STOP_PLAY);
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x80, 0x3C, 0x40}, ms(100)},
                                            {{0xB0, 0x40, 0x00}, ms(100)},
                                            {{0xB3, 0x42, 0x00}, ms(100)}}));
    broughtTo(card, ms(200)).command(MPU_CMD_STOP_PLAY);
    broughtTo(card, ms(300)).command(MPU_CMD_RESET);
    broughtTo(card, ms(400)).silence();
    EXPECT_EQ(sink.sent.size(), 3u);
}

TEST_F(CardTest, ClearMapAndResetEndNotes) {
    startPlay(0x01);
    serve({{{0x00, 0x90, 0x3C, 0x40}, {0x10, 0x80, 0x3C, 0x40}}}, ms(1));
    sink.sent.clear();
    broughtTo(card, ms(2)).command(MPU_CMD_CLEAR_PLAY_MAP);
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x80, 0x3C, 0x40}, ms(2)}}));
    // The note-off that was already queued still plays; no note is marked now.
    card.advance(ms(80));
    broughtTo(card, ms(100)).command(MPU_CMD_RESET);
    EXPECT_EQ(sink.sent.size(), 2u);

    // Notes the host turned on in UART mode (with running status) are turned
    // off by the reset that leaves UART mode, and by silence().
    broughtTo(card, ms(200)).command(MPU_CMD_UART_MODE);
    write(card, {0x93, 0x30, 0x40, 0x31}, ms(201));
    write(card, {0x40, 0xF8, 0x32, 0x40, 0x31, 0x00}, ms(202));
    sink.sent.clear();
    EXPECT_EQ(broughtTo(card, ms(203)).command(MPU_CMD_RESET).outcome,
              CommandOutcome::acknowledged);
    EXPECT_EQ(sink.sent,
              (std::vector<Sent>{{{0x83, 0x30, 0x40}, ms(203)}, {{0x83, 0x32, 0x40}, ms(203)}}));
    broughtTo(card, ms(300)).command(MPU_CMD_UART_MODE);
    write(card, {0x9F, 0x7F, 0x01}, ms(301));
    sink.sent.clear();
    broughtTo(card, ms(302)).silence();
    broughtTo(card, ms(303)).silence();
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x8F, 0x7F, 0x40}, ms(302)}}));
}

// A note that thru passed on from MIDI IN would hang once the card is reset or
// the process ends, since its note-off would never pass: those take it too,
// while clearing the play map leaves the player's own notes alone.
TEST_F(CardTest, ThruNotesEndOnResetOnly) {
    card.midiIn(Bytes{0x92, 0x40, 0x50, 0x41, 0x50}, ms(10));
    card.midiIn(Bytes{0x82, 0x41, 0x00}, ms(20));
    sink.sent.clear();
    broughtTo(card, ms(30)).command(MPU_CMD_CLEAR_PLAY_MAP);
    EXPECT_TRUE(sink.sent.empty());
    broughtTo(card, ms(40)).command(MPU_CMD_RESET);
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x82, 0x40, 0x40}, ms(40)}}));

    card.midiIn(Bytes{0x95, 0x30, 0x7F}, ms(50));
    sink.sent.clear();
    broughtTo(card, ms(60)).silence();
    broughtTo(card, ms(70)).silence();
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x85, 0x30, 0x40}, ms(60)}}));
}

// When MIDI IN's source goes away, nothing will end the notes that thru passed
// on from it: they end at once, on every channel (whatever the reference
// tables track for a stop), once each; the host's own notes sound on.
TEST_F(CardTest, ThruEndsWhenSourceGoes) {
    broughtTo(card, ms(0)).command(0x40); // reference table A: channel 1
    broughtTo(card, ms(0)).command(0x99); // table A on
    broughtTo(card, ms(1)).command(0xD0);
    write(card, {0x92, 0x30, 0x40}, ms(1));
    card.midiIn(Bytes{0x92, 0x40, 0x50, 0x41, 0x50}, ms(10));
    card.midiIn(Bytes{0x9F, 0x42, 0x50}, ms(11));
    card.midiIn(Bytes{0x82, 0x41, 0x00}, ms(20));
    sink.sent.clear();
    broughtTo(card, ms(30)).sourceGone();
    broughtTo(card, ms(40)).sourceGone();
    EXPECT_EQ(sink.sent,
              (std::vector<Sent>{{{0x82, 0x40, 0x40}, ms(30)}, {{0x8F, 0x42, 0x40}, ms(30)}}));
}

// A port that passes thru itself is told the card's route at the start, at
// every change and after a reset, and nothing in between: thru off and on,
// off on every channel, the accepted channels (thru passes no channel the
// card does not take), system exclusive thru, UART mode (none at all), the
// reset (as the settings say).
TEST(CardThru, RouteFollowsTheCardsState) {
    using midi::ThruRoute;
    MidiOut sink;
    CardSettings settings;
    settings.thru = false;
    Card card(settings, sink);
    broughtTo(card, ms(1)).command(MPU_CMD_THRU_ON);
    broughtTo(card, ms(2)).command(MPU_CMD_THRU_ON); // no change: not told
    broughtTo(card, ms(3)).command(MPU_CMD_THRU_OFF_ALL_CHANNELS);
    broughtTo(card, ms(4)).command(MPU_CMD_THRU_ON);
    broughtTo(card, ms(5)).commandWithData(MPU_CMD_ACCEPT_CHANNELS_LOW, 0xFE);
    broughtTo(card, ms(6)).commandWithData(MPU_CMD_ACCEPT_CHANNELS_HIGH, 0x7F);
    broughtTo(card, ms(7)).command(MPU_CMD_SYSEX_THRU);
    broughtTo(card, ms(8)).command(MPU_CMD_THRU_OFF);
    broughtTo(card, ms(9)).command(MPU_CMD_THRU_ON);
    broughtTo(card, ms(10)).command(MPU_CMD_UART_MODE);
    broughtTo(card, ms(11)).command(MPU_CMD_RESET);
    EXPECT_EQ(sink.routes, (std::vector<midi::ThruRoute>{{0x0000, false},
                                                         {0xFFFF, false},
                                                         {0x0000, false},
                                                         {0xFFFF, false},
                                                         {0xFFFE, false},
                                                         {0x7FFE, false},
                                                         {0x7FFE, true},
                                                         {0x0000, false},
                                                         {0x7FFE, true},
                                                         {0x0000, false},
                                                         {0x0000, false}}));
}

// What a port passes on by the card's route is what the card would have
// passed on itself, in every state of thru: the same bytes, in order (the
// card sends system exclusive in pieces of its own).
TEST(CardThru, PortPassesWhatTheCardWould) {
    const std::vector<Bytes> events = {
        {0x90, 0x3C, 0x40}, {0x91, 0x3C, 0x40}, {0xC0, 0x05},       {0xF8}, {0xF0, 0x7E, 0x01},
        {0x02, 0xF7},       {0xB1, 0x07, 0x64}, {0xF2, 0x01, 0x02}, {0xFE}, {0xE9, 0x00, 0x40},
        {0xF0, 0x43, 0xF7}, {0x81, 0x3C, 0x00}};
    struct State {
        const char* name;
        std::vector<Bytes> commands; // one byte, or a byte and its data
    };
    const std::vector<State> states = {
        {"reset", {}},
        {"thru_off", {{MPU_CMD_THRU_OFF}}},
        {"off_every_channel", {{MPU_CMD_THRU_OFF_ALL_CHANNELS}}},
        {"channel_1_not_accepted", {{MPU_CMD_ACCEPT_CHANNELS_LOW, 0xFE}}},
        {"channel_10_not_accepted", {{MPU_CMD_ACCEPT_CHANNELS_HIGH, 0xFE}}},
        {"sysex_thru", {{MPU_CMD_SYSEX_THRU}}},
        {"sysex_thru_but_thru_off", {{MPU_CMD_SYSEX_THRU}, {MPU_CMD_THRU_OFF}}},
        {"uart", {{MPU_CMD_UART_MODE}}},
    };
    for (const State& state : states) {
        MidiOut sink;
        Card card(CardSettings{}, sink);
        for (const Bytes& command : state.commands) {
            if (command.size() == 2) {
                broughtTo(card, ms(0)).commandWithData(command[0], command[1]);
            } else {
                broughtTo(card, ms(0)).command(command[0]);
            }
        }
        ASSERT_FALSE(sink.routes.empty());
        Bytes byCard, byPort;
        bool inSysex = false;
        for (const Bytes& event : events) {
            card.midiIn(event, ms(1));
            midi::ThruBy thru = midi::thruOfEvent(sink.routes.back(), event, inSysex);
            ASSERT_NE(thru, midi::ThruBy::card) << state.name;
            if (thru == midi::ThruBy::portPassed) {
                byPort.insert(byPort.end(), event.begin(), event.end());
            }
        }
        for (const Sent& sent : sink.sent) {
            byCard.insert(byCard.end(), sent.bytes.begin(), sent.bytes.end());
        }
        EXPECT_EQ(byPort, byCard) << state.name;
    }
}

// Input that the port passed on itself is recorded as any other, never sent a
// second time, and its note is tracked: the reset ends it. Input the port kept
// back is recorded, not sent, and leaves nothing to end.
TEST_F(CardTest, PortThruTrackedNotSent) {
    using midi::ThruBy;
    broughtTo(card, ms(0)).command(MPU_CMD_START_RECORD);
    card.midiIn(Bytes{0x92, 0x40, 0x50}, ms(10), ms(10), midi::ThruBy::portPassed);
    card.midiIn(Bytes{0x93, 0x41, 0x50}, ms(20), ms(20), midi::ThruBy::portHeld);
    card.midiIn(Bytes{0xF0, 0x7E, 0xF7}, ms(25), ms(25), midi::ThruBy::portPassed);
    // Dated ahead of the present: it waits, and keeps its mark.
    card.midiIn(Bytes{0x94, 0x42, 0x50}, ms(30), ms(25), midi::ThruBy::portPassed);
    broughtTo(card, ms(40)).command(MPU_CMD_STOP_RECORD);
    EXPECT_EQ(readAll(card), (Bytes{0x02, 0x92, 0x40, 0x50, 0x02, 0x93, 0x41, 0x50, 0x02, 0x94,
                                    0x42, 0x50, 0x02, 0xFC}));
    EXPECT_TRUE(sink.sent.empty());
    broughtTo(card, ms(50)).command(MPU_CMD_RESET);
    EXPECT_EQ(sink.sent,
              (std::vector<Sent>{{{0x82, 0x40, 0x40}, ms(50)}, {{0x84, 0x42, 0x40}, ms(50)}}));
}

// ---- Record ----

TEST_F(CardTest, RecordingGivesTheExactBytes) {
    ASSERT_EQ(broughtTo(card, Time{0}).command(MPU_CMD_START_RECORD).outcome,
              CommandOutcome::acknowledged);
    card.midiIn(Bytes{0x90, 0x3C, 0x40}, ms(10));           // tick 2
    card.midiIn(Bytes{0xFE}, ms(12));                       // active sensing: not recorded
    card.midiIn(Bytes{0x3E, 0x40}, ms(20));                 // running status on input, tick 4
    card.midiIn(Bytes{0xF0, 0x7E, 0x01, 0xF7}, ms(21));     // sysex: skipped
    card.midiIn(Bytes{0x80, 0xF8, 0x3C, 0x00}, ms(30));     // a clock inside the message, tick 6
    card.midiIn(Bytes{0xE0, 0x00, 0x40}, ms(1300));         // after an overflow at tick 246
    card.midiIn(Bytes{0xD0, 0x10, 0xB0}, ms(1305));         // tick 261
    card.midiIn(Bytes{0x40, 0x7F}, ms(1310));               // tick 262
    card.midiIn(Bytes{0xF2, 0x01, 0x02, 0x7F}, ms(1315));   // song position, then a stray data byte
    card.midiIn(Bytes{0xB0, 0x40, 0x00}, ms(2400));         // at the measure end, tick 480
    broughtTo(card, ms(4850)).command(MPU_CMD_STOP_RECORD); // tick 970
    EXPECT_EQ(readAll(card), (Bytes{0x02, 0x90, 0x3C, 0x40, //
                                    0x02, 0x3E, 0x40,       //
                                    0x02, 0x80, 0x3C, 0x00, //
                                    0xF8,                   // tick 246
                                    0x0E, 0xE0, 0x00, 0x40, //
                                    0x01, 0xD0, 0x10,       //
                                    0x01, 0xB0, 0x40, 0x7F, //
                                    0xDA, 0xF9,             // measure end, tick 480
                                    0x00, 0x40, 0x00,       // running status survives the mark
                                    0xF8,                   // tick 720
                                    0xF8, 0x00, 0xF9,       // tick 960: overflow, then measure end
                                    0x0A, 0xFC}));
    // MIDI thru: every channel message, at its arrival.
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(10)},
                                            {{0x90, 0x3E, 0x40}, ms(20)},
                                            {{0x80, 0x3C, 0x00}, ms(30)},
                                            {{0xE0, 0x00, 0x40}, ms(1300)},
                                            {{0xD0, 0x10}, ms(1305)},
                                            {{0xB0, 0x40, 0x7F}, ms(1310)},
                                            {{0xB0, 0x40, 0x00}, ms(2400)}}));
    EXPECT_EQ(card.nextDue(), std::nullopt);
}

TEST_F(CardTest, ArrivalDecidesTheTick) {
    broughtTo(card, Time{0}).command(MPU_CMD_START_RECORD);
    EXPECT_EQ(card.nextDue(), ms(1200));
    card.advance(ms(1200));
    EXPECT_EQ(readAll(card), Bytes{0xF8});
    EXPECT_EQ(card.nextDue(), ms(2400));
    card.advance(ms(2400));
    EXPECT_EQ(readAll(card), (Bytes{0xF8, 0x00, 0xF9}));
    // A message that reaches the card late keeps the tick it arrived at; one
    // that arrived before the marks already sent counts from the last of them.
    card.advance(ms(2450));
    card.midiIn(Bytes{0x90, 0x3C, 0x40}, ms(2410));
    EXPECT_EQ(readAll(card), (Bytes{0x02, 0x90, 0x3C, 0x40}));
    card.midiIn(Bytes{0x90, 0x3E, 0x40}, ms(2390));
    EXPECT_EQ(readAll(card), (Bytes{0x00, 0x3E, 0x40}));
    // A new recording starts its ticks, measures and running status afresh.
    broughtTo(card, ms(3000)).command(MPU_CMD_START_RECORD);
    card.midiIn(Bytes{0x90, 0x3C, 0x00}, ms(3005));
    EXPECT_EQ(readAll(card), (Bytes{0x01, 0x90, 0x3C, 0x00}));
    EXPECT_EQ(card.nextDue(), ms(3005 + 1200));
}

// MIDI IN dated ahead of the present (a port's clock runs up to a period ahead)
// waits for its time: what plays before it leaves on time, and the input is
// passed on and recorded at its own time, in the order of the times.
TEST_F(CardTest, EarlyInputWaitsForItsTime) {
    broughtTo(card, Time{0}).command(MPU_CMD_START_RECORD);
    startPlay(0x01);
    ASSERT_EQ(readAll(card), Bytes{0xF0});
    write(card, {0x0A, 0x90, 0x3C, 0x40}, Time{0}); // due at tick 10, 50 ms
    card.advance(ms(10));
    card.midiIn(Bytes{0x90, 0x40, 0x40}, ms(100), ms(10));
    card.midiIn(Bytes{0x90, 0x3E, 0x40}, ms(80), ms(10));
    EXPECT_EQ(sink.sent, std::vector<Sent>{}) << "nothing may leave before its time";
    EXPECT_EQ(card.hostPending(), 0u);
    EXPECT_EQ(card.nextDue(), ms(50));
    card.advance(ms(50));
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(50)}}));
    EXPECT_EQ(readAll(card), Bytes{0xF0});
    EXPECT_EQ(card.nextDue(), ms(80));
    card.advance(ms(100));
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0x90, 0x3C, 0x40}, ms(50)},
                                            {{0x90, 0x3E, 0x40}, ms(80)},
                                            {{0x90, 0x40, 0x40}, ms(100)}}));
    EXPECT_EQ(readAll(card), (Bytes{0x10, 0x90, 0x3E, 0x40, 0x04, 0x40, 0x40}));
    // Input that is not ahead of the present is taken at once, at its own time.
    card.midiIn(Bytes{0x80, 0x40, 0x00}, ms(90), ms(100));
    EXPECT_EQ(sink.sent.back(), (Sent{{0x80, 0x40, 0x00}, ms(90)}));
}

/// Splits recorded data into the events a host plays back, one per request.
std::vector<Bytes> splitEvents(const Bytes& data) {
    std::vector<Bytes> events;
    std::uint8_t status = 0;
    for (std::size_t at = 0; at < data.size();) {
        std::size_t length = 1;
        if (data[at] <= MPU_MAX_TIMING && at + 1 < data.size()) {
            std::uint8_t next = data[at + 1];
            if (next == MPU_MEASURE_END || next == MPU_DATA_END) {
                length = 2;
            } else {
                if (next >= 0x80) {
                    status = next;
                }
                std::size_t dataBytes = (status & 0xE0) == 0xC0 ? 1 : 2;
                length = 1 + (next >= 0x80 ? 1 : 0) + dataBytes;
            }
        }
        events.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() +
                                static_cast<std::ptrdiff_t>(std::min(at + length, data.size())));
        at += length;
    }
    return events;
}

TEST_F(CardTest, RecordedDataPlaysBackInTime) {
    broughtTo(card, Time{0}).command(MPU_CMD_START_RECORD);
    std::vector<Sent> performance;
    std::int64_t tick = 0;
    for (int i = 0; i < 400; ++i) {
        tick += (i * 37) % 301; // gaps past 240 ticks and across measure ends
        Bytes message;
        switch (i % 5) {
        case 0:
        case 1:
            message = {0x90, static_cast<std::uint8_t>(0x30 + i % 12), 0x40};
            break;
        case 2:
            message = {0x80, static_cast<std::uint8_t>(0x30 + (i - 2) % 12), 0x00};
            break;
        case 3:
            message = {0xE1, static_cast<std::uint8_t>(i & 0x7F), 0x40};
            break;
        default:
            message = {0xC2, static_cast<std::uint8_t>(i & 0x7F)};
            break;
        }
        performance.push_back({message, ms(tick * 5)});
        card.midiIn(message, ms(tick * 5));
    }
    broughtTo(card, ms(tick * 5 + 100)).command(MPU_CMD_STOP_RECORD);
    Bytes recorded = readAll(card);

    MidiOut out;
    Card player(CardSettings{}, out);
    broughtTo(player, Time{0}).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
    broughtTo(player, Time{0}).command(MPU_CMD_START_PLAY);
    std::vector<Bytes> events = splitEvents(recorded);
    // Each event once, and no request beyond them.
    Host host(player, out, {events}, false);
    host.serve(Time::max());
    EXPECT_TRUE(host.endSeen);
    EXPECT_EQ(host.handed(0), events.size());
    EXPECT_EQ(player.nextDue(), std::nullopt);
    EXPECT_EQ(out.sent, performance);
}

TEST_F(CardTest, TimebaseKeepsMeasureEnd) {
    broughtTo(card, Time{0}).command(MPU_CMD_START_RECORD);
    card.advance(ms(1500)); // an overflow at tick 240; tick 300 runs now
    broughtTo(card, ms(1500)).command(MPU_CMD_TIMEBASE_48);
    // Ticks are now 12.5 ms long, but the measure keeps its place in beats:
    // it ends after its fourth beat, at 2400 ms, 72 ticks on (tick 372).
    EXPECT_EQ(card.nextDue(), ms(2400));
    card.advance(ms(2400));
    EXPECT_EQ(readAll(card), (Bytes{0xF8, 0x84, 0xF9}));
}

// ---- UART mode ----

// System exclusive sent at once (0xDF) leaves in pieces of 4096 bytes, the
// whole of it in order, the last with its end.
TEST_F(CardTest, HostSysexLeavesInPieces) {
    Bytes sysex = {0xF0};
    for (int i = 0; i < 8200; ++i) {
        sysex.push_back(static_cast<std::uint8_t>(i & 0x7F));
    }
    sysex.push_back(0xF7);
    broughtTo(card, Time{0}).command(MPU_CMD_WANT_TO_SEND_SYSTEM);
    write(card, sysex, Time{0});
    std::vector<std::size_t> sizes;
    Bytes sent;
    for (const Sent& piece : sink.sent) {
        sizes.push_back(piece.bytes.size());
        sent.insert(sent.end(), piece.bytes.begin(), piece.bytes.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 10}));
    EXPECT_EQ(sent, sysex);
}

TEST_F(CardTest, UartPassesBytesBothWays) {
    ASSERT_EQ(broughtTo(card, Time{0}).command(MPU_CMD_UART_MODE).outcome,
              CommandOutcome::acknowledged);
    EXPECT_TRUE(card.inUartMode());
    card.midiIn(Bytes{0xFE, 0x90, 0x3C}, ms(1));
    card.midiIn(Bytes{0x40, 0xF8, 0xF0, 0x01, 0xF7}, ms(2));
    EXPECT_EQ(readAll(card), (Bytes{0xFE, 0x90, 0x3C, 0x40, 0xF8, 0xF0, 0x01, 0xF7}));
    write(card, {0xFE, 0x90}, ms(3));
    write(card, {0x3C, 0x40, 0x12}, ms(4));
    EXPECT_EQ(sink.sent, (std::vector<Sent>{{{0xFE, 0x90}, ms(3)}, {{0x3C, 0x40, 0x12}, ms(4)}}));
    for (std::uint8_t command : {MPU_CMD_UART_MODE, MPU_CMD_START_PLAY, MPU_CMD_START_RECORD,
                                 MPU_REQ_VERSION, MPU_CMD_CLEAR_PLAY_MAP}) {
        EXPECT_EQ(broughtTo(card, ms(5)).command(command).outcome, CommandOutcome::noAcknowledge);
    }
    EXPECT_EQ(broughtTo(card, ms(5)).commandWithData(MPU_CMD_SET_TEMPO, 50).outcome,
              CommandOutcome::noAcknowledge);
    EXPECT_TRUE(card.inUartMode());
    EXPECT_EQ(broughtTo(card, ms(6)).command(MPU_CMD_RESET).outcome, CommandOutcome::acknowledged);
    EXPECT_FALSE(card.inUartMode());
    EXPECT_EQ(broughtTo(card, ms(7)).command(MPU_REQ_TEMPO).reply, 100);
    // Intelligent mode again: active sensing is not passed to the host.
    card.midiIn(Bytes{0xFE}, ms(8));
    EXPECT_EQ(card.hostPending(), 0u);
}

// Entering UART mode clears what waited for the host in intelligent mode, as a
// reset does: a track request or recorded data would read as MIDI IN.
TEST_F(CardTest, UartStartsWithNothing) {
    struct Case {
        const char* name;
        std::function<void(Card&)> leaveBytes;
    };
    const std::vector<Case> cases = {
        {"a track request",
         [](Card& c) {
             broughtTo(c, Time{0}).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
             broughtTo(c, Time{0}).command(MPU_CMD_START_PLAY);
         }},
        {"recorded data",
         [](Card& c) {
             broughtTo(c, Time{0}).command(MPU_CMD_START_RECORD);
             c.midiIn(Bytes{0x90, 0x3C, 0x40}, ms(5));
         }},
    };
    for (const Case& c : cases) {
        MidiOut out;
        Card fresh{CardSettings{}, out};
        c.leaveBytes(fresh);
        ASSERT_GT(fresh.hostPending(), 0u) << c.name;
        ASSERT_EQ(broughtTo(fresh, ms(10)).command(MPU_CMD_UART_MODE).outcome,
                  CommandOutcome::acknowledged);
        EXPECT_EQ(fresh.hostPending(), 0u) << c.name;
        fresh.midiIn(Bytes{0xF8}, ms(11));
        EXPECT_EQ(readAll(fresh), Bytes{0xF8}) << c.name;
    }
}

// In UART mode a full buffer refuses the bytes that do not fit, and counts
// them, rather than dropping the oldest without a word.
TEST_F(CardTest, FullBufferRefusesUartBytes) {
    broughtTo(card, Time{0}).command(MPU_CMD_UART_MODE);
    Bytes in(16384 + 10);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<std::uint8_t>(i % 251);
    }
    card.midiIn(in, ms(1));
    EXPECT_EQ(card.hostPending(), 16384u);
    Bytes out = readAll(card);
    EXPECT_EQ(out, Bytes(in.begin(), in.begin() + 16384));
    mpu401::HostLoss lost = card.takeLosses();
    EXPECT_EQ(lost.uartBytes, 10u);
    EXPECT_EQ(lost.messages, 0u);
    EXPECT_FALSE(card.takeLosses().any());
}

// The recorded stream as events: each a timing byte and a whole message or
// mark, or a lone overflow. False when the stream stops inside an event or
// holds what no recording makes.
struct RecordedEvent {
    std::int64_t tick = 0; // from the start of the recording
    Bytes message;         // status put back; empty for a mark
    std::uint8_t mark = 0;
};

bool parseRecorded(const Bytes& stream, std::vector<RecordedEvent>& events) {
    std::int64_t tick = 0;
    std::uint8_t status = 0;
    for (std::size_t i = 0; i < stream.size();) {
        std::uint8_t timing = stream[i++];
        if (timing == MPU_TIMING_OVERFLOW) {
            tick += 240;
            continue;
        }
        if (timing >= 0xF0 || i >= stream.size()) {
            return false;
        }
        tick += timing;
        RecordedEvent event{tick, {}, 0};
        std::uint8_t first = stream[i];
        if (first == MPU_MEASURE_END || first == MPU_DATA_END) {
            event.mark = first;
            ++i;
        } else {
            if (first >= 0x80) {
                status = first;
                ++i;
            }
            if (status < 0x80 || status >= 0xF0) {
                return false;
            }
            std::size_t data = (status & 0xE0) == 0xC0 ? 1 : 2;
            if (i + data > stream.size()) {
                return false;
            }
            event.message.push_back(status);
            for (std::size_t d = 0; d < data; ++d) {
                if (stream[i] >= 0x80) {
                    return false;
                }
                event.message.push_back(stream[i++]);
            }
        }
        events.push_back(event);
    }
    return true;
}

// A burst that overflows the buffer between two reads: the messages that fit
// are delivered whole, the rest are refused whole and counted; what comes
// after still carries its right tick, the overflows that were owed included.
TEST_F(CardTest, FullBufferRefusesMessages) {
    broughtTo(card, Time{0}).command(MPU_CMD_START_RECORD);
    const std::size_t burst = 10000;
    for (std::size_t i = 0; i < burst; ++i) {
        // Alternating channels, so that running status does not shorten them.
        card.midiIn(Bytes{static_cast<std::uint8_t>(0x90 | i % 2),
                          static_cast<std::uint8_t>(i % 128), 0x40},
                    ms(5));
    }
    // Nobody reads for 3 s: two timing overflows fall due with no room.
    card.advance(ms(3005));
    Bytes stream = readAll(card);
    card.midiIn(Bytes{0x92, 0x3C, 0x40}, ms(3500));         // tick 700
    broughtTo(card, ms(4000)).command(MPU_CMD_STOP_RECORD); // tick 800
    Bytes rest = readAll(card);
    stream.insert(stream.end(), rest.begin(), rest.end());

    std::vector<RecordedEvent> events;
    ASSERT_TRUE(parseRecorded(stream, events)) << "the stream stops inside an event";
    mpu401::HostLoss lost = card.takeLosses();
    std::size_t delivered = 0;
    for (const RecordedEvent& event : events) {
        if (!event.message.empty() && event.message[0] <= 0x91) {
            EXPECT_EQ(event.tick, 1);
            EXPECT_EQ(event.message[1], delivered % 128);
            ++delivered;
        }
    }
    EXPECT_GT(delivered, 4000u);
    EXPECT_EQ(delivered + lost.messages, burst);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].message, (Bytes{0x92, 0x3C, 0x40}));
    EXPECT_EQ(events[events.size() - 2].tick, 700);
    EXPECT_EQ(events.back().mark, MPU_DATA_END);
    EXPECT_EQ(events.back().tick, 800);
}

// System data into a buffer with `room` bytes left: a message that fits
// goes whole, one that does not is refused whole and counted; a system
// exclusive message cut so is closed where it was cut, and what follows of
// it is no longer the host's.
TEST_F(CardTest, FullBufferRefusesSystemData) {
    // 0xF0, then data bytes up to `length` bytes in all, ended by 0xF7 when longer than 64.
    auto sysex = [](std::size_t length) {
        Bytes bytes(length, 0x01);
        bytes[0] = 0xF0;
        if (length > 64) {
            bytes.back() = 0xF7;
        }
        return bytes;
    };
    Bytes cutSysex = sysex(64); // its first piece, closed
    cutSysex.insert(cutSysex.begin(), 0xFF);
    cutSysex.push_back(0xF7);
    struct Case {
        const char* name;
        std::size_t room;
        std::vector<Bytes> pieces; // arriving at MIDI IN, then the host reads all
        Bytes later;               // arriving after that
        Bytes host;                // what the host reads after the buffer's fill
        std::size_t lost;
    };
    const std::vector<Case> cases = {
        {"real_time_fits", 2, {{0xFE}}, {}, {0xFF, 0xFE}, 0},
        {"real_time_refused", 1, {{0xFE}}, {}, {}, 1},
        {"common_fits", 4, {{0xF2, 0x01, 0x02}}, {}, {0xFF, 0xF2, 0x01, 0x02}, 0},
        {"common_refused", 3, {{0xF2, 0x01, 0x02}}, {}, {}, 1},
        {"sysex_fits", 5, {{0xF0, 0x43, 0x10, 0xF7}}, {}, {0xFF, 0xF0, 0x43, 0x10, 0xF7}, 0},
        // Taken in pieces of 64 bytes: the second does not fit.
        {"sysex_cut", 66, {sysex(74)}, {0x15, 0xF7}, cutSysex, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiOut out;
        Card fresh(CardSettings{}, out);
        for (std::uint8_t command : Bytes{0x97, 0x38, 0x39, 0x22}) {
            broughtTo(fresh, Time{0}).command(command);
        }
        // 4,096 messages of 4 bytes fill the buffer.
        for (std::size_t i = 0; i < 4096; ++i) {
            fresh.midiIn(Bytes{static_cast<std::uint8_t>(0x90 | i % 2),
                               static_cast<std::uint8_t>(i % 128), 0x40},
                         ms(5));
        }
        ASSERT_EQ(fresh.hostPending(), 16384u);
        Bytes freed(c.room);
        ASSERT_EQ(fresh.hostRead(freed), c.room);
        for (const Bytes& piece : c.pieces) {
            fresh.midiIn(piece, ms(5));
        }
        Bytes all = readAll(fresh);
        ASSERT_GE(all.size(), 16384 - c.room);
        Bytes host(all.begin() + static_cast<std::ptrdiff_t>(16384 - c.room), all.end());
        if (!c.later.empty()) {
            fresh.midiIn(c.later, ms(5));
            Bytes rest = readAll(fresh);
            host.insert(host.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(fresh.takeLosses().messages, c.lost);
    }
}

// ---- Tempo, timebase and requests ----

TEST_F(CardTest, TempoAndTimebaseSetTheTick) {
    struct Case {
        std::uint8_t tempo;
        std::uint8_t timebaseCommand;
        std::int64_t ticksPerMinute; // tempo (after clamping) x timebase
    };
    const std::vector<Case> cases = {
        {100, 0xC5, 100 * 120}, {100, 0xC2, 100 * 48},  {120, 0xC3, 120 * 72},
        {60, 0xC4, 60 * 96},    {250, 0xC6, 250 * 144}, {8, 0xC7, 8 * 168},
        {97, 0xC8, 97 * 192},   {3, 0xC5, 8 * 120},     {255, 0xC5, 250 * 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.tempo) << " " << std::hex << int(c.timebaseCommand));
        MidiOut out;
        Card fresh(CardSettings{}, out);
        broughtTo(fresh, Time{0}).commandWithData(MPU_CMD_SET_TEMPO, c.tempo);
        broughtTo(fresh, Time{0}).command(c.timebaseCommand);
        broughtTo(fresh, Time{0}).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
        broughtTo(fresh, Time{0}).command(MPU_CMD_START_PLAY);
        broughtTo(fresh, Time{0}).hostWrite(Bytes{0xEF, 0x90, 0x3C, 0x40});
        auto due = fresh.nextDue();
        ASSERT_TRUE(due);
        std::int64_t ns = (239 * 60'000'000'000LL + c.ticksPerMinute - 1) / c.ticksPerMinute;
        EXPECT_EQ(due->count(), ns);
        EXPECT_EQ(broughtTo(fresh, Time{0}).command(MPU_REQ_TEMPO).reply,
                  std::clamp(c.tempo, std::uint8_t{8}, std::uint8_t{250}));
    }
}

TEST(CardReset, TakesItsTimebase) {
    struct Case {
        unsigned timebase;
        std::int64_t ticksPerMinute; // 100 beats a minute x the timebase the card takes
    };
    // A value the card cannot be set to leaves the card's own 120.
    const std::vector<Case> cases = {
        {192, 100 * 192}, {48, 100 * 48}, {120, 100 * 120}, {100, 100 * 120}, {0, 100 * 120}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timebase);
        CardSettings settings;
        settings.timebase = c.timebase;
        MidiOut out;
        Card card(settings, out);
        // A timebase command lasts until the next reset only.
        broughtTo(card, Time{0}).command(0xC2);
        broughtTo(card, Time{0}).command(MPU_CMD_RESET);
        broughtTo(card, Time{0}).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
        broughtTo(card, Time{0}).command(MPU_CMD_START_PLAY);
        broughtTo(card, Time{0}).hostWrite(Bytes{0xEF, 0x90, 0x3C, 0x40});
        auto due = card.nextDue();
        ASSERT_TRUE(due);
        EXPECT_EQ(due->count(), (239 * 60'000'000'000LL + c.ticksPerMinute - 1) / c.ticksPerMinute);
    }
}

TEST_F(CardTest, TempoChangeRetimesTheRest) {
    startPlay(0x01);
    readAll(card);
    write(card, {0x64, 0x90, 0x3C, 0x40}, Time{0}); // tick 100, 500 ms
    card.advance(ms(500));
    readAll(card);
    write(card, {0x64, 0x80, 0x3C, 0x40}, ms(500)); // tick 200
    broughtTo(card, ms(600)).commandWithData(MPU_CMD_SET_TEMPO, 200);
    // 20 ticks passed at 5 ms; the other 80 take 2.5 ms each.
    EXPECT_EQ(card.nextDue(), ms(800));
}

TEST_F(CardTest, LongPlayDoesNotDrift) {
    broughtTo(card, Time{0}).commandWithData(MPU_CMD_SET_TEMPO, 97);
    broughtTo(card, Time{0}).command(0xC4); // 96 ticks per beat: a tick is not a whole number of ns
    startPlay(0x01);
    const int events = 20'000;
    std::vector<Bytes> track(events, Bytes{0xEF, 0x10, 0x00}); // running status
    track[0] = Bytes{0xEF, 0xB0, 0x10, 0x00};
    serve({track}, ms(1'000'000'000));
    ASSERT_EQ(sink.sent.size(), static_cast<std::size_t>(events));
    std::int64_t ticks = 239LL * events;
    std::int64_t ticksPerMinute = 97 * 96;
    std::int64_t ns = (ticks * 60'000'000'000LL + ticksPerMinute - 1) / ticksPerMinute;
    EXPECT_EQ(sink.sent.back().due.count(), ns);
}

TEST_F(CardTest, RequestsAreAnswered) {
    CardSettings settings;
    settings.version = 0x21;
    settings.revision = 0x07;
    settings.tempo = 132;
    MidiOut out;
    Card tuned(settings, out);
    EXPECT_EQ(broughtTo(tuned, Time{0}).command(MPU_REQ_VERSION).reply, 0x21);
    EXPECT_EQ(broughtTo(tuned, Time{0}).command(MPU_REQ_REVISION).reply, 0x07);
    EXPECT_EQ(broughtTo(tuned, Time{0}).command(MPU_REQ_TEMPO).reply, 132);
    broughtTo(tuned, Time{0}).commandWithData(MPU_CMD_SET_TEMPO, 90);
    EXPECT_EQ(broughtTo(tuned, Time{0}).command(MPU_REQ_TEMPO).reply, 90);
    broughtTo(tuned, Time{0}).command(MPU_CMD_RESET);
    EXPECT_EQ(broughtTo(tuned, Time{0}).command(MPU_REQ_TEMPO).reply, 132);
    EXPECT_EQ(broughtTo(tuned, Time{0}).command(MPU_CMD_CLEAR_PLAY_MAP).reply, std::nullopt);

    // Play counters: ticks since the track's last event, at most 255.
    startPlay(0x03);
    readAll(card);
    write(card, {0x04, 0x90, 0x3C, 0x40}, Time{0}); // track 1, tick 4
    card.advance(ms(20));
    EXPECT_EQ(broughtTo(card, ms(50)).command(MPU_REQ_PLAY_COUNTER).reply, 6);
    EXPECT_EQ(broughtTo(card, ms(50)).command(MPU_REQ_PLAY_COUNTER + 1).reply, 10);
    EXPECT_EQ(broughtTo(card, ms(5000)).command(MPU_REQ_PLAY_COUNTER).reply, 255);
    readAll(card);

    // The record counter counts from the last timing reference, then clears.
    broughtTo(card, ms(6000)).command(MPU_CMD_START_RECORD);
    EXPECT_EQ(broughtTo(card, ms(6100)).command(MPU_REQ_RECORD_COUNTER).reply, 20);
    EXPECT_EQ(broughtTo(card, ms(6100)).command(MPU_REQ_RECORD_COUNTER).reply, 0);
    card.midiIn(Bytes{0x90, 0x3C, 0x40}, ms(6150));
    EXPECT_EQ(readAll(card), (Bytes{0x0A, 0x90, 0x3C, 0x40}));
}

TEST(CardCommands, DefinedAndIllegal) {
    struct Case {
        std::uint8_t command;
        bool defined;
        bool data;
    };
    const std::vector<Case> cases = {
        {0x00, true, false},  {0x0A, true, false},  {0x0C, false, false}, {0x1F, false, false},
        {0x2B, true, false},  {0x2D, false, false}, {0x30, true, false},  {0x31, false, false},
        {0x36, true, false},  {0x3A, false, false}, {0x3F, true, false},  {0x40, true, false},
        {0x7F, true, false},  {0x80, true, false},  {0x81, false, false}, {0x82, true, false},
        {0x91, true, false},  {0x92, false, false}, {0x93, false, false}, {0x94, true, false},
        {0xA7, true, false},  {0xA8, false, false}, {0xAE, false, false}, {0xB0, false, false},
        {0xB1, true, false},  {0xBB, false, false}, {0xC1, false, false}, {0xC8, true, false},
        {0xC9, false, false}, {0xD7, true, false},  {0xD8, false, false}, {0xDF, true, false},
        {0xE0, true, true},   {0xE3, false, false}, {0xEC, true, true},   {0xEF, true, true},
        {0xF0, false, false}, {0xFE, false, false}, {0xFF, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.command));
        EXPECT_EQ(mpu401::isDefinedCommand(c.command), c.defined);
        EXPECT_EQ(mpu401::takesDataByte(c.command), c.data);
        CommandOutcome expected =
            c.defined ? CommandOutcome::acknowledged : CommandOutcome::illegal;
        MidiOut out;
        Card plain(CardSettings{}, out);
        EXPECT_EQ(broughtTo(plain, Time{0}).command(c.command).outcome, expected);
        Card withData(CardSettings{}, out);
        EXPECT_EQ(broughtTo(withData, Time{0}).commandWithData(c.command, 0x01).outcome, expected);
    }
}

// ---- Robustness ----

TEST(CardRobustness, RandomTrafficIsSafe) {
    std::mt19937 random(20261222);
    auto byte = [&random] { return static_cast<std::uint8_t>(random() & 0xFF); };
    struct CheckingSink : mpu401::MidiSink {
        void midiOut(std::span<const std::uint8_t> bytes, Time) override {
            ASSERT_FALSE(bytes.empty());
            ++count;
        }
        std::size_t count = 0;
    } out;
    Card card(CardSettings{}, out);
    Time now{0};
    // Commands the programs use, weighted in, so that play and record get far.
    const Bytes common = {
        MPU_CMD_START_PLAY,     MPU_CMD_STOP_PLAY,           MPU_CMD_START_RECORD,
        MPU_CMD_STOP_RECORD,    MPU_CMD_UART_MODE,           MPU_CMD_RESET,
        MPU_CMD_CLEAR_PLAY_MAP, MPU_CMD_CLEAR_PLAY_COUNTERS, MPU_REQ_PLAY_COUNTER};
    for (int step = 0; step < 200'000; ++step) {
        Bytes bytes(random() % 8);
        for (std::uint8_t& b : bytes) {
            b = (random() % 2) ? byte() : static_cast<std::uint8_t>(byte() & 0x7F);
        }
        switch (random() % 8) {
        case 0:
            broughtTo(card, now).command(random() % 4 ? common[random() % common.size()] : byte());
            break;
        case 1:
            broughtTo(card, now).commandWithData(random() % 2 ? MPU_CMD_ACTIVE_TRACKS : byte(),
                                                 byte());
            break;
        case 2:
        case 3:
            broughtTo(card, now).hostWrite(bytes);
            break;
        case 4:
            card.midiIn(bytes, now + std::chrono::microseconds(random() % 20'000) - ms(10));
            break;
        case 5:
            now += std::chrono::microseconds(random() % 50'000);
            card.advance(now);
            break;
        default: {
            std::array<std::uint8_t, 20> block{};
            card.hostRead(block);
            break;
        }
        }
        ASSERT_LE(card.hostPending(), 16384u);
        if (auto due = card.nextDue()) {
            ASSERT_GT(*due, now);
        }
    }
    broughtTo(card, now).silence();
    std::size_t before = out.count;
    broughtTo(card, now).silence();
    EXPECT_EQ(out.count, before);
}

} // namespace
