// The track data reader over a table of texts: each text gives its events in
// order, and then the end, twice; readers share nothing; a read error is no
// end of the file.
#include "trackdata/trackDataReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

using namespace trackdata;

namespace {

struct ReaderCase {
    const char* name;
    std::string text;
    std::vector<std::string> events; // bytes in hex, separated by blanks
    TrackEnd end = TrackEnd::endOfFile;
    long endOffset = -1; // where the reading ended, in characters; -1: not checked
};

std::string hexEvent(const std::uint8_t* event, std::uint16_t length) {
    std::string text;
    for (std::uint16_t i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), i == 0 ? "%02x" : " %02x", event[i]);
        text += pair;
    }
    return text;
}

std::FILE* streamOf(const std::string& text) {
    std::FILE* stream = std::tmpfile();
    if (stream != nullptr) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::rewind(stream);
    }
    return stream;
}

// Reads every event of text with one buffer, as the player does, so that bytes
// left over from an earlier event would show.
std::vector<std::string> readAll(const std::string& text, std::vector<std::uint16_t>& ends,
                                 TrackEndInfo& end) {
    std::FILE* stream = streamOf(text);
    EXPECT_NE(stream, nullptr);
    TrackDataReader reader(stream);
    std::vector<std::string> events;
    std::uint8_t event[20];
    std::fill(std::begin(event), std::end(event), std::uint8_t{0xa5});
    for (std::size_t guard = 0; guard <= text.size(); ++guard) {
        std::uint16_t length = reader.read(event);
        if (length == 0) {
            break;
        }
        EXPECT_LE(length, 4);
        events.push_back(hexEvent(event, length));
    }
    ends = {reader.read(event), reader.read(event)};
    end = reader.end();
    std::fclose(stream);
    return events;
}

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

class Reader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, Reads) {
    const ReaderCase& c = GetParam();
    std::vector<std::uint16_t> ends;
    TrackEndInfo end;
    EXPECT_EQ(readAll(c.text, ends, end), c.events);
    EXPECT_EQ(ends, (std::vector<std::uint16_t>{0, 0}));
    EXPECT_EQ(end.reason, c.end);
    if (c.endOffset >= 0) {
        EXPECT_EQ(end.offset, c.endOffset);
    }
}

const std::vector<ReaderCase> cases = {
    {"examples",
     "0090403c104000f800f905c005200608e0004020fc",
     {"00 90 40 3c", "10 90 40 00", "f8", "00 f9", "05 c0 05", "20 c0 06", "08 e0 00 40", "20 fc"}},
    {"examples_spaced",
     "00 90 40 3c\n10 40 00\r\nf8\t00 f9\v05 C0 05\f20 06 08 E0 00 40 20 FC\n",
     {"00 90 40 3c", "10 90 40 00", "f8", "00 f9", "05 c0 05", "20 c0 06", "08 e0 00 40", "20 fc"}},
    {"data_byte_first", "0a3c64", {"0a 00 3c 64"}},
    {"empty", "", {}},
    {"white_space_only", " \t\n\v\f\r \n", {}},
    {"one_event_run_together", "0090403c", {"00 90 40 3c"}},
    {"one_event_upper_case", "00 90 40 3C", {"00 90 40 3c"}},
    {"upper_case_edges", "0A B0 07 7F", {"0a b0 07 7f"}},
    {"one_event_four_lines", "00\n90\n40\n3c\n", {"00 90 40 3c"}},
    {"single_digits", "5 c0 5 F 8 ", {"05 c0 05", "0f c0 08"}},
    {"one_digit_before_pair", "0 90403c", {"00 90 40 3c"}},
    {"recorder_end", "00903c40 20fc", {"00 90 3c 40", "20 fc"}},
    {"fc_where_timing_is_due", "00903c40fc", {"00 90 3c 40", "fc"}},
    {"status_survives_marks",
     "0090403c 00f9 f8 104000",
     {"00 90 40 3c", "00 f9", "f8", "10 90 40 00"}},
    {"program_change_status",
     "00c005 1006 30d040 0505",
     {"00 c0 05", "10 c0 06", "30 d0 40", "05 d0 05"}},
    {"bend_and_controller",
     "00e00040 10b00740 057f00",
     {"00 e0 00 40", "10 b0 07 40", "05 b0 7f 00"}},
    {"overflow_after_timing", "00f8 0090403c", {}, TrackEnd::noEvent},
    {"sensing_after_timing", "0090403c 00fe 0090403c", {"00 90 40 3c"}, TrackEnd::noEvent},
    {"other_after_timing", "00f0 00f5 00ff", {}, TrackEnd::noEvent},

    // A character that is no hexadecimal digit ends the reading where it stands;
    // an event that it cuts is not delivered.
    {"stray_at_event_start", "00903c40 zz 10803c40", {"00 90 3c 40"}, TrackEnd::noDigit},
    {"stray_inside_event", "00903c40 1080 x3c40 00903c40", {"00 90 3c 40"}, TrackEnd::noDigit},
    {"stray_as_status", "0x90403c", {}, TrackEnd::noDigit},
    {"punctuation", "00903c40,10803c40", {"00 90 3c 40"}, TrackEnd::noDigit},
    {"control_character", "00903c40\x01", {"00 90 3c 40"}, TrackEnd::noDigit},
    {"non_ascii", "0090\xc3\xa4", {}, TrackEnd::noDigit},
    {"stray_after_status", "00c005 10 -6", {"00 c0 05"}, TrackEnd::noDigit},
    // The characters behind single digits are read again: the offset counts each once.
    {"stray_after_digits", "5 c0 5 zz", {"05 c0 05"}, TrackEnd::noDigit, 7},

    // A file that ends inside an event (a recording cut by a full disk or a
    // signal): the event is left out, nothing is made up for its missing bytes,
    // and the reader says where the cut event began.
    {"end_inside_note", "00903c40 1090", {"00 90 3c 40"}, TrackEnd::cutEvent, 9},
    {"end_after_one_data", "00903c40 10903c", {"00 90 3c 40"}, TrackEnd::cutEvent, 9},
    {"end_in_half_a_pair", "00903c40 10903", {"00 90 3c 40"}, TrackEnd::cutEvent, 9},
    {"end_after_timing", "00903c40 10", {"00 90 3c 40"}, TrackEnd::cutEvent, 9},
    {"end_in_program_change", "00c005 10", {"00 c0 05"}, TrackEnd::cutEvent, 7},
    {"end_in_running_status", "00903c40 103c", {"00 90 3c 40"}, TrackEnd::cutEvent, 9},
    {"end_after_first_timing", "10", {}, TrackEnd::cutEvent, 0},
    {"half_a_pair_at_start", "1", {}, TrackEnd::cutEvent, 0},
    {"half_a_timing_byte", "00903c40 1", {"00 90 3c 40"}, TrackEnd::cutEvent, 9},
};

INSTANTIATE_TEST_SUITE_P(, Reader, ::testing::ValuesIn(cases),
                         [](const auto& param) { return std::string(param.param.name); });

// Two readers at once keep their own running status, place and end: one that
// has ended leaves the other reading, and a new reader begins with running
// status 0 whatever the others met.
TEST(ReaderState, ReadersShareNothing) {
    std::FILE* first = streamOf("00903c40 00f8");
    std::FILE* second = streamOf("00c005 1006");
    std::FILE* third = streamOf("0a3c64");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    TrackDataReader one(first);
    TrackDataReader two(second);
    std::uint8_t event[4];
    ASSERT_EQ(two.read(event), 3);
    ASSERT_EQ(one.read(event), 4);
    EXPECT_EQ(one.read(event), 0);
    EXPECT_EQ(one.end().reason, TrackEnd::noEvent);
    ASSERT_EQ(two.read(event), 3);
    EXPECT_EQ(hexEvent(event, 3), "10 c0 06");
    EXPECT_EQ(two.end().reason, TrackEnd::reading);
    TrackDataReader fresh(third);
    ASSERT_EQ(fresh.read(event), 4);
    EXPECT_EQ(hexEvent(event, 4), "0a 00 3c 64");
    std::fclose(first);
    std::fclose(second);
    std::fclose(third);
}

// A reader made before its stream reads nothing and has not ended; given the
// stream, it reads on from there.
TEST(ReaderState, StreamGivenLater) {
    std::FILE* stream = streamOf("0a3c64");
    ASSERT_NE(stream, nullptr);
    TrackDataReader reader;
    std::uint8_t event[4];
    EXPECT_EQ(reader.read(event), 0);
    EXPECT_EQ(reader.end().reason, TrackEnd::reading);
    reader.setStream(stream);
    ASSERT_EQ(reader.read(event), 4);
    EXPECT_EQ(hexEvent(event, 4), "0a 00 3c 64");
    std::fclose(stream);
}

// A stream that cannot be read (a folder opened as the track file) ends the
// reading as a read error with its errno, never as an end of file.
TEST(ReaderEnd, ReadErrorIsNoEndOfFile) {
    std::FILE* folder = std::fopen(".", "rb");
    if (folder == nullptr) {
        GTEST_SKIP() << "this system does not open a folder as a stream";
    }
    std::uint8_t event[4];
    TrackDataReader reader(folder);
    EXPECT_EQ(reader.end().reason, TrackEnd::reading);
    EXPECT_EQ(reader.read(event), 0);
    TrackEndInfo end = reader.end();
    EXPECT_EQ(end.reason, TrackEnd::readError);
    EXPECT_EQ(end.error, EISDIR);
    std::fclose(folder);
}

} // namespace
