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

using Bytes = std::vector<std::uint8_t>;

// One run: the state lives as long as the program, so this is the only test here.
TEST(PlayerReader, ReadsTheRunsTrackStream) {
    const std::string text = "0090403c 104000 f8 00f9 05c005 2006 08e00040 20fc";
    trackStream = std::tmpfile();
    ASSERT_NE(trackStream, nullptr);
    std::fputs(text.c_str(), trackStream);
    std::rewind(trackStream);

    std::uint8_t event[20] = {};
    std::vector<Bytes> events;
    for (std::size_t guard = 0; guard <= text.size(); ++guard) {
        std::uint16_t length = readTrackEvent(event);
        if (length == 0) {
            break;
        }
        events.emplace_back(event, event + length);
    }
    EXPECT_EQ(events, (std::vector<Bytes>{{0x00, 0x90, 0x40, 0x3c},
                                          {0x10, 0x90, 0x40, 0x00},
                                          {0xf8},
                                          {0x00, 0xf9},
                                          {0x05, 0xc0, 0x05},
                                          {0x20, 0xc0, 0x06},
                                          {0x08, 0xe0, 0x00, 0x40},
                                          {0x20, 0xfc}}));
    EXPECT_EQ(readTrackEvent(event), 0);
    EXPECT_EQ(trackReaderEnd().reason, TrackEnd::endOfFile);
    EXPECT_EQ(trackReaderEnd().offset, static_cast<long>(text.size()));
    std::fclose(trackStream);
}

} // namespace
