// MIDI IN from a port reaches the card in the order it came, whatever the
// dates the port gave it: the times the port set hands the card never step
// back, so that the take holds the input in that order and the notes that
// thru passed on end as they were played. The dates in the rows are those
// that a JACK port gave under load.
#include "card/card.h"
#include "mpu401/protocol.h"
#include "portSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using mpu401::Time;
using Bytes = std::vector<std::uint8_t>;

Time us(std::int64_t count) {
    return std::chrono::microseconds(count);
}

// MIDI OUT: what the card sends, in order.
struct Sink final : mpu401::MidiSink {
    std::vector<Bytes> sent;
    void midiOut(std::span<const std::uint8_t> bytes, Time) override {
        sent.emplace_back(bytes.begin(), bytes.end());
    }
};

// A message in the order its port handed it on: the date the port gave it,
// and when the driver took it from the port.
struct PortInput {
    Bytes bytes;
    std::int64_t datedUs;
    std::int64_t handedUs;
};

// The channel messages of a recording (each after its timing byte, with
// running status), without their timing.
std::vector<Bytes> recordedMessages(const Bytes& data) {
    std::vector<Bytes> messages;
    std::uint8_t status = 0;
    for (std::size_t at = 1; at < data.size(); ++at) {
        if (data[at] >= 0x80) {
            status = data[at++];
        }
        Bytes message{status};
        std::size_t end = std::min(data.size(), at + ((status & 0xE0) == 0xC0 ? 1 : 2));
        message.insert(message.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(end));
        messages.push_back(message);
        at = end; // the next timing byte
    }
    return messages;
}

TEST(InputOrder, TakenInTheOrderItCame) {
    struct Case {
        const char* name;
        midi::ThruBy thru;
        std::vector<PortInput> input;
    };
    // Period: 2.67 ms (128 frames at 48 kHz).
    const std::vector<Case> cases = {
        // A callback that ran late dated its cycle by the figures of the next
        // one, which the next callback read too: all of it ahead of the present.
        {"cycle dated by the next one's figures",
         midi::ThruBy::portPassed,
         {{{0x90, 0x3E, 0x40}, 10'521, 10'000},
          {{0x80, 0x3E, 0x00}, 11'774, 10'000},
          {{0x91, 0x3F, 0x40}, 12'546, 10'000},
          {{0x81, 0x3F, 0x00}, 11'126, 10'075},
          {{0x90, 0x40, 0x40}, 11'899, 10'075},
          {{0x80, 0x40, 0x00}, 13'151, 12'611}}},
        // One dated by figures some periods on, the next by its own: these
        // lie before the present and would be taken at once.
        {"cycle dated periods ahead",
         midi::ThruBy::portPassed,
         {{{0x90, 0x40, 0x40}, 10'276, 10'000},
          {{0x80, 0x40, 0x00}, 11'527, 10'000},
          {{0x91, 0x41, 0x40}, 12'297, 10'000},
          {{0x81, 0x41, 0x00}, 3'990, 10'478},
          {{0x90, 0x42, 0x40}, 4'769, 10'478},
          {{0x80, 0x42, 0x00}, 6'033, 13'234}}},
        // A date beyond any period is cut to the longest lead; what follows
        // it, dated nearer, comes after it all the same. The card passes thru.
        {"a far date cut short",
         midi::ThruBy::card,
         {{{0x90, 0x3C, 0x40}, 600'000, 10'000},
          {{0x80, 0x3C, 0x00}, 11'000, 10'000},
          {{0x90, 0x3D, 0x40}, 12'000, 11'000},
          {{0x80, 0x3D, 0x00}, 12'500, 11'000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        mpu401::Card card({}, sink);
        card.advance(Time{0});
        card.command(MPU_CMD_START_RECORD);
        Time previous{0};
        for (const PortInput& in : c.input) {
            Time handed = us(in.handedUs);
            previous = mpu401::inputTakenAt(us(in.datedUs), handed, previous);
            card.midiIn(in.bytes, previous, handed, c.thru);
            card.advance(handed);
        }
        card.advance(std::chrono::seconds(1));
        Bytes take(card.hostPending());
        take.resize(card.hostRead(take));
        std::vector<Bytes> played;
        for (const PortInput& in : c.input) {
            played.push_back(in.bytes);
        }
        EXPECT_EQ(recordedMessages(take), played);
        // Thru as it was played, and nothing left sounding when the source goes.
        card.sourceGone();
        EXPECT_EQ(sink.sent, c.thru == midi::ThruBy::card ? played : std::vector<Bytes>{});
    }
}

// Input that comes in the order of its dates keeps them; only one dated
// before the input before it moves, to that input's time.
TEST(InputOrder, OwnTimeWhileInOrder) {
    using std::chrono::milliseconds;
    EXPECT_EQ(mpu401::inputTakenAt(milliseconds(12), milliseconds(10), milliseconds(11)),
              milliseconds(12));
    EXPECT_EQ(mpu401::inputTakenAt(milliseconds(8), milliseconds(10), milliseconds(5)),
              milliseconds(8));
    EXPECT_EQ(mpu401::inputTakenAt(milliseconds(8), milliseconds(10), milliseconds(9)),
              milliseconds(9));
    EXPECT_EQ(mpu401::inputTakenAt(milliseconds(900), milliseconds(10), milliseconds(9)),
              milliseconds(210));
}

} // namespace
