// The framing of a MIDI byte stream into whole messages, over a table of streams.
#include "midiFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the table. The split of `writes` matters, because a message may start in one write
// and end in the next. A `sysexLimit` left at 0 expects sysex whole; with 4, f0 1 2 3 4 5 f7 is
// expected as f0 1 2 3 and then 4 5 f7.
struct FramingCase {
    std::string name;
    std::vector<Bytes> writes; // fed one after another, as separate host writes
    std::vector<Bytes> messages;
    std::size_t sysexLimit = 0;
};

std::vector<Bytes> frame(const FramingCase& c) {
    // One framer serves all writes of a case, so that a half-finished message or a running status
    // carries over; a new one per write would break the across_writes rows.
    mpu401::MidiFramer framer;
    framer.sysexLimit = c.sysexLimit;
    std::vector<Bytes> out;
    for (const Bytes& write : c.writes) {
        mpu401::frameMidi(framer, write, [&](std::span<const std::uint8_t> message) {
            // Copied, because `out` outlives the callback that is handed the span.
            out.emplace_back(message.begin(), message.end());
        });
    }
    return out;
}

TEST(MidiFramer, FramesStreamsIntoWholeMessages) {
    // In stray_data_dropped, 3c 40 has no status yet and f7 closes no sysex, so nothing comes out
    // until c1, whose messages take one data byte: 02 and 03 each become a message.
    const std::vector<FramingCase> cases = {
        {"whole_messages", {{0x90, 0x3c, 0x40, 0xc0, 0x05}}, {{0x90, 0x3c, 0x40}, {0xc0, 0x05}}},
        {"running_status_expanded",
         {{0x90, 0x3c, 0x40, 0x3e, 0x40, 0x40, 0x00}},
         {{0x90, 0x3c, 0x40}, {0x90, 0x3e, 0x40}, {0x90, 0x40, 0x00}}},
        {"running_status_across_writes",
         {{0xb0, 0x07}, {0x64}, {0x0a, 0x40}},
         {{0xb0, 0x07, 0x64}, {0xb0, 0x0a, 0x40}}},
        {"real_time_inside_a_message",
         {{0x90, 0x3c, 0xf8, 0x40, 0xfe}},
         {{0xf8}, {0x90, 0x3c, 0x40}, {0xfe}}},
        {"sysex_collected_across_writes",
         {{0xf0, 0x41, 0x10}, {0x42, 0xf7, 0x80, 0x3c, 0x00}},
         {{0xf0, 0x41, 0x10, 0x42, 0xf7}, {0x80, 0x3c, 0x00}}},
        {"real_time_inside_sysex",
         {{0xf0, 0x01, 0xf8, 0x02, 0xf7}},
         {{0xf8}, {0xf0, 0x01, 0x02, 0xf7}}},
        {"sysex_cut_short_by_a_status",
         {{0xf0, 0x01, 0x02, 0x90, 0x3c, 0x40}},
         {{0xf0, 0x01, 0x02}, {0x90, 0x3c, 0x40}}},
        {"long_sysex_in_pieces", {{0xf0, 1, 2, 3, 4, 5, 0xf7}}, {{0xf0, 1, 2, 3}, {4, 5, 0xf7}}, 4},
        {"stray_data_dropped",
         {{0x3c, 0x40, 0xf7, 0xc1, 0x02, 0x03}},
         {{0xc1, 0x02}, {0xc1, 0x03}}},
        {"system_common_ends_running_status",
         {{0x90, 0x3c, 0x40, 0xf2, 0x01, 0x02, 0x3e, 0x40, 0xf6}},
         {{0x90, 0x3c, 0x40}, {0xf2, 0x01, 0x02}, {0xf6}}},
        {"incomplete_message_waits", {{0x90, 0x3c}}, {}},
    };
    for (const FramingCase& c : cases) {
        // EXPECT rather than ASSERT, so that one failing row does not hide those after it.
        EXPECT_EQ(frame(c), c.messages) << c.name;
    }
}

} // namespace
