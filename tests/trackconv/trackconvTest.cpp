// trackconv end to end: Standard MIDI Files to tracks that TORVANE plays on
// time, tracks (hand-written and recorded by KESTOL) to files that python3-mido
// reads back, files that mido writes, and bad input of every kind.
#include "mido.h"
#include "runProgram.h"
#include "smf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Looks only for the file at the program's path. Tests that need the player or the recorder skip
// themselves when it is absent, so a partial build does not show up as a failure.
bool built(const std::string& program) {
    return std::filesystem::exists(programPath(program));
}

// A message at a time in milliseconds.
struct Timed {
    double ms;
    // The status byte comes first, then its data bytes. Running status is already expanded, so
    // messages from a log, from mido and from an SmfFile compare byte for byte.
    Bytes bytes;
};

std::string hexOf(const Bytes& bytes) {
    std::string text;
    // Two hex digits and the terminating NUL take three of the four places.
    char pair[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        // `text` is still empty only before the first byte, so the spaces fall between the pairs
        // and none leads or trails: {0x90, 0x3C} gives "90 3c".
        text += text.empty() ? "" : " ";
        text += pair;
    }
    return text;
}

// The lines "80.000 90 3c 40" of a log, or of mido's listing below.
std::vector<Timed> parseTimed(const std::string& text) {
    // The first word of a line is the time and each word after it is one byte in hex, of either
    // case. A word that does not start as a hex number makes stoul throw, which fails the running
    // test.
    std::vector<Timed> out;
    for (const std::string& line : lines(text)) {
        std::istringstream words(line);
        Timed timed;
        words >> timed.ms;
        std::string hex;
        while (words >> hex) {
            timed.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        }
        out.push_back(timed);
    }
    return out;
}

// Every channel message of a file as mido reads it, with its time in ms.
std::vector<Timed> midoMessages(const std::string& path) {
    // Iterating a MidiFile merges the tracks and gives each message its wait in seconds, with the
    // tempo changes applied. The wait is added before the filter, because the time of a skipped
    // meta or sysex message still counts towards the messages after it.
    const char* script = R"(import sys, mido
t = 0.0
for m in mido.MidiFile(sys.argv[1]):
    t += m.time
    if not m.is_meta and m.type != 'sysex':
        print('%.4f %s' % (t * 1000, m.hex()))
)";
    RunResult run = runProgram(python, {"-c", script, path});
    // EXPECT is used because ASSERT needs a function that returns void. After a failed run the
    // output is still parsed, and the python error text appears in the failure message.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return parseTimed(run.out);
}

// Compares in order, so messages at one time must also come in the same sequence. The tolerance is
// in milliseconds and applies to each message's absolute time, so errors that add up along the
// file are caught.
void expectSame(const std::vector<Timed>& got, const std::vector<Timed>& wanted, double tolerance) {
    // Unequal lengths end this function here, before the loop could index past the shorter list.
    // The caller carries on after it.
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Compared as hex text so that a failure prints readable bytes.
        EXPECT_EQ(hexOf(got[i].bytes), hexOf(wanted[i].bytes)) << "message " << i;
        EXPECT_NEAR(got[i].ms, wanted[i].ms, tolerance) << "message " << i;
    }
}

// A format 1 file of three tracks: a tempo map of three tempos (and a time
// signature) in the first, notes on two channels in the others, some at one
// tick, some far apart, and a system exclusive message.
smf::SmfFile severalTracks() {
    // With 480 ticks a beat the tempo map puts tick 960 at 1000 ms, tick 2880 at 2000 ms (four
    // beats of 250 ms) and tick 7200, the last message, at 11000 ms (nine more beats of 1000 ms).
    // The tests derive their expected times from this file through channelMessages.
    smf::SmfFile file;
    file.format = 1;
    file.division = 480;
    // Meta events are held as 0xFF, the type and the data, without the length byte that the file
    // format puts between them. The three bytes after 0x51 are microseconds a beat: 0x07A120 is
    // 500000, which is 120 beats a minute.
    file.tracks.push_back({{{0, {0xFF, 0x58, 4, 2, 24, 8}},
                            {0, {0xFF, 0x51, 0x07, 0xA1, 0x20}},   // 120 per minute
                            {960, {0xFF, 0x51, 0x03, 0xD0, 0x90}}, // 240
                            {2880, {0xFF, 0x51, 0x0F, 0x42, 0x40}}},
                           2880});
    // Ticks 480 and 481 are about 1 ms apart, less than one 5 ms card tick at tempo 100 and
    // timebase 120, so two events of the file can land on the same card tick and must keep their
    // order.
    file.tracks.push_back({{{0, {0xC0, 0x13}},
                            {0, {0x90, 0x3C, 0x64}},
                            {239, {0x80, 0x3C, 0x00}},
                            {480, {0x90, 0x40, 0x64}},
                            {481, {0x90, 0x43, 0x64}},
                            {960, {0x80, 0x40, 0x00}},
                            {1500, {0xB0, 0x07, 0x50}},
                            {2880, {0x80, 0x43, 0x00}},
                            {7000, {0xE0, 0x00, 0x40}}},
                           7000});
    file.tracks.push_back({{{0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                            {0, {0x91, 0x30, 0x50}},
                            {480, {0x81, 0x30, 0x00}},
                            {961, {0xD1, 0x20}},
                            {2880, {0x91, 0x32, 0x50}},
                            {7200, {0x81, 0x32, 0x00}}},
                           7300});
    return file;
}

// The same notes under an SMPTE rate: 25 frames of 40 ticks, 1 ms a tick.
smf::SmfFile smpteFile() {
    smf::SmfFile file;
    // The high byte 0xE7 is -25 in two's complement, the SMPTE mark for 25 frames a second, and
    // the low byte 0x28 is 40 ticks a frame. That makes 1000 ticks a second whatever the tempo.
    file.division = 0xE728;
    file.tracks.push_back({{{3, {0x90, 0x3C, 0x64}},
                            {1003, {0x80, 0x3C, 0x00}},
                            {1004, {0x90, 0x3E, 0x64}},
                            {3333, {0x3E, 0x00}}},
                           4000});
    // The list above gives the event at tick 3333 only its two data bytes; here it gets the whole
    // note-off, status included.
    file.tracks[0].events.back().bytes = {0x80, 0x3E, 0x00};
    return file;
}

// The channel messages of a file in the order they sound (for equal times, file
// order), at their times in ms.
std::vector<Timed> channelMessages(const smf::SmfFile& file) {
    // One clock is built from the whole file, since the tempo events of the first track set the
    // time of the notes in the others.
    smf::SmfClock clock = smf::makeClock(file);
    std::vector<Timed> out;
    for (const smf::SmfTrack& track : file.tracks) {
        for (const smf::SmfEvent& event : track.events) {
            if (smf::isChannelEvent(event)) {
                out.push_back(
                    {static_cast<double>(smf::secondsAt(clock, event.tick)) * 1000, event.bytes});
            }
        }
    }
    // The sort must be stable: messages are collected track by track, so at 0 ms the program
    // change and note of the second track stay ahead of the note of the third. expectSame would
    // report a swapped pair as a mismatch.
    std::stable_sort(out.begin(), out.end(),
                     [](const Timed& a, const Timed& b) { return a.ms < b.ms; });
    return out;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    // The string is built from a range and not from a C string, so zero bytes in the MIDI data do
    // not cut it short.
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Runs a program from inside `dir` (a track file name must begin with a letter).
RunResult runIn(const TempDir& dir, const std::string& program,
                const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
    // The working directory belongs to the whole test process, so it is saved here and put back
    // after the run. Between the two, relative names such as "in.mid", "log" and "script" refer to
    // files in `dir`.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    RunResult run = runProgram(program, args, env);
    std::filesystem::current_path(previous);
    return run;
}

} // namespace

TEST(Trackconv, TempoMapWithinHalfATick) {
    if (!built("torvane")) {
        GTEST_SKIP() << "the player is not built";
    }
    struct Case {
        const char* name;
        smf::SmfFile file;
        unsigned tempo;
        // Counts the events the converter reports as dropped. For severalTracks these are the time
        // signature and the system exclusive message; the three tempo events are not counted, as
        // they go into the timing.
        std::size_t leftOut;
    };
    const Case cases[] = {
        {"three tracks, tempo map", severalTracks(), 100, 2},
        {"three tracks at 250 per minute", severalTracks(), 250, 2},
        {"SMPTE", smpteFile(), 100, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeBytes(dir.file("in.mid"), smf::writeSmf(c.file));
        RunResult convert = runIn(dir, programPath("trackconv"),
                                  {"--tempo", std::to_string(c.tempo), "in.mid", "tune.trk"});
        ASSERT_EQ(convert.exitCode, 0) << c.name << convert.err;
        if (c.leftOut > 0) {
            // Only the first line is checked, because a tempo or timebase other than the card's
            // defaults adds a second line naming the settings. TimebasePlaysAtItsLength covers
            // that line.
            EXPECT_EQ(lines(convert.err).at(0), "trackconv: left out " + std::to_string(c.leftOut) +
                                                    " events a track file cannot hold (system "
                                                    "exclusive, meta, system)")
                << c.name;
        }
        std::string track = readFile(dir.file("tune.trk"));
        // The track is hex text that ends in the end mark "fc", with no newline after it.
        EXPECT_EQ(track.substr(track.size() - 2), "fc") << c.name;

        RunResult play = runIn(
            dir, programPath("torvane"), {"tune.trk"},
            {{"MPU401", "clock=virtual in=none out=log:log tempo=" + std::to_string(c.tempo)}});
        ASSERT_EQ(play.exitCode, 0) << c.name << play.err;
        // One card tick lasts 60 / (tempo * 120) seconds, so half of one is 2.5 ms at tempo 100
        // and 1 ms at 250. The bound demands rounding to the nearest tick: the SMPTE note at 3 ms
        // may play at 5 ms, but cutting it down to 0 would miss by 3 ms.
        double halfTick = 60.0 / (c.tempo * 120) / 2 * 1000;
        // Puts the case name into failures reported inside expectSame, which does not know the
        // case.
        SCOPED_TRACE(c.name);
        expectSame(parseTimed(readFile(dir.file("log"))), channelMessages(c.file), halfTick);
    }
}

// The settings that trackconv names play its track at the file's own times; the
// card left at its defaults plays a timebase-192 track 192/120 times as long.
TEST(Trackconv, TimebasePlaysAtItsLength) {
    if (!built("torvane")) {
        GTEST_SKIP() << "the player is not built";
    }
    struct Case {
        std::vector<std::string> options;
        std::string advice; // the line on standard error, empty for none
        unsigned tempo;
        unsigned timebase;
    };
    // The first case gives no tempo, yet its advice names the default of 100. The second uses the
    // "--option=value" form. The third spells out the card's own defaults, so no advice is
    // expected.
    const Case cases[] = {
        {{"--timebase", "192"}, "MPU401=\"tempo=100 timebase=192\"", 100, 192},
        {{"--tempo=60", "--timebase=48"}, "MPU401=\"tempo=60 timebase=48\"", 60, 48},
        {{"--tempo", "100", "--timebase", "120"}, "", 100, 120},
    };
    smf::SmfFile file = severalTracks();
    std::vector<Timed> wanted = channelMessages(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.advice);
        TempDir dir;
        writeBytes(dir.file("in.mid"), smf::writeSmf(file));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"in.mid", "tune.trk"});
        RunResult convert = runIn(dir, programPath("trackconv"), args);
        ASSERT_EQ(convert.exitCode, 0) << convert.err;
        std::vector<std::string> said = lines(convert.err);
        // The first line is the note about left-out events, which this file always causes; the
        // advice, where there is one, is the second.
        ASSERT_EQ(said.size(), c.advice.empty() ? 1u : 2u) << convert.err;
        std::string settings;
        if (!c.advice.empty()) {
            EXPECT_EQ(said[1], "trackconv: tune.trk plays at the right speed with " + c.advice);
            std::size_t open = said[1].find("MPU401=\"");
            ASSERT_NE(open, std::string::npos);
            // Cuts out what stands between the quotes: 8 characters for MPU401=" in front and one
            // closing quote behind, 9 in all. This leaves "tempo=100 timebase=192" in the first
            // case. The player thus gets the text the user would copy, not values rebuilt by the
            // test.
            settings = said[1].substr(open + 8, said[1].size() - open - 9);
        }
        // Played with the settings the line names.
        RunResult play = runIn(dir, programPath("torvane"), {"tune.trk"},
                               {{"MPU401", "clock=virtual in=none out=log:log " + settings}});
        ASSERT_EQ(play.exitCode, 0) << play.err;
        // Half a tick is 1.5625 ms at tempo 100 and timebase 192, and about 10.4 ms at 60 and 48.
        double halfTick = 60.0 / (c.tempo * c.timebase) / 2 * 1000;
        std::vector<Timed> got = parseTimed(readFile(dir.file("log")));
        expectSame(got, wanted, halfTick);

        // Played with the card at its defaults.
        play = runIn(dir, programPath("torvane"), {"tune.trk"},
                     {{"MPU401", "clock=virtual in=none out=log:plain"}});
        ASSERT_EQ(play.exitCode, 0) << play.err;
        got = parseTimed(readFile(dir.file("plain")));
        ASSERT_EQ(got.size(), wanted.size());
        // The number of ticks is fixed in the track, so the playing time grows with the ticks a
        // minute it was written for. For 100 and 192 this is 19200 / 12000 = 1.6, which moves the
        // last message from 11000 to 17600 ms; for 60 and 48 it is 0.24, giving 2640 ms.
        double stretch = (c.tempo * c.timebase) / (100.0 * 120.0);
        // The tolerance works out to one tick of the default card, 5 ms, in every case, because
        // the tempo and timebase in halfTick and in stretch cancel.
        EXPECT_NEAR(got.back().ms, wanted.back().ms * stretch, halfTick * stretch * 2);
    }
}

TEST(Trackconv, MidoReadsTracksInTime) {
    if (!midoPresent()) {
        GTEST_SKIP() << "python3-mido is not installed";
    }
    TempDir dir;
    // As the recorder writes it: running status, overflows, measure ends, the
    // end mark; 5 ms a tick at the card's defaults.
    writeFile(dir.file("take"), "00903c40"
                                "783c00"
                                "f8"
                                "00f9"
                                "10c005"
                                "0006"
                                "20e00040"
                                "f8f8"
                                "05803c00"
                                "1e"
                                "f9"
                                "0afc");
    // The times expected below follow from adding up the timing bytes. 0x78 is 120 ticks, or 600
    // ms. Then f8 adds 240, the measure end 0 and 0x10 adds 16, so the program change falls on
    // tick 376, or 1880 ms. The bare "0006" repeats status c0 after a wait of 0.
    RunResult run = runIn(dir, programPath("trackconv"), {"take", "take.mid"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Measure ends and overflows carry only time, so they are not reported as left out, and the
    // default settings need no advice.
    EXPECT_EQ(run.err, "");
    expectSame(midoMessages(dir.file("take.mid")),
               parseTimed("0 90 3c 40\n"
                          "600 90 3c 00\n"
                          "1880 c0 05\n"
                          "1880 c0 06\n"
                          "2040 e0 00 40\n"
                          "4465 80 3c 00\n"),
               0.001);
    smf::SmfFile file;
    std::string error;
    ASSERT_TRUE(smf::readSmfFile(dir.file("take.mid"), file, error)) << error;
    EXPECT_EQ(file.format, 0);
    EXPECT_EQ(file.division, 120);
    ASSERT_EQ(file.tracks.size(), 1u);
    // The first event is the tempo: 0x0927C0 is 600000 microseconds a beat, or 100 a minute. With
    // the division of 120, one file tick equals one card tick of 5 ms.
    EXPECT_EQ(file.tracks[0].events[0].bytes, (Bytes{0xFF, 0x51, 0x09, 0x27, 0xC0}));
    // The waits before the end mark count too: the last message is at tick 893, then 30 ticks lead
    // to the measure end and 10 to the end mark, so the track ends at 933.
    EXPECT_EQ(file.tracks[0].endTick, 240u + 16 + 32 + 480 + 5 + 30 + 10 + 120);

    // Another tempo and timebase change the file's tempo and division only.
    run = runIn(dir, programPath("trackconv"),
                {"--tempo", "250", "--timebase", "48", "take", "fast.mid"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // 250 * 48 and 100 * 120 both make 12000 ticks a minute, so a tick stays 5 ms and the second
    // message stays at 600 ms, although tempo and division differ.
    std::vector<Timed> fast = midoMessages(dir.file("fast.mid"));
    ASSERT_EQ(fast.size(), 6u);
    EXPECT_NEAR(fast[1].ms, 120 * 5.0, 0.001); // 120 ticks of 5 ms
}

TEST(Trackconv, KestolTakeReadsBack) {
    if (!midoPresent() || !built("kestol")) {
        GTEST_SKIP() << "python3-mido or the recorder is missing";
    }
    TempDir dir;
    // On tick boundaries, across overflows and measure ends.
    const std::vector<Timed> played = parseTimed("100 90 3c 40\n"
                                                 "350 90 3c 00\n"
                                                 "355 c1 07\n"
                                                 "1600 b1 07 40\n"
                                                 "1600 91 30 60\n"
                                                 "4000 e1 10 50\n"
                                                 "4250 81 30 00\n");
    // Each message becomes a line such as "100.000000 midi 90 3c 40", which feeds the recorder
    // through its script since in=none gives it no other input. The times are multiples of the 5
    // ms tick, so nothing is lost to rounding. The wait from 355 to 1600 ms is 249 ticks, more
    // than the 240 of one overflow.
    std::string script;
    for (const Timed& t : played) {
        script += std::to_string(t.ms) + " midi " + hexOf(t.bytes) + "\n";
    }
    // The key press comes after the last message at 4250 ms, so the whole list is played before
    // it.
    script += "4500 key esc\n";
    writeFile(dir.file("script"), script);
    RunResult record = runIn(dir, programPath("kestol"), {"take"},
                             {{"MPU401", "clock=virtual in=none out=none script=script"}});
    ASSERT_EQ(record.exitCode, 0) << record.out << record.err;
    RunResult run = runIn(dir, programPath("trackconv"), {"take", "take.mid"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    expectSame(midoMessages(dir.file("take.mid")), played, 0.001);
}

TEST(Trackconv, MidoFilesBecomeTracks) {
    if (!midoPresent()) {
        GTEST_SKIP() << "python3-mido is not installed";
    }
    TempDir dir;
    // 100 per minute at 120 ticks a beat, one file tick a card tick, until the
    // tempo doubles at tick 480 in the first track.
    const char* script = R"(import sys, mido
f = mido.MidiFile(type=1, ticks_per_beat=120)
a = mido.MidiTrack(); b = mido.MidiTrack(); f.tracks += [a, b]
a.append(mido.MetaMessage('track_name', name='tempo', time=0))
a.append(mido.MetaMessage('set_tempo', tempo=600000, time=0))
a.append(mido.MetaMessage('set_tempo', tempo=300000, time=480))
b.append(mido.Message('note_on', note=60, velocity=64, time=0))
b.append(mido.Message('note_on', note=60, velocity=0, time=100))
b.append(mido.Message('sysex', data=[1, 2, 3], time=0))
b.append(mido.Message('program_change', program=5, time=140))
b.append(mido.Message('note_on', note=62, velocity=64, time=240))
b.append(mido.Message('note_on', note=62, velocity=0, time=600))
f.save(sys.argv[1])
)";
    // Stops the test here if mido could not write the file, as the conversion would then have no
    // input.
    ASSERT_EQ(runProgram(python, {"-c", script, dir.file("mido.mid")}).exitCode, 0);
    // The expected track shows how waits are split. The program change comes 140 ticks after the
    // note's end, which fits one byte, 8c. The next wait is 240, written as f8 and 00. The last is
    // 300, written as f8 for 240 and 3c for 60. The zero-velocity notes repeat status 90 and so
    // leave it out.
    RunResult run = runIn(dir, programPath("trackconv"), {"mido.mid", "out.trk"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The two are the track name and the sysex message. The two set_tempo events do not count, as
    // they decide the timing of the track.
    EXPECT_EQ(run.err, "trackconv: left out 2 events a track file cannot hold (system "
                       "exclusive, meta, system)\n");
    // Ticks 0, 100, 240, 480; then 600 file ticks at half the length: 300.
    EXPECT_EQ(readFile(dir.file("out.trk")), "00903c40"
                                             "643c00"
                                             "8cc005"
                                             "f800903e40"
                                             "f83c3e00"
                                             "00fc");
}

TEST(Trackconv, BadInputLeavesOutAlone) {
    TempDir dir;
    Bytes good = smf::writeSmf(severalTracks());
    // Dropping 10 bytes cuts into the last chunk, so the error must name track 3. Its exact byte
    // is left out of the expected text, which is compared as a prefix.
    Bytes truncated(good.begin(), good.end() - 10);
    Bytes corrupt = good;
    // The header takes bytes 0 to 13 and the chunk's name and length 14 to 21. The first event's
    // one-byte wait is at 22, so its status is at 23. No earlier event exists whose status could
    // be reused.
    corrupt[23] = 0x3C; // a data byte where the first event's status belongs
    smf::SmfFile endless;
    // One tick a beat and the longest beat, 0xFFFFFF microseconds or about 16.8 s, make the note
    // at tick 0x0FFFFFFF fall more than a century in, far past the 24 hour limit.
    endless.division = 1;
    endless.tracks.push_back(
        {{{0, {0xFF, 0x51, 0xFF, 0xFF, 0xFF}}, {0x0FFFFFFF, {0x90, 1, 1}}}, 0x0FFFFFFF});
    Bytes endlessBytes = smf::writeSmf(endless);
    struct Case {
        const char* name;
        std::string input; // written to IN
        std::string out;   // OUT, relative to the folder
        std::string message;
    };
    // The "format 2" header gives its length of 14 because it holds zero bytes, which would
    // otherwise end the string at the fifth byte. Offsets count characters of the text, blanks and
    // newlines included. For the system byte the offset is 9, where the event's timing byte
    // starts, not 11, where f8 stands.
    const Case cases[] = {
        {"truncated file", std::string(truncated.begin(), truncated.end()), "out",
         "trackconv: in: track 3, byte "},
        {"corrupt chunk", std::string(corrupt.begin(), corrupt.end()), "out",
         "trackconv: in: track 1, byte 23: data byte 0x3c with no running status\n"},
        {"format 2", std::string("MThd\0\0\0\6\0\2\0\1\0\x60", 14), "out",
         "trackconv: in: byte 8: format 2 (independent sequences) is not supported\n"},
        {"endless file", std::string(endlessBytes.begin(), endlessBytes.end()), "out",
         "trackconv: in: the music lasts longer than 24 hours\n"},
        {"stray character", "00903c40 10 40 00\nxx", "out",
         "trackconv: in: stray character at offset 18\n"},
        {"stray character inside an event", "00903c40 10 4z", "out",
         "trackconv: in: stray character at offset 13\n"},
        {"a system byte after a timing byte", "00903c40\n00f8 0090", "out",
         "trackconv: in: no event a track holds at offset 9\n"},
        {"OUT in a missing folder", "00903c40", "none/out", "trackconv: none/out: cannot write: "},
        {"OUT a folder", "00903c40", "folder", "trackconv: folder: cannot write: "},
    };
    std::filesystem::create_directory(dir.file("folder"));
    for (const Case& c : cases) {
        writeFile(dir.file("in"), c.input);
        // OUT is written afresh for each case, so the later check for "old" shows that this run
        // did not touch it.
        writeFile(dir.file("out"), "old");
        RunResult run = runIn(dir, programPath("trackconv"), {"in", c.out});
        EXPECT_EQ(run.exitCode, 1) << c.name;
        // Only the start is compared, since some messages go on with details that the case does
        // not fix, such as the reason a write failed.
        EXPECT_EQ(run.err.substr(0, c.message.size()), c.message) << c.name;
        // Exactly one newline means one line of error text, with no usage or second message behind
        // it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << run.err;
        EXPECT_EQ(readFile(dir.file("out")), "old") << c.name;
        // The folder must hold just "in", "out" and "folder". A fourth entry would be a partly
        // written output that the failed run did not remove.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            ++files;
        }
        EXPECT_EQ(files, 3u) << c.name << ": a temporary file was left";
    }
    // A missing IN.
    RunResult run = runIn(dir, programPath("trackconv"), {"nothing", "out"});
    EXPECT_EQ(run.exitCode, 1);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.err.rfind("trackconv: nothing: cannot read: ", 0), 0u) << run.err;
}

TEST(Trackconv, WrongArgumentsShowTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message; // the first line on standard error
    };
    // The numbers 7 and 251 lie just outside the tempo range of 8 to 250. The case with "--tempo
    // 90 in" checks that an option's value is not taken for a file name. "-5" is refused as not
    // being a number, not as out of range.
    const Case cases[] = {
        {{}, "IN and OUT are missing: the file to read and the file to write"},
        {{"in"},
         "OUT is missing: the file to write (a track file, a Standard MIDI File, or a "
         ".svg picture)"},
        {{"--tempo", "90", "in"},
         "OUT is missing: the file to write (a track file, a Standard "
         "MIDI File, or a .svg picture)"},
        {{"a", "b", "c"}, "one file name too many: 'c'"},
        {{"--tempo", "7", "a", "b"}, "--tempo 7 is not from 8 to 250"},
        {{"--tempo", "251", "a", "b"}, "--tempo 251 is not from 8 to 250"},
        {{"--tempo", "x", "a", "b"}, "--tempo needs a number"},
        {{"--tempo=-5", "a", "b"}, "--tempo needs a number"},
        {{"--timebase", "100", "a", "b"},
         "--timebase 100 is not one of 48, 72, 96, 120, 144, "
         "168, 192"},
        {{"--timebase", "24", "a", "b"},
         "--timebase 24 is not one of 48, 72, 96, 120, 144, "
         "168, 192"},
        {{"a", "b", "--timebase"}, "--timebase needs a number"},
        {{"--speed", "3", "a", "b"}, "unknown option '--speed'"},
        {{"--help=yes", "a", "b"}, "unknown option '--help=yes'"},
        {{"-x", "a", "b"}, "unknown option '-x'"},
    };
    for (const Case& c : cases) {
        // No folder is needed: the arguments are refused before a file matters, so the names stand
        // for nothing on disk.
        RunResult run = runProgram(programPath("trackconv"), c.args);
        EXPECT_EQ(run.exitCode, 1);
        // The whole of standard error is compared, so an extra or missing line fails as well as a
        // wrong message.
        EXPECT_EQ(lines(run.err),
                  (std::vector<std::string>{"trackconv: " + c.message,
                                            "usage: trackconv [--tempo BPM] [--timebase N] IN OUT",
                                            "Try 'trackconv --help' for more."}));
        EXPECT_EQ(run.out, "");
    }
}

// The help goes to standard output, whatever else the command line holds, and
// names the settings that play a track written at another tempo or timebase.
TEST(Trackconv, HelpSaysHowToPlayTheTrack) {
    // The last command line lacks OUT, which WrongArgumentsShowTheUsage expects to be an error,
    // but --help at its end must still win and give exit code 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--tempo", "90", "in", "--help"}}) {
        RunResult run = runProgram(programPath("trackconv"), args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: trackconv [--tempo BPM] [--timebase N] IN OUT\n", 0), 0u)
            << run.out;
        // The settings quoted here must stand in the help word for word, so a changed example
        // there needs a change here too.
        for (const char* part : {"--tempo BPM", "--timebase N", ".svg", "piano roll",
                                 "MPU401=\"tempo=90 timebase=192\""}) {
            EXPECT_NE(run.out.find(part), std::string::npos) << part;
        }
        for (const std::string& line : lines(run.out)) {
            // Holds the help to 80 columns, counted in bytes.
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}
