// TORVANE run end to end against the software card on the virtual clock: what
// it prints, its exit code, the driver's trace and what the card sent to MIDI OUT.
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const std::string title = "TORVANE - OS/2 MPU Player.\n";
const std::string playing = "Hit ESC to stop playing.\n";

struct Play {
    RunResult run;
    std::vector<std::string> trace; // the driver's calls, reads and 0x81 settings left out
    std::vector<std::string> log;   // MIDI OUT
    bool traceWritten = false;
};

// Plays track (the file's text) with the script; args name the file TRACK.
Play play(const std::string& track, const std::string& script = "",
          std::vector<std::string> args = {"TRACK"}, const std::string& extra = "") {
    TempDir dir;
    writeFile(dir.file("track"), track);
    std::string settings =
        "clock=virtual in=none out=log:" + dir.file("log") + " trace=" + dir.file("trace") + extra;
    if (!script.empty()) {
        writeFile(dir.file("script"), script);
        settings += " script=" + dir.file("script");
    }
    // The program runs in the folder, so that the file's name begins with a letter.
    for (std::string& arg : args) {
        arg = arg == "TRACK" ? "track" : arg;
    }
    Play result;
    result.run = runProgram(programPath("torvane"), args, {{"MPU401", settings}}, "",
                            std::chrono::seconds(60), dir.path().string());
    result.traceWritten = std::filesystem::exists(dir.file("trace"));
    for (const std::string& line : lines(result.traceWritten ? readFile(dir.file("trace")) : "")) {
        if (line.rfind("read ", 0) != 0 && line.rfind("ioctl 81 ", 0) != 0) {
            result.trace.push_back(line);
        }
    }
    if (std::filesystem::exists(dir.file("log"))) {
        result.log = lines(readFile(dir.file("log")));
    }
    return result;
}

// The calls from the set-up to the close, with the stop sequence when the player
// ends the playing itself.
std::vector<std::string> expectedTrace(const std::vector<std::string>& writes, bool stopped) {
    std::vector<std::string> trace = {"open MPU401 size=0 attr=0 flags=0001 mode=0042 -> 0",
                                      "ioctl 80 ec p=01 d=0100 -> 0", "ioctl 80 b8 p=- d=- -> 0",
                                      "ioctl 80 0a p=- d=- -> 0"};
    for (const std::string& bytes : writes) {
        trace.push_back("write " + std::to_string(bytes.size() / 2) + " " + bytes + " -> 0");
    }
    if (stopped) {
        trace.insert(trace.end(),
                     {"write 1 fc -> 0", "ioctl 80 05 p=- d=- -> 0", "ioctl 80 b9 p=- d=- -> 0"});
    }
    trace.insert(trace.end(), {"ioctl 80 ff p=- d=- -> 0", "close -> 0"});
    return trace;
}

// The notes that MIDI OUT left sounding: a note-on without its note-off.
std::multiset<std::string> notesLeftSounding(const std::vector<std::string>& log) {
    std::multiset<std::string> sounding;
    for (const std::string& line : log) {
        std::istringstream words(line);
        std::string time, status, key, velocity;
        words >> time >> status >> key >> velocity;
        std::string channel = status.substr(1), note = channel + " " + key;
        bool on = status[0] == '9' && velocity != "00";
        bool off = status[0] == '8' || (status[0] == '9' && velocity == "00");
        if (on) {
            sounding.insert(note);
        } else if (off && sounding.count(note) > 0) {
            sounding.erase(sounding.find(note));
        }
    }
    return sounding;
}

// Two notes and the data end mark that a recording ends with.
const std::string knownNotes = "00903c40 10803c40 08903e40 20803e40 00fc";
const std::vector<std::string> knownNotesWrites = {"00903c40", "10803c40", "08903e40", "20803e40",
                                                   "00fc"};
const std::vector<std::string> knownNotesLog = {"0.000 90 3c 40", "80.000 80 3c 40",
                                                "120.000 90 3e 40", "280.000 80 3e 40"};

struct PlayCase {
    const char* name;
    std::string track;
    std::string script;
    std::vector<std::string> writes; // the events written, in hex
    std::vector<std::string> log;    // MIDI OUT
};

void PrintTo(const PlayCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<PlayCase> playCases = {
    {"known_notes", knownNotes, "", knownNotesWrites, knownNotesLog},
    {"examples_table",
     "0090403c104000f800f905c005200608e0004020fc",
     "",
     {"0090403c", "10904000", "f8", "00f9", "05c005", "20c006", "08e00040", "20fc"},
     {"0.000 90 40 3c", "80.000 90 40 00", "1305.000 c0 05", "1465.000 c0 06",
      "1505.000 e0 00 40"}},
    // At the end of a file without a final mark the next request is answered
    // with the end byte: the card plays what it holds, then reports its end.
    {"empty", "", "", {"fc"}, {}},
    {"white_space_only", " \n\t\r\n ", "", {"fc"}, {}},
    // The note is still sounding at the card's end: the close turns it off.
    {"one_event", "00903c40", "", {"00903c40", "fc"}, {"0.000 90 3c 40", "0.000 80 3c 40"}},
    // The last event plays at its own time, not cut off by the stop.
    {"no_final_mark",
     "00903c40 10803c40",
     "",
     {"00903c40", "10803c40", "fc"},
     {"0.000 90 3c 40", "80.000 80 3c 40"}},
    {"last_off_far",
     "00903c64 60803c00",
     "",
     {"00903c64", "60803c00", "fc"},
     {"0.000 90 3c 64", "480.000 80 3c 00"}},
    // A take cut inside an event: the cut event is left out, the rest plays.
    {"cut_take",
     "00903c40 10803c40 10913e40 1081",
     "",
     {"00903c40", "10803c40", "10913e40", "fc"},
     {"0.000 90 3c 40", "80.000 80 3c 40", "160.000 91 3e 40", "160.000 81 3e 40"}},
    // Keys other than ESC change nothing; a key of two codes is two such keys.
    {"key_up", knownNotes, "100 key up\n", knownNotesWrites, knownNotesLog},
    {"key_letter", knownNotes, "100 key x\n", knownNotesWrites, knownNotesLog},
    {"keys_enter_left", knownNotes, "50 key enter\n100 key left\n", knownNotesWrites,
     knownNotesLog},
};

class PlaysTheFile : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PlaysTheFile, Events) {
    const PlayCase& c = GetParam();
    Play p = play(c.track, c.script);
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, 0);
    EXPECT_EQ(p.run.out.rfind(title, 0), 0u) << p.run.out;
    EXPECT_EQ(afterBanner(p.run.out), playing);
    EXPECT_EQ(p.run.err, "");
    EXPECT_EQ(p.trace, expectedTrace(c.writes, false));
    EXPECT_EQ(p.log, c.log);
    EXPECT_TRUE(notesLeftSounding(p.log).empty());
}

INSTANTIATE_TEST_SUITE_P(, PlaysTheFile, ::testing::ValuesIn(playCases),
                         [](const auto& param) { return std::string(param.param.name); });

// An event that a stray character cuts is never sent; the rest plays as the
// card stops, the character is named with its place, and the run fails.
TEST(Torvane, StrayCharacterEndsThePlaying) {
    Play p = play("00903c40 10803c40 10903e40 10x03e40");
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, 1);
    EXPECT_EQ(afterBanner(p.run.out), playing);
    EXPECT_EQ(p.run.err, "TORVANE: track file track: 'x' at offset 29 is no hexadecimal digit; "
                         "playing stops there\n");
    EXPECT_EQ(p.trace, expectedTrace({"00903c40", "10803c40", "10903e40", "fc"}, false));
    EXPECT_EQ(p.log, (std::vector<std::string>{"0.000 90 3c 40", "80.000 80 3c 40",
                                               "160.000 90 3e 40", "160.000 80 3e 40"}));
}

TEST(Torvane, IgnoresLaterArguments) {
    Play p = play(knownNotes, "", {"TRACK", "1abc", "/x"});
    EXPECT_EQ(p.run.exitCode, 0);
    EXPECT_EQ(p.trace, expectedTrace(knownNotesWrites, false));
    EXPECT_EQ(p.log, knownNotesLog);
}

// ESC in the middle of a long note: the stop sequence at once, the rest of the
// file unsent, and the note turned off.
TEST(Torvane, EscStopsLeavingNoNote) {
    Play p = play("00903c40 00913740 f8 f8 f8 f8 10803c40 00813740 00fc", "1000 key esc\n");
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, 0);
    EXPECT_EQ(afterBanner(p.run.out), playing);
    EXPECT_EQ(p.trace, expectedTrace({"00903c40", "00913740", "f8"}, true));
    EXPECT_EQ(p.log, (std::vector<std::string>{"0.000 90 3c 40", "0.000 91 37 40",
                                               "1000.000 80 3c 40", "1000.000 81 37 40"}));
    EXPECT_TRUE(notesLeftSounding(p.log).empty());
}

// The card ends the track at the file's data end mark and reports all-end before
// the reader has reached the end of the file: the player closes at once, without
// the end byte or the stop commands.
TEST(Torvane, CardEndClosesAtOnce) {
    Play p = play("00903c40 10803c40 00fc 00903e40 10803e40 00fc");
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, 0);
    EXPECT_EQ(afterBanner(p.run.out), playing);
    EXPECT_EQ(p.trace, expectedTrace({"00903c40", "10803c40", "00fc"}, false));
    EXPECT_EQ(p.log, (std::vector<std::string>{"0.000 90 3c 40", "80.000 80 3c 40"}));
}

// The example tune that ships with the repository plays to its end: every
// note ends, and the last one at the end of the twelfth bar (480 ticks a bar);
// the card reports its end at the tune's final mark and the player closes.
TEST(Torvane, PlaysTheExampleTune) {
    Play p = play(readFile(std::string(MPU_SOURCE_DIR) + "/examples/tune.trk"));
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, 0);
    EXPECT_EQ(afterBanner(p.run.out), playing);
    ASSERT_GT(p.log.size(), 500u);
    EXPECT_EQ(p.log.back().substr(0, p.log.back().find(' ')), "28800.000");
    EXPECT_TRUE(notesLeftSounding(p.log).empty());
    ASSERT_GE(p.trace.size(), 3u);
    EXPECT_EQ(p.trace[p.trace.size() - 3], "write 2 78fc -> 0");
}

struct StartCase {
    const char* name;
    std::vector<std::string> args;
    std::string output; // after the banner
    int exitCode;       // 1: the file the program needs cannot be had; 2: no usable name
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<StartCase> startCases = {
    {"no_argument", {}, "Usage: TORVANE filename\n", 2},
    {"digit", {"1abc"}, "Usage: TORVANE filename\n", 2},
    {"backslash", {"\\x"}, "Usage: TORVANE filename\n", 2},
    {"dot", {".x"}, "Usage: TORVANE filename\n", 2},
    {"dash", {"-x"}, "Usage: TORVANE filename\n", 2},
    {"slash", {"/x"}, "Usage: TORVANE filename\n", 2},
    {"empty_argument", {""}, "Usage: TORVANE filename\n", 2},
    {"not_ascii_letter", {"\xc3\xa9t\xc3\xa9"}, "Usage: TORVANE filename\n", 2},
    {"missing_file", {"noSuchTrack"}, "Couldn't open file noSuchTrack", 1},
    {"drive_letter", {"C:\\noSuchTrack.trk"}, "Couldn't open file C:\\noSuchTrack.trk", 1},
};

class StartFails : public ::testing::TestWithParam<StartCase> {};

// The device is never opened: the driver traces nothing, not even its open.
TEST_P(StartFails, Prints) {
    const StartCase& c = GetParam();
    Play p = play(knownNotes, "", c.args);
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, c.exitCode);
    EXPECT_EQ(p.run.out.rfind(title, 0), 0u) << p.run.out;
    EXPECT_EQ(afterBanner(p.run.out), c.output);
    // A file that cannot be opened is named, with the reason, on standard error;
    // so is a name that is refused, or missing, in one line.
    EXPECT_EQ(p.run.err.rfind("TORVANE: cannot open track file ", 0) == 0, c.exitCode == 1)
        << p.run.err;
    EXPECT_EQ(lines(p.run.err).size(), 1u) << p.run.err;
    EXPECT_FALSE(p.traceWritten);
    EXPECT_TRUE(p.log.empty());
}

INSTANTIATE_TEST_SUITE_P(, StartFails, ::testing::ValuesIn(startCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Torvane, FailedOpenEndsNotOpen) {
    Play p = play(knownNotes, "", {"TRACK"}, " fail=open:2");
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, 1);
    EXPECT_EQ(afterBanner(p.run.out), "MPUFF04: Device not open\n");
    EXPECT_EQ(p.trace, (std::vector<std::string>{"open MPU401 size=0 attr=0 flags=0001 "
                                                 "mode=0042 -> 2"}));
}

// A track of `notes` short notes, one every ten ticks, with its final mark.
std::string manyNotes(int notes) {
    std::string text;
    char hex[24];
    for (int i = 0; i < notes; ++i) {
        std::snprintf(hex, sizeof hex, "00%02x%02x40 0a%02x%02x00 ", 0x90 | i % 16, 0x20 + i % 64,
                      0x80 | i % 16, 0x20 + i % 64);
        text += hex;
    }
    return text + "00fc";
}

std::size_t countLinesStartingWith(const std::vector<std::string>& lines,
                                   const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

// One write of track data that fails is sent again: the card gets its answer
// and the whole track plays. Before, the unanswered request hung the player.
TEST(Torvane, AFailedWriteIsSentAgain) {
    Play p = play(manyNotes(500), "", {"TRACK"}, " fail=write#3:ff07");
    ASSERT_FALSE(p.run.timedOut) << "the player hung on the failed write";
    EXPECT_EQ(p.run.exitCode, 0);
    EXPECT_EQ(p.run.err, "");
    EXPECT_EQ(afterBanner(p.run.out), playing);
    ASSERT_GE(p.trace.size(), 7u);
    EXPECT_EQ(p.trace[6], "write 4 00" + p.trace[6].substr(10, 6) + " -> ff07");
    EXPECT_EQ(p.trace[7], p.trace[6].substr(0, p.trace[6].size() - 4) + "0");
    EXPECT_EQ(p.log.size(), 1000u);
    EXPECT_TRUE(notesLeftSounding(p.log).empty());
}

// Writes that keep failing end the playing with the failure's text on
// standard error and result code 1; the stop sequence still goes out.
TEST(Torvane, FailingWritesEndThePlaying) {
    Play p = play(manyNotes(500), "", {"TRACK"}, " fail=write:ff07");
    ASSERT_FALSE(p.run.timedOut) << "the player hung on the failing writes";
    EXPECT_EQ(p.run.exitCode, 1);
    EXPECT_EQ(afterBanner(p.run.out), playing);
    EXPECT_EQ(p.run.err, "TORVANE: cannot write track data to MPU401: MPUFF07: General failure\n");
    EXPECT_EQ(countLinesStartingWith(p.trace, "ioctl 80 05 "), 1u);
    EXPECT_TRUE(p.log.empty());
}

// Reads that keep failing: the card's requests are never seen, so the player
// ends with the failure's text and result code 1, never waiting for ever.
TEST(Torvane, FailingReadsEndThePlaying) {
    Play p = play(knownNotes, "", {"TRACK"}, " fail=read:ff07");
    ASSERT_FALSE(p.run.timedOut) << "the player never ended";
    EXPECT_EQ(p.run.exitCode, 1);
    EXPECT_EQ(afterBanner(p.run.out), playing);
    EXPECT_EQ(p.run.err, "TORVANE: cannot read from MPU401: MPUFF07: General failure\n");
    EXPECT_EQ(countLinesStartingWith(p.trace, "ioctl 80 05 "), 1u);
}

// A folder named as the track file opens but cannot be read: that is a
// failure to say, not an empty track to play.
TEST(Torvane, FolderAsTrackIsAReadError) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("songs"));
    RunResult run =
        runProgram(programPath("torvane"), {"songs"},
                   {{"MPU401", "clock=virtual in=none out=none trace=" + dir.file("trace")}}, "",
                   std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(afterBanner(run.out), "Couldn't open file songs");
    EXPECT_EQ(run.err, "TORVANE: cannot read track file songs: Is a directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("trace")));
}

// ESC in a long rest after the sustain pedal went down: the stop lets the
// pedal up on its channel, once, beside the note-off, so nothing rings on.
TEST(Torvane, StopLetsUpTheSustainPedal) {
    Play p = play("00b3407f 00933c40 f8 f8 f8 f8 f8 10833c40 00b34000 00fc", "1000 key esc\n");
    ASSERT_FALSE(p.run.timedOut);
    EXPECT_EQ(p.run.exitCode, 0);
    EXPECT_EQ(p.log, (std::vector<std::string>{"0.000 b3 40 7f", "0.000 93 3c 40",
                                               "1000.000 83 3c 40", "1000.000 b3 40 00"}));
}

} // namespace
