// Play handed ahead of its time: the card gives each played message to its
// sink a lead before it is due, with its due time; a stop, a clear of the
// play map, a reset or the process end withdraws from the port what is not
// yet due, and the card's sweep still leaves no note sounding and no pedal
// down, whichever of the handed messages had already left.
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
using card_host::Host;
using card_host::Sent;

class PlayLead : public ::testing::Test {
  protected:
    // A port that places messages on their due times: what was withdrawn before
    // its time never leaves.
    card_host::MidiOut port;
    Card card{CardSettings{}, port};

    // Starts track 1 at time 0 and answers each of its requests from `events`
    // as it comes, in steps of `step` up to `until`.
    void play(const std::vector<Bytes>& events, Time until, Time step = 1ms) {
        broughtTo(card, Time(0)).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
        broughtTo(card, Time(0)).command(MPU_CMD_START_PLAY);
        Host(card, port, {events}, false).step(Time(0), until, step);
    }
};

// At 5 ms a tick (tempo 100, timebase 120): 0x14 is 100 ms.
TEST_F(PlayLead, HandsAheadWithDueTime) {
    card.setPlayLead(10ms);
    play({{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}, {0x14, 0x90, 0x3E, 0x40}}, 195ms);
    ASSERT_EQ(port.queued.size(), 3u);
    std::vector<std::pair<Time, Time>> times;
    for (const Sent& m : port.queued) {
        times.emplace_back(m.handed, m.due);
    }
    EXPECT_EQ(times,
              (std::vector<std::pair<Time, Time>>{{0ms, 0ms}, {90ms, 100ms}, {190ms, 200ms}}));
    // The next one is asked for at once and handed 10 ms before its time.
    EXPECT_EQ(card.nextDue(), std::nullopt);
    const Bytes last = {0x14, 0x80, 0x3E, 0x40};
    broughtTo(card, 195ms).hostWrite(last);
    EXPECT_EQ(card.nextDue(), std::optional<Time>(290ms));
}

// The end of the track reaches the host at its own tick, not a lead early: a
// host that stops play at the end would otherwise withdraw the last message.
TEST_F(PlayLead, EndComesAtItsOwnTick) {
    card.setPlayLead(10ms);
    broughtTo(card, Time(0)).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
    broughtTo(card, Time(0)).command(MPU_CMD_START_PLAY);
    const std::vector<Bytes> events = {
        {0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}, {0x14, 0xFC}};
    Host host(card, port, {events}, false);
    host.step(Time(0), 250ms, 1ms);
    ASSERT_EQ(host.endSeen, std::optional<Time>(200ms));
    // Ending play there withdraws nothing that was still to leave.
    broughtTo(card, *host.endSeen).command(MPU_CMD_STOP_PLAY);
    ASSERT_EQ(port.queued.size(), 2u);
    EXPECT_EQ(port.queued[1].bytes, (Bytes{0x80, 0x3C, 0x40}));
}

struct StopCase {
    const char* name;
    std::vector<Bytes> events;
    Time stopAt;
    std::uint8_t command;  // the stop, the clear of the play map, the reset, or 0: the process end
    std::size_t withdrawn; // messages queued ahead that never leave
};

class LeadStop : public PlayLead, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LeadStop, Sweeps) {
    const StopCase& c = GetParam();
    card.setPlayLead(10ms);
    play(c.events, c.stopAt);
    std::size_t before = port.queued.size();
    std::size_t dueLater = static_cast<std::size_t>(std::count_if(
        port.queued.begin(), port.queued.end(), [&](const Sent& m) { return m.due > c.stopAt; }));
    EXPECT_EQ(dueLater, c.withdrawn);
    port.now = c.stopAt;
    if (c.command == 0) {
        broughtTo(card, c.stopAt).silence();
    } else {
        broughtTo(card, c.stopAt).command(c.command);
    }
    EXPECT_EQ(port.withdrawals, (std::vector<Time>{c.stopAt}));
    EXPECT_LE(before - c.withdrawn, port.queued.size());
    card_host::Heard heard = hear(port.leaving());
    EXPECT_EQ(heard.notesOn, 0);
    EXPECT_EQ(heard.pedalsDown, 0);
}

const std::vector<StopCase> stopCases = {
    // The note-off was handed ahead; the stop comes before it is due.
    {"note_off_ahead", {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}}, 95ms, 0x05, 1},
    // A note-on handed ahead never sounds; a chord's note-offs ahead are swept.
    {"note_on_ahead", {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x90, 0x3E, 0x40}}, 95ms, 0x05, 1},
    // The sustain pedal's release was handed ahead.
    {"pedal_ahead", {{0x00, 0xB0, 0x40, 0x7F}, {0x14, 0xB0, 0x40, 0x00}}, 95ms, 0x05, 1},
    {"clear_play_map", {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}}, 95ms, 0xB9, 1},
    {"reset", {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}}, 95ms, 0xFF, 1},
    {"exit", {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x80, 0x3C, 0x40}}, 95ms, 0, 1},
    {"exit_pedal", {{0x00, 0xB0, 0x40, 0x7F}, {0x14, 0xB0, 0x40, 0x00}}, 95ms, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Lead, LeadStop, ::testing::ValuesIn(stopCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace

namespace {

// A tempo change while messages are handed ahead: what is ahead is withdrawn
// and handed again at its new time, each message once; nothing plays at the
// old tempo and none is lost or doubled.
TEST_F(PlayLead, TempoChangeRetimesAhead) {
    card.setPlayLead(100ms);
    std::vector<Bytes> events;
    for (int i = 0; i < 8; ++i) {
        events.push_back({0x0A, 0x90, static_cast<std::uint8_t>(0x30 + i), 0x40}); // 50 ms apart
    }
    play(events, 120ms);
    // Handed so far: due 50, 100, ... up to 220 ms (the lead ahead of 120 ms).
    port.now = 120ms;
    broughtTo(card, 120ms).commandWithData(MPU_CMD_SET_TEMPO, 200); // twice as fast from here
    // From here every request is answered with another note.
    Host(card, port, {std::vector<Bytes>(400, Bytes{0x0A, 0x90, 0x7F, 0x40})}, false)
        .step(121ms, 400ms, 1ms);
    std::vector<std::pair<int, Time>> keys;
    for (const Sent& m : port.leaving()) {
        if (m.bytes[1] < 0x7F) {
            keys.emplace_back(m.bytes[1] - 0x30, m.due);
        }
    }
    // Ticks 10, 20: 50 and 100 ms at 5 ms a tick; tick 24 at the change
    // (120 ms), then 2.5 ms a tick. The five events handed before the change
    // (the later answers are other notes).
    EXPECT_EQ(keys, (std::vector<std::pair<int, Time>>{
                        {0, 50ms}, {1, 100ms}, {2, 135ms}, {3, 160ms}, {4, 185ms}}));
}

} // namespace
