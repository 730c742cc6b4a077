// The Standard MIDI File reader and writer: round trips, variable-length
// quantities, running status, the clock, and broken files.
#include "smf/smf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

// A file of one header and the given track chunks' contents.
Bytes fileOf(std::uint16_t format, std::uint16_t division, const std::vector<Bytes>& tracks) {
    // Header layout the other tests rely on: the id at bytes 0 to 3, the length 6 at 4 to 7, then
    // format, track count and division in two bytes each, high byte first, up to byte 13. So the
    // first chunk starts at byte 14 and the first track's contents at byte 22. The high bytes of
    // format and track count are fixed at 0, which limits both to 255.
    Bytes out = {'M',
                 'T',
                 'h',
                 'd',
                 0,
                 0,
                 0,
                 6,
                 0,
                 static_cast<std::uint8_t>(format),
                 0,
                 static_cast<std::uint8_t>(tracks.size()),
                 static_cast<std::uint8_t>(division >> 8),
                 static_cast<std::uint8_t>(division)};
    for (const Bytes& track : tracks) {
        // The chunk length is taken from the contents, so it is right by construction; a test that
        // wants a wrong one patches bytes 18 to 21 afterwards. Only the low 16 bits are written,
        // so a track here must stay below 65536 bytes.
        out.insert(out.end(),
                   {'M', 'T', 'r', 'k', 0, 0, static_cast<std::uint8_t>(track.size() >> 8),
                    static_cast<std::uint8_t>(track.size())});
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

} // namespace

// Seven bits go in each byte, highest first, with the top bit set on every byte but the last. The
// values sit on both sides of each change in length: 0x7F fits in one byte, while 0x80 is 1 times
// 128 plus 0 and so becomes 81 00.
TEST(Smf, VariableLengthEdges) {
    struct Case {
        std::uint32_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x81, 0x00}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        Bytes out;
        smf::appendVarLen(out, c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
        std::size_t offset = 0;
        // Starts at 1, not 0, so that the case for 0 shows that the reader really stores a value.
        std::uint32_t value = 1;
        ASSERT_TRUE(smf::readVarLen(c.bytes, offset, value)) << c.value;
        EXPECT_EQ(value, c.value);
        // The offset must stand just behind the quantity, since the next read goes on from there.
        EXPECT_EQ(offset, c.bytes.size());
    }
    // A value above the largest is cut to it.
    for (std::uint32_t above : {0x10000000u, 0xFFFFFFFFu}) {
        Bytes out;
        smf::appendVarLen(out, above);
        EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0x7F})) << above;
    }
    std::size_t offset = 0;
    std::uint32_t value = 0;
    // The fifth byte would end the quantity properly, but four bytes is the limit, so this is
    // refused for its length and not for a missing end.
    EXPECT_FALSE(smf::readVarLen(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, offset, value)) << "5 bytes";
    // Back to the first byte, whatever the refused read left in the offset. In the next input both
    // bytes have the top bit set, so the data runs out before the quantity ends.
    offset = 0;
    EXPECT_FALSE(smf::readVarLen(Bytes{0x81, 0x80}, offset, value)) << "cut short";
}

TEST(Smf, WhatIsWrittenReadsBackTheSame) {
    smf::SmfFile file;
    file.format = 1;
    file.division = 480;
    smf::SmfTrack first;
    // Ticks count from the start of the track, not from the event before. The bytes leave out the
    // length that a meta or system exclusive event has in the file: the tempo is FF 51 and its
    // three data bytes, and the writer puts the 03 between them.
    first.events = {{0, {0xFF, 0x51, 0x07, 0xA1, 0x20}},
                    {0, {0x90, 0x3C, 0x40}},
                    {10, {0x90, 0x40, 0x40}}, // running status in the file
                    {200, {0x80, 0x3C, 0x00}},
                    {200, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                    {300, {0x80, 0x3E, 0x00}}, // status again after the sysex
                    {20000, {0xC1, 0x05}},
                    {20000, {0xF7, 0xF8}},
                    {20001, {0xFF, 0x05}}, // a meta event with no data
                    {20002, {0xFF}}};      // with no type either: written as a text
    // Later than the last event at tick 20002, so the end tick has to survive through the delta
    // time of the end of track.
    first.endTick = 30000;
    smf::SmfTrack second;
    second.events = {{5, {0xE0, 0x00, 0x40}}, {5, {0xFF, 0x03, 'b', 'a', 's', 's'}}};
    second.endTick = 5;
    file.tracks = {first, second};

    // Empty events and an end of track among the events are no events.
    smf::SmfFile written = file;
    // Only the copy that is written gets the two extra entries; `file` stays as the expected
    // result. They stand at ticks 1 and 2, ahead of the real events at tick 5, so an end of track
    // written for the second one would make the reader stop before those events.
    written.tracks[1].events.insert(written.tracks[1].events.begin(), {{1, {}}, {2, {0xFF, 0x2F}}});
    Bytes bytes = smf::writeSmf(written);
    // Changed only after writing: the writer was given the lone 0xFF, and the reader is expected
    // to bring back a text event with no data.
    file.tracks[0].events.back().bytes = {0xFF, 0x01};
    smf::SmfFile back;
    std::string error;
    // Read twice into the same record: the second read replaces the first.
    for (int read = 0; read < 2; ++read) {
        // A new record for each read, so that lines from the first could not be taken for lines of
        // the second.
        smf::SmfMends mends;
        ASSERT_TRUE(smf::readSmf(bytes, back, error, &mends)) << error;
        // Written so that nothing needs mending: status again after every meta and sysex.
        EXPECT_EQ(mends.lines(), std::vector<std::string>{});
    }
    EXPECT_EQ(back.format, 1);
    EXPECT_EQ(back.division, 480);
    ASSERT_EQ(back.tracks.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t) {
        ASSERT_EQ(back.tracks[t].events.size(), file.tracks[t].events.size());
        for (std::size_t i = 0; i < back.tracks[t].events.size(); ++i) {
            EXPECT_EQ(back.tracks[t].events[i].tick, file.tracks[t].events[i].tick);
            EXPECT_EQ(back.tracks[t].events[i].bytes, file.tracks[t].events[i].bytes);
        }
        EXPECT_EQ(back.tracks[t].endTick, file.tracks[t].endTick);
    }
    // The second note on of the first track went out under running status.
    const Bytes noteRun = {0x0A, 0x40, 0x40};
    // The bytes looked for are the delta time 10 followed at once by key and velocity. With the
    // status written out, a 0x90 would stand after the 0x0A and the search would find nothing.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), noteRun.begin(), noteRun.end()), bytes.end());
}

// A gap wider than a delta time holds goes in empty escapes, after which the
// status is written again; a default file is at 96 ticks a quarter, an empty
// track ends at tick 0; a track chunk's length is written whole.
TEST(Smf, WriterBridgesGapsAndDefaults) {
    struct Case {
        std::uint64_t tick;  // of the second note
        std::size_t escapes; // between the notes
    };
    // The largest delta time itself needs no escape. Five ticks more needs one escape at maxVarLen
    // and a delta time of 5 for the note; twice the largest plus 1 needs escapes at maxVarLen and
    // at twice that, then a delta time of 1.
    for (Case c : {Case{smf::maxVarLen, 0}, Case{smf::maxVarLen + 5, 1},
                   Case{2ull * smf::maxVarLen + 1, 2}}) {
        smf::SmfFile file;
        file.tracks = {{{{0, {0x90, 0x3C, 0x40}}, {c.tick, {0x90, 0x3E, 0x40}}}, c.tick}};
        smf::SmfFile back;
        std::string error;
        smf::SmfMends mends;
        ASSERT_TRUE(smf::readSmf(smf::writeSmf(file), back, error, &mends)) << error;
        // A note that relied on running status across an escape would be reported as a mend, so
        // the empty list also shows that its status was written out.
        EXPECT_EQ(mends.lines(), std::vector<std::string>{}) << c.tick;
        ASSERT_EQ(back.tracks.at(0).events.size(), 2 + c.escapes) << c.tick;
        for (std::size_t i = 1; i <= c.escapes; ++i) {
            EXPECT_EQ(back.tracks[0].events[i].tick, i * smf::maxVarLen);
            // An escape with length 0 in the file comes back as the bare 0xF7, because the length
            // is not kept in the event's bytes.
            EXPECT_EQ(back.tracks[0].events[i].bytes, Bytes{0xF7});
        }
        EXPECT_EQ(back.tracks[0].events.back().tick, c.tick);
        EXPECT_EQ(back.tracks[0].events.back().bytes, (Bytes{0x90, 0x3E, 0x40}));
    }
    smf::SmfFile empty;
    empty.tracks.resize(1);
    Bytes bytes = smf::writeSmf(empty);
    // Bytes 12 and 13 hold the division, and 0x0060 is 96.
    EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 14), (Bytes{0x00, 0x60}));
    // Behind the 14 bytes of header and 8 of chunk start, an empty track is just a delta time of 0
    // and the end of track, FF 2F 00.
    EXPECT_EQ(Bytes(bytes.begin() + 22, bytes.end()), (Bytes{0x00, 0xFF, 0x2F, 0x00}));
    // Four different length bytes, so that a swapped or dropped one shows.
    auto start = smf::trackChunkStart(0x01020304);
    EXPECT_EQ(Bytes(start.begin(), start.end()), (Bytes{'M', 'T', 'r', 'k', 1, 2, 3, 4}));
}

// A cursor that has given false gives false from then on: at the end of its
// track, behind an end of track, and at a fault, which it keeps.
TEST(Smf, CursorStaysEnded) {
    struct Case {
        const char* name;
        Bytes track;
        // Set when the chunk has fewer bytes than its length promised. An event left unfinished at
        // the end then simply ends the track, whereas in a chunk of the right length it is an
        // error.
        bool cut;
        std::size_t events;
        std::string error;
    };
    // In the two cut cases the end tick stays at 0x10, that of the last whole event: the delta
    // time read for the unfinished event must not be added, which would give 0x20.
    const Case cases[] = {
        {"end of the chunk", {0x00, 0x90, 0x3C, 0x40}, false, 1, ""},
        {"end of track before more",
         {0x00, 0xFF, 0x2F, 0x00, 0x00, 0x90, 0x3C, 0x40},
         false,
         0,
         ""},
        {"cut inside an event", {0x10, 0x90, 0x3C, 0x40, 0x10, 0x90, 0x3C}, true, 1, ""},
        {"cut inside a delta time", {0x10, 0x90, 0x3C, 0x40, 0x81}, true, 1, ""},
        {"fault",
         {0x00, 0x90, 0x3C, 0x40, 0x00, 0xF2, 0x00, 0x90, 0x3E, 0x40},
         false,
         1,
         "track 1, byte 9: byte 0xf2 begins no event"},
    };
    for (const Case& c : cases) {
        // The 4 is where the track's first byte lies in the file, and is added to positions in
        // messages. In the fault case 0xF2 is at index 5 of the track, so the error names byte 9;
        // the 1 is the track number it gives.
        smf::TrackCursor cursor({c.track, 4, c.cut}, 1, nullptr);
        smf::SmfEventView event;
        std::size_t events = 0;
        while (cursor.next(event)) {
            EXPECT_EQ(event.status, 0x90) << c.name;
            ++events;
        }
        EXPECT_EQ(events, c.events) << c.name;
        // The end tick: the end of track's, or else the last event's.
        EXPECT_EQ(cursor.endTick(), c.cut ? 0x10u : 0u) << c.name;
        // Asked twice more after the loop has already had its false, so that neither call may go
        // on to the note behind an end of track or behind a fault.
        EXPECT_FALSE(cursor.next(event)) << c.name;
        EXPECT_FALSE(cursor.next(event)) << c.name;
        // Checked after the extra calls, which must neither clear the error nor put another in its
        // place.
        EXPECT_EQ(cursor.error(), c.error) << c.name;
    }
    smf::SmfFile file;
    std::string error;
    EXPECT_FALSE(smf::readSmfFile("/nonexistent/none.mid", file, error));
    // Only the start is compared, because the reason that follows depends on the system.
    EXPECT_EQ(error.rfind("cannot read: ", 0), 0u) << error;
}

TEST(Smf, ReadsStatusSkipsUnknownChunks) {
    // Two stretches of running status: 60 3C 00 is a note-on after 0x60 ticks under status 0x90,
    // and 10 06 is a program change after 0x10 ticks under 0xC0, which takes a single data byte.
    Bytes track = {0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00,
                   0xC0, 0x05, 0x10, 0x06, 0x00, 0xFF, 0x2F, 0x00};
    Bytes bytes = fileOf(0, 96, {track});
    // An unknown chunk between the header and the track.
    Bytes alien = {'X', 'y', 'z', 'w', 0, 0, 0, 3, 1, 2, 3};
    // The header ends at byte 14. The reader must step over the chunk by its length of 3 and must
    // not count it as the one track promised.
    bytes.insert(bytes.begin() + 14, alien.begin(), alien.end());
    smf::SmfFile file;
    std::string error;
    ASSERT_TRUE(smf::readSmf(bytes, file, error)) << error;
    ASSERT_EQ(file.tracks.size(), 1u);
    const auto& events = file.tracks[0].events;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].tick, 0x60u);
    EXPECT_EQ(events[1].bytes, (Bytes{0x90, 0x3C, 0x00}));
    // 0x60 from the second note, 0 for the first program change and 0x10 for this one.
    EXPECT_EQ(events[3].tick, 0x70u);
    EXPECT_EQ(events[3].bytes, (Bytes{0xC0, 0x06}));
    EXPECT_EQ(file.tracks[0].endTick, 0x70u);
}

TEST(Smf, BrokenFilesAreRefusedSayingWhere) {
    const Bytes note = {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    Bytes good = fileOf(0, 96, {note});
    Bytes shortHeader = good;
    // Lowest byte of the header length, so the header claims 5 bytes, one less than its three
    // fields need.
    shortHeader[7] = 5;
    Bytes notMThd = good;
    notMThd[3] = 'x';
    struct Case {
        const char* name;
        Bytes bytes;
        // Part of the expected message, not all of it.
        std::string message;
    };
    // Positions count from the start of the file and track contents begin at byte 22. In "status
    // among data" the delta time is byte 22, the status 23, the key 24 and the stray 0x90 byte 25.
    // A division with its top bit set holds the frame rate as a negative high byte: 0xE9 is -23
    // and 0xE1 is -31, neither of them a known rate, while 0xE800 is a good rate of 24 with no
    // ticks in a frame.
    const Case cases[] = {
        {"no header", Bytes{'M', 'T', 'r', 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "byte 0: no Standard MIDI File header"},
        {"header cut short", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0}, "byte 9"},
        {"MThx", notMThd, "byte 0: no Standard MIDI File header"},
        {"MThx cut short", Bytes(notMThd.begin(), notMThd.begin() + 10),
         "byte 0: no Standard MIDI File header"},
        {"header length too short", shortHeader, "byte 4: a header length of 5 is too short"},
        {"format 2", fileOf(2, 96, {note}), "format 2"},
        {"format 3", fileOf(3, 96, {note}), "byte 8: unknown format 3"},
        {"format 0 with two tracks", fileOf(0, 96, {note, note}), "format 0 with 2 tracks"},
        {"division 0", fileOf(0, 0, {note}), "byte 12"},
        {"SMPTE rate of 23", fileOf(0, 0xE904, {note}), "23 frames"},
        {"SMPTE rate of 31", fileOf(0, 0xE104, {note}), "31 frames"},
        {"SMPTE with 0 ticks a frame", fileOf(0, 0xE800, {note}), "byte 12: a division of 0"},
        {"track chunk cut short", fileOf(0, 96, {{0x00, 0x90, 0x3C}}), "track 1, byte 23"},
        {"data byte first", fileOf(0, 96, {{0x00, 0x3C, 0x40}}), "byte 23: data byte 0x3c"},
        {"status among data", fileOf(0, 96, {{0x00, 0x90, 0x3C, 0x90}}), "byte 25: status byte"},
        {"delta time too long", fileOf(0, 96, {{0xFF, 0xFF, 0xFF, 0xFF, 0x00}}), "4 bytes"},
        {"track ends in a delta", fileOf(0, 96, {{0x00, 0x90, 0x3C, 0x40, 0x81}}), "delta time"},
        {"meta past the end", fileOf(0, 96, {{0x00, 0xFF, 0x01, 0x20, 'a'}}), "runs past"},
        {"track ends in a meta", fileOf(0, 96, {{0x00, 0xFF}}),
         "track 1, byte 23: the track ends inside a meta event"},
        {"meta type above 0x7f", fileOf(0, 96, {{0x00, 0xFF, 0x81, 0x00}}),
         "track 1, byte 24: meta event type 0x81 above 0x7f"},
        {"system byte in a file", fileOf(0, 96, {{0x00, 0xF2, 0x00, 0x00}}), "byte 0xf2"},
    };
    for (const Case& c : cases) {
        smf::SmfFile file;
        std::string error;
        EXPECT_FALSE(smf::readSmf(c.bytes, file, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    // Every cut of a good file is refused with a message inside the header, and
    // read as far as it goes after it, saying so; never read past its end.
    smf::SmfFile whole;
    whole.tracks.push_back(
        {{{0, {0xF0, 0x01, 0xF7}}, {1000, {0x90, 1, 2}}, {2000, {0xFF, 1, 'x'}}}, 3000});
    Bytes full = smf::writeSmf(whole);
    // Stops one byte short of the full size, since the whole file would give no mend and fail the
    // check for exactly one.
    for (std::size_t size = 0; size < full.size(); ++size) {
        smf::SmfFile file;
        std::string error;
        smf::SmfMends mends;
        // Each cut is copied into a vector of its own, so the bytes behind the cut are not there
        // to be read.
        bool read = smf::readSmf(Bytes(full.begin(), full.begin() + static_cast<long>(size)), file,
                                 error, &mends);
        if (size < 14) {
            EXPECT_FALSE(read) << size;
            // Below 4 bytes the id cannot be recognised, so the file counts as having no header.
            // From 4 to 13 bytes the id is right, and the message names the size as the place
            // where the bytes ran out.
            EXPECT_EQ(error, size < 4
                                 ? "byte 0: no Standard MIDI File header"
                                 : "byte " + std::to_string(size) + ": the header is cut short")
                << size;
            continue;
        }
        ASSERT_TRUE(read) << size << ": " << error;
        // Holds for cuts of 14 to 21 bytes too, where no chunk start is complete: the file still
        // comes back with one track, an empty one.
        ASSERT_EQ(file.tracks.size(), 1u) << size;
        const auto& events = file.tracks[0].events;
        // What was read must be a leading part of the original events. This check also keeps the
        // index in the loop below within the original list.
        ASSERT_LE(events.size(), whole.tracks[0].events.size()) << size;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].bytes, whole.tracks[0].events[i].bytes) << size;
        }
        ASSERT_EQ(mends.lines().size(), 1u) << size;
        // A chunk start takes 8 bytes, so up to size 21 the track counts as missing. From 22 on
        // its length is known and is more than the bytes that follow.
        EXPECT_NE(mends.lines()[0].find(size < 22 ? "promises 1 tracks" : "runs past the end"),
                  std::string::npos)
            << size << ": " << mends.lines()[0];
    }
}

TEST(Smf, RealFileEdgesAreMended) {
    // Eight bytes without an end of track, so each plain file built from it is 30 bytes long. That
    // explains the "holds 8" and "byte 30" in the messages below.
    const Bytes note = {0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00};
    Bytes longChunk = fileOf(0, 96, {note});
    longChunk[21] = 0x40; // the track's length, far beyond the file
    Bytes hugeChunk = fileOf(0, 96, {note});
    // The highest length byte: 0x01000008 is 16777224, the number in the message.
    hugeChunk[18] = 0x01; // 16 MB and more
    Bytes missingTrack = fileOf(1, 96, {note});
    // Low byte of the track count: three promised, one there.
    missingTrack[11] = 3;
    Bytes longHeader = fileOf(0, 96, {note});
    longHeader[7] = 7;
    // The length of 7 is made true by one more byte behind the usual fields, so the track now
    // starts at byte 15 and is found only if the header's own length is followed.
    longHeader.insert(longHeader.begin() + 14, 9);
    Bytes hugeHeader = fileOf(0, 96, {note});
    // Together with the next line this makes the length 0x01010006, which is 16842758.
    hugeHeader[4] = 0x01;
    hugeHeader[5] = 0x01;
    Bytes wholeHeader = fileOf(0, 96, {note});
    // The header's contents start at byte 8, and 8 plus 22 is 30, exactly the end of the file. No
    // bytes are left for a track.
    wholeHeader[7] = 22; // the track inside it, up to the end of the file
    // Puts a chunk with the given id and two bytes of contents between header and track. Those
    // bytes look like the start of a note-on, so reading them as track data would not pass
    // unnoticed.
    auto alien = [&](Bytes id) {
        Bytes bytes = fileOf(0, 96, {note});
        id.insert(id.end(), {0, 0, 0, 2, 0x90, 0x3C});
        bytes.insert(bytes.begin() + 14, id.begin(), id.end());
        return bytes;
    };
    const std::vector<Bytes> noteOnOff = {{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}};
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Bytes> events; // of every track, in order
        std::uint64_t endTick;     // of the first track
        // The full lines, in the order reported, which is not the order of positions: a missing
        // track at byte 30 comes before the header at byte 4. Mends of one kind share a line that
        // gives the first place and a count, as 0xF8 and 0xFE do.
        std::vector<std::string> mends;
    };
    // In the first case the meta event takes bytes 26 to 30 and the next delta time byte 31, so
    // the data byte that needs the old status is byte 32. The note after it follows under ordinary
    // running status and adds no mend. In the unknown chunk's id, 0x20 and 0x7E are the first and
    // last printable characters and are shown, while 0x1F and 0x7F become question marks; the
    // backslash keeps two of these and the quote from forming a trigraph.
    const Case cases[] = {
        {"running status across a meta event",
         fileOf(0, 96,
                {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x01, 0x78, 0x60, 0x3C, 0x00, 0x10,
                  0x3E, 0x40}}),
         {{0x90, 0x3C, 0x40}, {0xFF, 0x01, 0x78}, {0x90, 0x3C, 0x00}, {0x90, 0x3E, 0x40}},
         0x70,
         {"track 1, byte 32: running status 0x90 carried across a meta or system exclusive "
          "event, taken as it stands"}},
        {"running status across a sysex",
         fileOf(0, 96, {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x60, 0x3C, 0x00}}),
         {{0x90, 0x3C, 0x40}, {0xF0, 0xF7}, {0x90, 0x3C, 0x00}},
         0x60,
         {"track 1, byte 31: running status 0x90 carried across a meta or system exclusive "
          "event, taken as it stands"}},
        {"real-time bytes inside a track",
         fileOf(0, 96, {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xF8, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFE}}),
         noteOnOff,
         0x60,
         {"track 1, byte 27: a real-time byte 0xf8 inside the track, skipped (2 times in the "
          "file)"}},
        {"chunk past the end of the file",
         longChunk,
         noteOnOff,
         0x60,
         {"track 1, byte 18: a chunk of 64 bytes runs past the end of the file, which holds 8: "
          "read what is there"}},
        {"chunk of 16 MB past the end",
         hugeChunk,
         noteOnOff,
         0x60,
         {"track 1, byte 18: a chunk of 16777224 bytes runs past the end of the file, which "
          "holds 8: read what is there"}},
        {"fewer tracks than promised",
         missingTrack,
         noteOnOff,
         0x60,
         {"byte 30: the header promises 3 tracks, the file holds 1: read those"}},
        {"a longer header",
         longHeader,
         noteOnOff,
         0x60,
         {"byte 4: a header of 7 bytes: the bytes beyond the usual 6 skipped"}},
        {"a header past the end",
         hugeHeader,
         {},
         0,
         {"byte 30: the header promises 1 tracks, the file holds 0: read those",
          "byte 4: a header of 16842758 bytes, past the end of the file: the bytes beyond the "
          "usual 6 skipped"}},
        {"a header one byte past the end",
         [&] {
             // Works on a copy, because the next case needs the header with its length of 22. With
             // 23 the header would end at byte 31, one past the end of the file.
             Bytes bytes = wholeHeader;
             bytes[7] = 23;
             return bytes;
         }(),
         {},
         0,
         {"byte 30: the header promises 1 tracks, the file holds 0: read those",
          "byte 4: a header of 23 bytes, past the end of the file: the bytes beyond the usual 6 "
          "skipped"}},
        {"a header up to the end",
         wholeHeader,
         {},
         0,
         {"byte 30: the header promises 1 tracks, the file holds 0: read those",
          "byte 4: a header of 22 bytes: the bytes beyond the usual 6 skipped"}},
        {"an unknown chunk",
         alien({0x20, 0x7E, 0x1F, 0x7F}),
         noteOnOff,
         0x60,
         {"byte 14: a chunk ' ~?\?' of 2 bytes skipped"}},
        {"a chunk that is almost a track",
         alien({'M', 'T', 'r', 'x'}),
         noteOnOff,
         0x60,
         {"byte 14: a chunk 'MTrx' of 2 bytes skipped"}},
        // Not mends: a track that ends without the end of track, after a
        // meta event; an empty one.
        {"no end of track after a meta",
         fileOf(0, 96, {{0x00, 0x90, 0x3C, 0x40, 0x60, 0xFF, 0x01, 0x01, 0x78}}),
         {{0x90, 0x3C, 0x40}, {0xFF, 0x01, 0x78}},
         0x60,
         {}},
        {"an empty track", fileOf(0, 96, {{}}), {}, 0, {}},
    };
    for (const Case& c : cases) {
        smf::SmfFile file;
        std::string error;
        smf::SmfMends mends;
        ASSERT_TRUE(smf::readSmf(c.bytes, file, error, &mends)) << c.name << ": " << error;
        std::vector<Bytes> events;
        for (const smf::SmfTrack& track : file.tracks) {
            for (const smf::SmfEvent& event : track.events) {
                // All tracks run into one list, so an extra track holding events would show up as
                // well.
                events.push_back(event.bytes);
            }
        }
        EXPECT_EQ(events, c.events) << c.name;
        // Guards the index below, and requires a track even where the file holds none and the
        // expected events are empty.
        ASSERT_FALSE(file.tracks.empty()) << c.name;
        EXPECT_EQ(file.tracks[0].endTick, c.endTick) << c.name;
        EXPECT_EQ(mends.lines(), c.mends) << c.name;
    }
}

TEST(Smf, ClockFollowsTempoMapOrSmpte) {
    smf::SmfFile file;
    file.format = 1;
    file.division = 100;
    // 120 beats per minute until tick 200, then 60, set in the second track
    // after a change at tick 300 (given first) to 30; a system exclusive
    // event and a tempo event of two bytes change nothing.
    file.tracks = {
        {{{0, {0x90, 1, 1}},
          {50, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
          {100, {0xFF, 0x51, 0x07, 0xA1}}},
         0},
        {{{300, {0xFF, 0x51, 0x1E, 0x84, 0x80}}, {200, {0xFF, 0x51, 0x0F, 0x42, 0x40}}}, 300}};
    // No tempo is set at tick 0, so the clock has to start from the default of 120 beats per
    // minute, half a second for 100 ticks.
    smf::SmfClock clock = smf::makeClock(file);
    EXPECT_NEAR(static_cast<double>(smf::secondsAt(clock, 100)), 0.5, 1e-9);
    EXPECT_NEAR(static_cast<double>(smf::secondsAt(clock, 200)), 1.0, 1e-9);
    EXPECT_NEAR(static_cast<double>(smf::secondsAt(clock, 250)), 1.5, 1e-9);
    // 200 ticks at 120 beats take 1 second, 100 ticks at 60 take 1 more, and 50 ticks at 30 take
    // another, 3 in all. Taking the changes in the order given, 300 before 200, would go wrong
    // here.
    EXPECT_NEAR(static_cast<double>(smf::secondsAt(clock, 350)), 3.0, 1e-9);
    // An odd number of ticks a quarter is no SMPTE rate; none or 0 counts as 1.
    for (std::uint16_t division : {std::uint16_t{97}, std::uint16_t{1}, std::uint16_t{0}}) {
        clock = smf::makeClock(division, {});
        EXPECT_FALSE(clock.smpte) << division;
        // 97 ticks are one quarter at division 97, so 0.5 seconds; at division 1, and at 0 which
        // counts as 1, they are 97 quarters, or 48.5 seconds.
        EXPECT_NEAR(static_cast<double>(smf::secondsAt(clock, 97)),
                    97 * 0.5 / std::max<int>(division, 1), 1e-9)
            << division;
    }

    struct Rate {
        std::uint16_t division;
        double secondsPerTick;
    };
    // The high byte is the negative frame rate, the low byte the ticks in a frame: 0xE728 is 25
    // times 40, or 1000 ticks a second. 0xE3 stands for 29.97 frames, that is 30 divided by 1.001,
    // so ten ticks a frame make each tick 1.001/300 seconds. 0xE800 has no ticks in a frame and
    // counts as one; the clock accepts it although the reader refuses such a file.
    for (Rate rate : {Rate{0xE728, 1.0 / 1000}, Rate{0xE850, 1.0 / 1920}, Rate{0xE30A, 1.001 / 300},
                      Rate{0xE801, 1.0 / 24}, Rate{0xE803, 1.0 / 72}, Rate{0xE800, 1.0 / 24}}) {
        // The tempo events from above are still in the file. Tick 3000 lies behind all of them, so
        // the even rate expected below also shows that they have no effect on an SMPTE clock.
        file.division = rate.division;
        clock = smf::makeClock(file);
        EXPECT_NEAR(static_cast<double>(smf::secondsAt(clock, 3000)), 3000 * rate.secondsPerTick,
                    1e-9)
            << rate.division;
    }
    // Every SMPTE rate there is, read from a file: 24, 25, 29.97 and 30
    // frames; and ticks a quarter with a low byte of 0, or of 1.
    for (int value : {0xE850, 0xE701, 0xE328, 0xE250, 0x0100, 0x0001}) {
        // 0x0100 is 256 ticks a quarter: a low byte of 0 is wrong only with an SMPTE rate, so the
        // reader must look at the top bit before it refuses one.
        auto division = static_cast<std::uint16_t>(value);
        smf::SmfFile read;
        std::string error;
        EXPECT_TRUE(smf::readSmf(fileOf(0, division, {{0x00, 0xFF, 0x2F, 0x00}}), read, error))
            << division << ": " << error;
        EXPECT_EQ(read.division, division);
    }
}
