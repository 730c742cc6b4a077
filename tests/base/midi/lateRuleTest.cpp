// The late rule, message by message, in the order a stall brings them.
#include "midi/lateRule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using midi::LateAction;

struct Step {
    std::vector<std::uint8_t> message;
    bool late;
    LateAction expected;
};

TEST(LateRule, JudgesEachMessageOfAStall) {
    const std::vector<Step> steps = {
        {{0x90, 0x3c, 0x40}, true, LateAction::skip},  // a late note-on
        {{0x80, 0x3c, 0x40}, false, LateAction::skip}, // takes its note-off with it
        {{0x80, 0x3c, 0x40}, false, LateAction::send}, // once only
        {{0x91, 0x3e, 0x40}, false, LateAction::send}, // sounds
        {{0x91, 0x3e, 0x00}, true, LateAction::send},  // so its note-off always goes
        {{0x92, 0x40, 0x50}, true, LateAction::skip},  // skipped on channel 3
        {{0x92, 0x40, 0x50}, false, LateAction::send}, // played again on time
        {{0x82, 0x40, 0x00}, true, LateAction::send},  // that one's note-off goes
        {{0xf8}, true, LateAction::skip},              // a clock that has passed
        {{0xf8}, false, LateAction::send},
        {{0xa0, 0x3c, 0x10}, true, LateAction::skip},   // polyphonic pressure: a moment
        {{0xb0, 0x07, 0x64}, true, LateAction::latest}, // controllers, programs,
        {{0xc0, 0x05}, true, LateAction::latest},       // pressure and bend set a state
        {{0xd0, 0x20}, true, LateAction::latest},
        {{0xe0, 0x00, 0x40}, true, LateAction::latest},
        {{0xb0, 0x07, 0x64}, false, LateAction::send},
        {{0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7}, true, LateAction::send}, // cannot be merged
        {{0xf2, 0x00, 0x01}, true, LateAction::send},
    };
    midi::SkippedNotes skipped;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(midi::lateAction(steps[i].message, steps[i].late, skipped), steps[i].expected)
            << "step " << i;
    }
}

TEST(LateRule, KeepsChannelsAndKeysApart) {
    midi::SkippedNotes skipped;
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        skipped.mark(channel, static_cast<std::uint8_t>(channel * 8));
    }
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        for (std::uint8_t key = 0; key < 128; ++key) {
            EXPECT_EQ(skipped.take(channel, key), key == channel * 8)
                << int(channel) << " " << int(key);
        }
    }
}

} // namespace
