// Following a take as the card delivers it: its ticks and its messages, over
// every form the card sends, cut into blocks anywhere.
#include "takeCounter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(TakeCounter, TicksAndMessages) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t ticks;
        std::uint64_t messages;
    };
    const Case cases[] = {
        {"a note on and off", {0x10, 0x90, 0x3C, 0x40, 0x20, 0x80, 0x3C, 0x00}, 0x30, 2},
        {"running status", {0x00, 0x90, 0x3C, 0x40, 0x05, 0x3C, 0x00}, 5, 2},
        {"one data byte", {0x00, 0xC0, 0x05, 0x01, 0x06, 0x02, 0xD0, 0x40}, 3, 3},
        {"overflows and marks",
         {0xF8, 0xF8, 0x10, 0xF9, 0x00, 0xB0, 0x07, 0x64, 0x08, 0xFC},
         480 + 0x10 + 0x08,
         1},
        {"system messages without timing",
         {0xFF, 0xF0, 0x7E, 0x7F, 0xF7, 0xFF, 0xF2, 0x01, 0x02, 0x00, 0x90, 0x3C, 0x40},
         0,
         3},
    };
    for (const Case& c : cases) {
        TakeCounter counter;
        for (std::uint8_t byte : c.bytes) {
            counter.take(byte);
        }
        EXPECT_EQ(counter.ticks(), c.ticks) << c.name;
        EXPECT_EQ(counter.messages(), c.messages) << c.name;
    }
}

} // namespace
