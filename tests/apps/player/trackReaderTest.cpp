// The player's readTrackEvent: it reads the player's track stream and keeps its
// running status over the whole run, across marks and lone bytes, to the end.
// The reading itself, case by case, is the track data reader's own test.
#include "trackReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hexEvent(const std::uint8_t* event, std::uint16_t length) {
    std::string text;
    for (std::uint16_t i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), i == 0 ? "%02x" : " %02x", event[i]);
        text += pair;
    }
    return text;
}

// One run: the state lives as long as the program, so this is the only test here.
TEST(PlayerReader, ReadsTheRunsTrackStream) {
    const std::string text = "0090403c 104000 f8 00f9 05c005 2006 08e00040 20fc";
    trackStream = std::tmpfile();
    ASSERT_NE(trackStream, nullptr);
    std::fputs(text.c_str(), trackStream);
    std::rewind(trackStream);

    std::uint8_t event[20] = {};
    std::vector<std::string> events;
    for (std::size_t guard = 0; guard <= text.size(); ++guard) {
        std::uint16_t length = readTrackEvent(event);
        if (length == 0) {
            break;
        }
        events.push_back(hexEvent(event, length));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"00 90 40 3c", "10 90 40 00", "f8", "00 f9",
                                                "05 c0 05", "20 c0 06", "08 e0 00 40", "20 fc"}));
    EXPECT_EQ(readTrackEvent(event), 0);
    EXPECT_EQ(trackReaderEnd().reason, TrackEnd::endOfFile);
    EXPECT_EQ(trackReaderEnd().offset, static_cast<long>(text.size()));
    std::fclose(trackStream);
}

} // namespace
