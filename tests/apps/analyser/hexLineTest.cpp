// The typed-line parser of the hex analyser, over a table of lines.
#include "hexLine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the digit lookup over the 16 hex digits in both cases, then the line parser over a table
// of short lines and over one line of full capacity. The parser returns the count of bytes stored,
// or -1 for a line it refuses. Both parser tests put a guard byte of 0xA5 behind the room a line
// may fill and expect it unchanged.
TEST(HexDigitValue, EveryDigitEitherCase) {
    const std::string digits = "0123456789abcdef";
    for (int value = 0; value < 16; ++value) {
        char lower = digits[static_cast<std::size_t>(value)];
        char upper = lower >= 'a' ? static_cast<char>(lower - 'a' + 'A') : lower;
        EXPECT_EQ(hexDigitValue(lower), value) << lower;
        EXPECT_EQ(hexDigitValue(upper), value) << upper;
    }
}

struct LineCase {
    const char* name;
    std::string line;
    int result;                      // the count, or -1
    std::vector<std::uint8_t> bytes; // what was stored
};

class ParseHexLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseHexLine, Parses) {
    const LineCase& c = GetParam();
    // A guard byte behind the room that the line may take shows any overrun.
    std::vector<std::uint8_t> block(c.line.size() / 2 + 1, 0xA5);
    int result = parseHexLine(c.line.c_str(), block.data());
    EXPECT_EQ(result, c.result);
    // After a refusal the stored bytes are left unchecked; only the guard byte still counts.
    if (result >= 0) {
        std::vector<std::uint8_t> stored(block.begin(), block.begin() + result);
        EXPECT_EQ(stored, c.bytes);
    }
    EXPECT_EQ(block.back(), 0xA5);
}

// A last character without a partner is ignored whatever it is, so "90x" gives one byte and "g"
// none, while a bad character within a pair refuses the line. The literal "\xff" "0" is split
// because a hex escape would otherwise take in the 0.
const std::vector<LineCase> lineCases = {
    {"three_bytes", "903c40", 3, {0x90, 0x3C, 0x40}},
    {"upper_case", "903C40", 3, {0x90, 0x3C, 0x40}},
    {"mixed_case", "0123456789aBcDeF", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    {"odd_digit_left", "903", 1, {0x90}},
    {"odd_letter_left", "90x", 1, {0x90}},
    {"empty", "", 0, {}},
    {"one_character", "g", 0, {}},
    {"space_inside", "90 3c", -1, {}},
    {"space_first", " 903c", -1, {}},
    {"bad_after_good", "903cxx", -1, {}},
    {"letter_beyond_f", "9g", -1, {}},
    {"prefix_refused", "0x90", -1, {}},
    {"byte_above_7f", "90\xc3\xa9", -1, {}},
    {"above_7f_first",
     "\xff"
     "0",
     -1,
     {}},
    {"line_end_inside", "90\r\n", -1, {}},
};

INSTANTIATE_TEST_SUITE_P(, ParseHexLine, ::testing::ValuesIn(lineCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Each index is written as its low byte in two digits: 419 is 0x1A3, giving "a3", and the check
// below expects 419 cut to 8 bits, also 0xA3.
TEST(ParseFullLine, TakesEveryPair) {
    std::string line;
    for (std::size_t i = 0; i < hexBlockCapacity; ++i) {
        const char* digits = "0123456789abcdef";
        line += digits[i / 16 % 16];
        line += digits[i % 16];
    }
    // Holds the two capacities together: a full line is two characters for each byte of the block.
    ASSERT_EQ(line.size(), hexLineCapacity);
    std::vector<std::uint8_t> block(hexBlockCapacity + 1, 0xA5);
    ASSERT_EQ(parseHexLine(line.c_str(), block.data()), static_cast<int>(hexBlockCapacity));
    for (std::size_t i = 0; i < hexBlockCapacity; ++i) {
        ASSERT_EQ(block[i], static_cast<std::uint8_t>(i)) << i;
    }
    EXPECT_EQ(block.back(), 0xA5);
}

} // namespace
