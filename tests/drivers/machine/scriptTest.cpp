// The machine's scripts, parsed from text.
#include "machine/script.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace machine;
using namespace std::chrono_literals;

namespace {

// One text mixes comments, a blank line, a CRLF ending, leading blanks and both spellings of MIDI
// bytes, so a parser change that drops any of these fails here.
TEST(Script, ItemsInTimeOrder) {
    Script script;
    std::string error;
    ASSERT_TRUE(parseScript("# a performance\n"
                            "\n"
                            "20.5 midi 90 3c 40   # note on\n"
                            "10 midi 903c40\r\n"
                            "  .25 key esc\n"
                            "30 key up\n"
                            "30 key x\n"
                            "40 key 0x1b\n"
                            "50 key 200\n"
                            "60 key 7\n"
                            "70 midi f8\n",
                            script, error))
        << error;
    // Fatal on a wrong count, because the lines below index all three items.
    ASSERT_EQ(script.midi.size(), 3u);
    EXPECT_EQ(script.midi[0].time, 10ms);
    EXPECT_EQ(script.midi[0].bytes, (std::vector<std::uint8_t>{0x90, 0x3C, 0x40}));
    // Written first but due second: 20.5 ms is 20500us, so it sorts behind the item at 10 ms, and
    // fractions must survive the parsing.
    EXPECT_EQ(script.midi[1].time, 20500us);
    EXPECT_EQ(script.midi[1].bytes, (std::vector<std::uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_EQ(script.midi[2].bytes, (std::vector<std::uint8_t>{0xF8}));
    std::vector<std::pair<Time, int>> keys;
    for (const ScriptKey& key : script.keys) {
        keys.emplace_back(key.time, key.code);
    }
    // "up" becomes two codes at one time, and 'x', also at 30 ms, stays behind both: equal times
    // keep the order of the text. A lone digit is the character, so 7 gives '7', while 200 and
    // 0x1b are taken as codes.
    std::vector<std::pair<Time, int>> expected = {
        {250us, 27}, {30ms, 0xE0}, {30ms, 0x48}, {30ms, 'x'}, {40ms, 27}, {50ms, 200}, {60ms, '7'}};
    EXPECT_EQ(keys, expected);
}

TEST(Script, MalformedLinesNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The first text has a good line before the bad one, which shows that lines count from 1. 256
    // and 0x100 are one past the highest code a byte can hold.
    const Case cases[] = {
        {"10 midi 90\nx midi 90", "line 2: bad time 'x'"},
        {"-5 key esc", "line 1: bad time '-5'"},
        {"1.2.3 key esc", "line 1: bad time '1.2.3'"},
        {"99999999999 key esc", "line 1: bad time '99999999999'"},
        {"10", "line 1: nothing after the time"},
        {"10 midi", "line 1: no bytes after 'midi'"},
        {"10 midi 9g", "line 1: bad byte '9g'"},
        {"10 midi 903", "line 1: bad byte '903'"},
        {"10 midi 0x90", "line 1: bad byte '0x90'"},
        {"10 key", "line 1: no key after 'key'"},
        {"10 key a b", "line 1: more than one key"},
        {"10 key escape", "line 1: bad key 'escape'"},
        {"10 key 256", "line 1: bad key '256'"},
        {"10 key 0x100", "line 1: bad key '0x100'"},
        {"10 note 60", "line 1: unknown item 'note' (midi or key)"},
    };
    for (const Case& c : cases) {
        Script script;
        std::string error;
        EXPECT_FALSE(parseScript(c.text, script, error)) << c.text;
        // Compares the whole message, so any rewording in the parser must be repeated in the
        // table.
        EXPECT_EQ(error, c.error) << c.text;
    }
}

} // namespace
