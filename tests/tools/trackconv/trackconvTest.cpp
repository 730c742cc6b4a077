// trackconv end to end: Standard MIDI Files to tracks that TORVANE plays on
// time (and that sound through FluidSynth as the files themselves do), tracks
// (hand-written and recorded by KESTOL) to files that python3-mido reads back,
// files that mido writes, and bad input of every kind.
#include "launch.h"
#include "mido.h"
#include "programOutput.h"
#include "runProgram.h"
#include "smf/smf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests that need a partner program ask this first and skip when its file is absent, so a partial
// build reports a reason instead of a failure.
bool built(const std::string& program) {
    return std::filesystem::exists(programPath(program));
}

// A message at a time in milliseconds.
struct Timed {
    // Counted from the start of the music, not from the previous message. The lists under
    // comparison are all in this unit, whatever tick length produced them.
    double ms;
    // Status byte first, then the data bytes. The lists compared here spell the status out for
    // each message, even where a track used running status.
    Bytes bytes;
};

// Gives lowercase pairs parted by single spaces, so {0x90, 0x3C, 0x40} becomes "90 3c 40". This is
// also the form that the recorder's script lines take below, so a change here alters that script
// as well as the failure messages.
std::string hexOf(const Bytes& bytes) {
    std::string text;
    // Two digits and the closing zero need three of these four characters.
    char pair[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        // The separator goes before each pair but the first, so there is no space at either end
        // and an empty message gives an empty string.
        text += text.empty() ? "" : " ";
        text += pair;
    }
    return text;
}

// The lines "80.000 90 3c 40" of a log, or of mido's listing below.
std::vector<Timed> parseTimed(const std::string& text) {
    // The first word of a line is the time and the remaining words are hex bytes of either case. A
    // line with a time alone gives an entry without bytes, and a word that does not start with a
    // hex digit makes std::stoul throw, which fails the test.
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
    // Iterating over a MidiFile merges its tracks and gives each message's time as seconds since
    // the one before, tempo changes applied. The script adds these up before it filters, so the
    // time carried by meta and sysex messages still counts.
    const char* script = R"(import sys, mido
t = 0.0
for m in mido.MidiFile(sys.argv[1]):
    t += m.time
    if not m.is_meta and m.type != 'sysex':
        print('%.4f %s' % (t * 1000, m.hex()))
)";
    RunResult run = runProgram(python, {"-c", script, path});
    // A non-fatal check, because the fatal ASSERT macros can only be used in functions that return
    // void. If the script fails, the caller goes on with whatever was printed, and its own
    // comparison shows the rest.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return parseTimed(run.out);
}

// Compares position by position: bytes must match exactly, times within `tolerance` milliseconds.
// Two messages that swap places are therefore an error even when they share one time.
void expectSame(const std::vector<Timed>& got, const std::vector<Timed>& wanted, double tolerance) {
    // The loop indexes both lists with one counter, so differing lengths must end the comparison
    // here. A fatal failure leaves only this helper; the calling test carries on.
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(hexOf(got[i].bytes), hexOf(wanted[i].bytes)) << "message " << i;
        EXPECT_NEAR(got[i].ms, wanted[i].ms, tolerance) << "message " << i;
    }
}

// A format 1 file of three tracks: a tempo map of three tempos (and a time
// signature) in the first, notes on two channels in the others, some at one
// tick, some far apart, and a system exclusive message.
smf::SmfFile severalTracks() {
    // At 480 ticks a beat, tick 960 falls at 1000 ms. The next 1920 ticks are four beats of 250
    // ms, so tick 2880 falls at 2000 ms. From there a beat lasts a second, and tick 7200, the last
    // channel message, falls at 2000 + 4320 / 480 * 1000 = 11000 ms.
    smf::SmfFile file;
    file.format = 1;
    file.division = 480;
    file.tracks.push_back({{{0, {0xFF, 0x58, 4, 2, 24, 8}},
                            {0, {0xFF, 0x51, 0x07, 0xA1, 0x20}},   // 120 per minute
                            {960, {0xFF, 0x51, 0x03, 0xD0, 0x90}}, // 240
                            {2880, {0xFF, 0x51, 0x0F, 0x42, 0x40}}},
                           2880});
    // Ticks 480 and 481 lie 500.00 and 501.04 ms into the music, closer together than one card
    // tick of 5 ms, so the converter has to keep their order without a time difference to go by.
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
    // Shares ticks 0, 480 and 2880 with the track above, which makes the merge order visible. Its
    // end lies 100 ticks after its last event.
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
    // The high byte 0xE7 is -25 in two's complement, the frame rate, and the low byte 0x28 is 40
    // ticks a frame: 1000 ticks a second. Tempo plays no part in such a division, so tick 1003 is
    // 1003 ms.
    file.division = 0xE728;
    file.tracks.push_back({{{3, {0x90, 0x3C, 0x64}},
                            {1003, {0x80, 0x3C, 0x00}},
                            {1004, {0x90, 0x3E, 0x64}},
                            {3333, {0x3E, 0x00}}},
                           4000});
    // Replaces the bytes of the last event, listed above without a status, by a complete note-off.
    file.tracks[0].events.back().bytes = {0x80, 0x3E, 0x00};
    return file;
}

// The channel messages of a file in the order they sound (for equal times, file
// order), at their times in ms.
std::vector<Timed> channelMessages(const smf::SmfFile& file) {
    // One clock serves all tracks, since the tempo events in the first track of a format 1 file
    // govern the others too.
    smf::SmfClock clock = smf::makeClock(file);
    std::vector<Timed> out;
    for (const smf::SmfTrack& track : file.tracks) {
        for (const smf::SmfEvent& event : track.events) {
            // Meta and system exclusive events are passed over, as they have no place in the
            // player's log that this list is compared with.
            if (smf::isChannelEvent(event)) {
                out.push_back(
                    {static_cast<double>(smf::secondsAt(clock, event.tick)) * 1000, event.bytes});
            }
        }
    }
    // The tracks were appended one after another, so a stable sort leaves equal times in track
    // order. At tick 480 of severalTracks() that puts 90 40 64 before 81 30 00; a plain std::sort
    // could swap them and fail the comparison at random.
    std::stable_sort(out.begin(), out.end(),
                     [](const Timed& a, const Timed& b) { return a.ms < b.ms; });
    return out;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    // Built from an iterator pair, so zero bytes, which MIDI files are full of, stay in the
    // string; a conversion through a C string would stop at the first one.
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Runs a program from inside `dir` (a track file name must begin with a letter).
RunResult runIn(const TempDir& dir, const std::string& program,
                const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
    // The working directory belongs to the whole process, so it is remembered here and put back
    // after the run. Relative names in `args` and in the MPU401 settings, such as log:log, thus
    // land in `dir`. Tests that shared a process on several threads would disturb each other.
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
        std::string notes;
    };
    const std::string threeTracks =
        "trackconv: in.mid: left out what a track file cannot hold: 1 system exclusive "
        "message, 1 time signature\n"
        "trackconv: in.mid: 3 tempo events folded into the timing\n"
        "trackconv: in.mid: 3 tracks merged into one, in time order\n";
    const Case cases[] = {
        {"three tracks, tempo map", severalTracks(), 100, threeTracks},
        {"three tracks at 250 per minute", severalTracks(), 250,
         threeTracks + "trackconv: tune.trk plays at the piece's speed at tempo 250 and "
                       "timebase 120 (at 40 % of that speed at the card's defaults, tempo 100 "
                       "and timebase 120): MPU401=\"tempo=250\" torvane tune.trk\n"},
        {"SMPTE", smpteFile(), 100, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeBytes(dir.file("in.mid"), smf::writeSmf(c.file));
        RunResult convert = runIn(dir, programPath("trackconv"),
                                  {"--tempo", std::to_string(c.tempo), "in.mid", "tune.trk"});
        ASSERT_EQ(convert.exitCode, 0) << c.name << convert.err;
        EXPECT_EQ(convert.err, c.notes) << c.name;
        std::string track = readFile(dir.file("tune.trk"));
        EXPECT_EQ(track.substr(track.size() - 2), "fc") << c.name;

        RunResult play = runIn(
            dir, programPath("torvane"), {"tune.trk"},
            {{"MPU401", "clock=virtual in=none out=log:log tempo=" + std::to_string(c.tempo)}});
        ASSERT_EQ(play.exitCode, 0) << c.name << play.err;
        double halfTick = 60.0 / (c.tempo * 120) / 2 * 1000;
        SCOPED_TRACE(c.name);
        expectSame(parseTimed(readFile(dir.file("log"))), channelMessages(c.file), halfTick);
    }
}

namespace {

// The commands in one of trackconv's lines, in order: "trackconv ..." and
// "[cd DIR && ][MPU401="..." ]torvane NAME".
std::vector<std::string> commandsIn(const std::string& line) {
    static const std::regex command(
        R"((trackconv [^&;]*[^&; ])|((cd [^\s;]+ && )?(MPU401="[^"]*" )?torvane [^\s;]+))");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), command);
         it != std::sregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    return found;
}

// Runs a command as a line gives it, typed into a shell in `dir` with this
// build's programs on the PATH; TORVANE plays on the virtual clock into `log`,
// with the settings the command names.
RunResult runAsSaid(const TempDir& dir, std::string command, const std::string& log) {
    const std::string virtualWords = "clock=virtual in=none out=log:" + log;
    if (std::size_t at = command.find("MPU401=\""); at != std::string::npos) {
        command.insert(at + 8, virtualWords + " ");
    } else if (std::size_t player = command.find("torvane "); player != std::string::npos) {
        command.insert(player, "MPU401=\"" + virtualWords + "\" ");
    }
    return runProgram("/bin/sh", {"-c", command},
                      {{"PATH", std::string(MPU_BIN_DIR) + ":/usr/bin:/bin"}}, "",
                      std::chrono::seconds(120), dir.path().string());
}

// Plays a command of a line: every message comes out at its time in `wanted`,
// within half a tick of the card at `tempo` and `timebase`.
void expectPlaysAsSaid(const TempDir& dir, const std::string& command,
                       const std::vector<Timed>& wanted, unsigned tempo, unsigned timebase) {
    SCOPED_TRACE(command);
    std::remove(dir.file("log").c_str());
    RunResult play = runAsSaid(dir, command, dir.file("log"));
    ASSERT_EQ(play.exitCode, 0) << play.err;
    expectSame(parseTimed(readFile(dir.file("log"))), wanted, 60.0 / (tempo * timebase) / 2 * 1000);
}

// Plays a track at the card's defaults: its last message comes at the time in
// `wanted` stretched as a track written for `tempo` and `timebase` is.
void expectDefaultsStretch(const TempDir& dir, const std::string& track,
                           const std::vector<Timed>& wanted, unsigned tempo, unsigned timebase) {
    RunResult play = runIn(dir, programPath("torvane"), {track},
                           {{"MPU401", "clock=virtual in=none out=log:plain"}});
    ASSERT_EQ(play.exitCode, 0) << play.err;
    std::vector<Timed> got = parseTimed(readFile(dir.file("plain")));
    ASSERT_EQ(got.size(), wanted.size());
    double stretch = (tempo * timebase) / (100.0 * 120.0);
    EXPECT_NEAR(got.back().ms, wanted.back().ms * stretch, 60.0 / (100 * 120) * 1000);
}

// Four bars of a piece at one tempo (microseconds a quarter note): a note on
// every half beat, 480 file ticks a beat.
smf::SmfFile oneTempoPiece(std::uint32_t micros) {
    smf::SmfFile file;
    file.division = 480;
    smf::SmfTrack track;
    track.events.push_back(
        {0,
         {0xFF, 0x51, static_cast<std::uint8_t>(micros >> 16),
          static_cast<std::uint8_t>(micros >> 8), static_cast<std::uint8_t>(micros)}});
    for (std::uint64_t i = 0; i < 32; ++i) {
        auto key = static_cast<std::uint8_t>(60 + i % 12);
        track.events.push_back({i * 240, {0x90, key, 0x50}});
        track.events.push_back({i * 240 + 200, {0x80, key, 0x00}});
    }
    track.endTick = 32 * 240;
    file.tracks.push_back(track);
    return file;
}

} // namespace

// The line for a piece of one tempo, followed as it is written: the track just
// written plays at the piece's own times (as mido reads them) with the command
// the line gives, and at the card's defaults at the speed it names; the
// conversion and the play it gives for the card's beats on the piece's play at
// the piece's times too.
TEST(Trackconv, OneTempoPlaysAsSaid) {
    if (!built("torvane") || !midoPresent()) {
        GTEST_SKIP() << "the player or python3-mido is missing";
    }
    struct Case {
        std::uint32_t micros;
        std::vector<std::string> options;
        std::string line;    // after "trackconv: in.mid: 1 tempo event "
        unsigned beatsTempo; // the tempo of the conversion the line gives, 0 for none
    };
    const std::string defaults = "at the card's defaults, tempo 100 and timebase 120";
    const Case cases[] = {
        {576923,
         {},
         "(104 BPM) folded into the timing: tune.trk plays at the piece's speed " + defaults +
             ": torvane tune.trk; for the card's beats on the piece's: trackconv --tempo 104 "
             "in.mid tune.trk && MPU401=\"tempo=104\" torvane tune.trk",
         104},
        {576923,
         {"--tempo", "104"},
         "(104 BPM) folded into the timing: tune.trk plays at the piece's speed, the card's "
         "beats on the piece's, at tempo 104 and timebase 120 (at 96.2 % of that speed " +
             defaults + "): MPU401=\"tempo=104\" torvane tune.trk",
         0},
        {576923,
         {"--tempo", "132", "--timebase", "192"},
         "(104 BPM) folded into the timing: tune.trk plays at the piece's speed at tempo 132 "
         "and timebase 192 (at 47.3 % of that speed " +
             defaults +
             "): MPU401=\"tempo=132 timebase=192\" torvane tune.trk; for the card's beats on "
             "the piece's: trackconv --tempo 104 --timebase 192 in.mid tune.trk && "
             "MPU401=\"tempo=104 timebase=192\" torvane tune.trk",
         104},
        {573066,
         {},
         "(104.70 BPM) folded into the timing: tune.trk plays at the piece's speed " + defaults +
             ": torvane tune.trk; for the card's beats nearest the piece's (a beat apart after "
             "349 beats): trackconv --tempo 105 in.mid tune.trk && MPU401=\"tempo=105\" "
             "torvane tune.trk",
         105},
        {200000,
         {"--timebase", "48"},
         "(300 BPM) folded into the timing: tune.trk plays at the piece's speed at tempo 100 "
         "and timebase 48 (at 250 % of that speed " +
             defaults +
             "): MPU401=\"timebase=48\" torvane tune.trk; the card's beats cannot be the "
             "piece's (its tempo is 8 to 250)",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        writeBytes(dir.file("in.mid"), smf::writeSmf(oneTempoPiece(c.micros)));
        std::vector<Timed> wanted = midoMessages(dir.file("in.mid"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"in.mid", "tune.trk"});
        RunResult convert = runIn(dir, programPath("trackconv"), args);
        ASSERT_EQ(convert.exitCode, 0) << convert.err;
        ASSERT_EQ(convert.err, "trackconv: in.mid: 1 tempo event " + c.line + "\n");

        unsigned tempo = 100;
        unsigned timebase = 120;
        for (std::size_t i = 0; i + 1 < c.options.size(); i += 2) {
            (c.options[i] == "--tempo" ? tempo : timebase) =
                static_cast<unsigned>(std::stoul(c.options[i + 1]));
        }
        std::vector<std::string> commands = commandsIn(c.line);
        ASSERT_EQ(commands.size(), c.beatsTempo != 0 ? 3u : 1u) << c.line;
        expectPlaysAsSaid(dir, commands[0], wanted, tempo, timebase);
        expectDefaultsStretch(dir, "tune.trk", wanted, tempo, timebase);
        if (c.beatsTempo != 0) {
            RunResult again = runAsSaid(dir, commands[1], dir.file("log"));
            ASSERT_EQ(again.exitCode, 0) << again.err;
            expectPlaysAsSaid(dir, commands[2], wanted, c.beatsTempo, timebase);
        }
    }
}

namespace {

const char* const soundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Two bars of a flute tune (a program change and a pan first) at 132 BPM and
// 480 ticks a beat, written by mido.
void writeFluteTune(const std::string& path) {
    const char* script = R"(import sys, mido
f = mido.MidiFile(ticks_per_beat=480)
t = mido.MidiTrack()
f.tracks.append(t)
t.append(mido.MetaMessage('set_tempo', tempo=mido.bpm2tempo(132)))
t.append(mido.Message('program_change', program=73))
t.append(mido.Message('control_change', control=10, value=40))
for key, sixteenths in ((72, 2), (74, 1), (76, 1), (77, 2), (79, 4), (76, 2), (72, 4), (79, 1),
                        (77, 1), (76, 1), (74, 1), (72, 2), (67, 2), (72, 6)):
    t.append(mido.Message('note_on', note=key, velocity=100))
    t.append(mido.Message('note_off', note=key, time=sixteenths * 120))
f.save(sys.argv[1])
)";
    RunResult run = runProgram(python, {"-c", script, path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
}

// A log's messages at the log's times, as a Standard MIDI File of a
// microsecond a tick.
void logToSmf(const std::string& log, const std::string& path) {
    const char* script = R"(import sys, mido
f = mido.MidiFile(ticks_per_beat=1000)
t = mido.MidiTrack()
f.tracks.append(t)
t.append(mido.MetaMessage('set_tempo', tempo=1000))
now = 0
for line in open(sys.argv[1]):
    at, hex = line.split(' ', 1)
    at = round(float(at) * 1000)
    t.append(mido.Message.from_hex(hex, time=at - now))
    now = at
f.save(sys.argv[2])
)";
    RunResult run = runProgram(python, {"-c", script, log, path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
}

// What FluidSynth's own file renderer makes of a Standard MIDI File.
void render(const std::string& fluidsynth, const std::string& smf, const std::string& wav) {
    RunResult run = runProgram(fluidsynth, {"-niq", "-r", "48000", "-F", wav, soundFont, smf});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
}

// How far one rendering is from another: their lengths apart, and the largest
// difference of their loudness in 20 ms windows, a fraction of the first's
// loudest window.
struct Likeness {
    double msApart = 0;
    double worstWindow = 1;
};

Likeness compareRenderings(const std::string& wanted, const std::string& got) {
    const char* script = R"(import sys, wave, array, math
def envelope(path):
    w = wave.open(path)
    assert w.getsampwidth() == 2
    samples = array.array('h', w.readframes(w.getnframes()))
    size = w.getframerate() // 50 * w.getnchannels()
    return w.getnframes() * 1000 / w.getframerate(), [
        math.sqrt(sum(s * s for s in samples[i:i + size]) / size)
        for i in range(0, len(samples) - size + 1, size)]
ms, wanted = envelope(sys.argv[1])
gotMs, got = envelope(sys.argv[2])
got += [0] * (len(wanted) - len(got))
wanted += [0] * (len(got) - len(wanted))
print(abs(ms - gotMs), max(abs(a - b) for a, b in zip(wanted, got)) / max(wanted))
)";
    RunResult run = runProgram(python, {"-c", script, wanted, got});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    Likeness likeness;
    std::istringstream(run.out) >> likeness.msApart >> likeness.worstWindow;
    return likeness;
}

} // namespace

// A piece of one tempo, not the card's, converted and played as trackconv's
// line says, in either of its ways, sounds through FluidSynth as FluidSynth's
// own rendering of the piece: as long within a few ms, and as loud in every
// 20 ms. Each way's play without its conversion (the tempo setting left out,
// or given to the plain track) plays at the wrong speed, and is told apart.
TEST(Trackconv, SoundsAsFluidSynthPlaysIt) {
    std::string fluidsynth = findTool("fluidsynth");
    if (fluidsynth.empty()) {
        GTEST_SKIP() << "fluidsynth is not installed (package fluidsynth)";
    }
    if (!std::filesystem::exists(soundFont)) {
        GTEST_SKIP() << "the SoundFont " << soundFont << " is missing (package timgm6mb-soundfont)";
    }
    if (!built("torvane") || !midoPresent()) {
        GTEST_SKIP() << "the player or python3-mido is missing";
    }
    TempDir dir;
    writeFluteTune(dir.file("song.mid"));
    render(fluidsynth, dir.file("song.mid"), dir.file("song.wav"));
    RunResult convert = runIn(dir, programPath("trackconv"), {"song.mid", "song.trk"});
    ASSERT_EQ(convert.exitCode, 0) << convert.err;
    // The play at the card's defaults; the conversion and the play for the
    // card's beats on the piece's.
    std::vector<std::string> commands = commandsIn(convert.err);
    ASSERT_EQ(commands.size(), 3u) << convert.err;
    ASSERT_NE(commands[2].find("MPU401=\"tempo=132\" "), std::string::npos) << convert.err;

    auto hear = [&](const char* name, const std::string& command, bool asSaid) {
        SCOPED_TRACE(command);
        std::string log = dir.file(std::string(name) + ".log");
        RunResult run = runAsSaid(dir, command, log);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        logToSmf(log, log + ".mid");
        render(fluidsynth, log + ".mid", log + ".wav");
        Likeness likeness = compareRenderings(dir.file("song.wav"), log + ".wav");
        std::printf("%s: %.2f ms apart, largest window difference %.3f\n", name, likeness.msApart,
                    likeness.worstWindow);
        // The card's 5 ms ticks at its defaults, and FluidSynth's blocks of
        // 1.3 ms, leave 0.08.
        EXPECT_EQ(likeness.msApart < 6 && likeness.worstWindow < 0.15, asSaid)
            << name << ": " << likeness.msApart << " ms apart, window difference "
            << likeness.worstWindow;
    };
    hear("defaults", commands[0], true);
    hear("plain_track_at_132", commands[2], false);
    RunResult reconvert = runAsSaid(dir, commands[1], dir.file("none.log"));
    ASSERT_EQ(reconvert.exitCode, 0) << reconvert.err;
    hear("beats", commands[2], true);
    hear("tempo_left_out", commands[0], false);
    // A tempo 1.5 % off is told apart too.
    hear("beats_at_130", "MPU401=\"tempo=130\" torvane song.trk", false);
}

// A piece of several tempos written for another tempo or timebase: the line
// names the command that plays it at the piece's times, and how fast it plays
// at the card's defaults.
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
    const Case cases[] = {
        {{"--timebase", "192"},
         "tempo 100 and timebase 192 (at 62.5 % of that speed at the card's defaults, tempo "
         "100 and timebase 120): MPU401=\"timebase=192\" torvane tune.trk",
         100,
         192},
        {{"--tempo=60", "--timebase=48"},
         "tempo 60 and timebase 48 (at 416.7 % of that speed at the card's defaults, tempo 100 "
         "and timebase 120): MPU401=\"tempo=60 timebase=48\" torvane tune.trk",
         60,
         48},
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
        // What was left out, folded in and merged, then the advice.
        std::vector<std::string> said = lines(convert.err);
        ASSERT_EQ(said.size(), c.advice.empty() ? 3u : 4u) << convert.err;
        std::string command = "torvane tune.trk";
        if (!c.advice.empty()) {
            EXPECT_EQ(said[3], "trackconv: tune.trk plays at the piece's speed at " + c.advice);
            std::vector<std::string> commands = commandsIn(said[3]);
            ASSERT_EQ(commands.size(), 1u);
            command = commands[0];
        }
        expectPlaysAsSaid(dir, command, wanted, c.tempo, c.timebase);
        expectDefaultsStretch(dir, "tune.trk", wanted, c.tempo, c.timebase);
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
    RunResult run = runIn(dir, programPath("trackconv"), {"take", "take.mid"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Each f8 adds 240 ticks, and the f9 events add their timing byte but send nothing. So c0 05
    // falls at 120 + 240 + 0 + 16 = 376 ticks, or 1880 ms, and the last note-off at 408 + 480 + 5
    // = 893 ticks, or 4465 ms. Times are whole ticks, which is why the tolerance can be so small.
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
    // The division equals the timebase, so one file tick is one card tick and no time needs
    // rounding.
    EXPECT_EQ(file.division, 120);
    ASSERT_EQ(file.tracks.size(), 1u);
    // 0x0927C0 is 600,000 microseconds a beat, the default 100 beats a minute. The tempo has to be
    // the first event, so that it governs everything after it.
    EXPECT_EQ(file.tracks[0].events[0].bytes, (Bytes{0xFF, 0x51, 0x09, 0x27, 0xC0}));
    // The timing bytes and overflows in the order of the take, with the first 120 put last: 933
    // ticks. The 30 before the measure end and the 10 before the end mark count too, so the
    // silence after the last note is kept.
    EXPECT_EQ(file.tracks[0].endTick, 240u + 16 + 32 + 480 + 5 + 30 + 10 + 120);

    // Another tempo and timebase change the file's tempo and division only.
    run = runIn(dir, programPath("trackconv"),
                {"--tempo", "250", "--timebase", "48", "take", "fast.mid"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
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
    std::string script;
    for (const Timed& t : played) {
        // std::to_string writes a double with six decimals, so a line reads "100.000000 midi 90 3c
        // 40".
        script += std::to_string(t.ms) + " midi " + hexOf(t.bytes) + "\n";
    }
    // The key comes 250 ms after the last message, so the whole performance lies before it.
    script += "4500 key esc\n";
    writeFile(dir.file("script"), script);
    RunResult record = runIn(dir, programPath("kestol"), {"take"},
                             {{"MPU401", "clock=virtual in=none out=none script=script"}});
    ASSERT_EQ(record.exitCode, 0) << record.out << record.err;
    RunResult run = runIn(dir, programPath("trackconv"), {"take", "take.mid"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The take went through two programs and a third reader, and must still match the script's own
    // times to a microsecond.
    expectSame(midoMessages(dir.file("take.mid")), played, 0.001);
}

namespace {

// What mido finds still sounding at the end of a file: the notes struck and
// not released and the pedals (64, 66, 67) down, as "note CH KEY" and "pedal
// CH CONTROLLER" lines; then the time in ms of the last message and of the
// file's end.
std::string midoLeftSounding(const std::string& path) {
    const char* script = R"(import sys, mido
f = mido.MidiFile(sys.argv[1])
struck = {}; pedals = {}; t = 0.0; last = 0.0
for m in f:
    t += m.time
    if m.is_meta or m.type == 'sysex':
        continue
    last = t
    if m.type == 'note_on' and m.velocity > 0:
        struck[(m.channel, m.note)] = struck.get((m.channel, m.note), 0) + 1
    elif m.type in ('note_on', 'note_off'):
        struck[(m.channel, m.note)] = max(0, struck.get((m.channel, m.note), 0) - 1)
    elif m.type == 'control_change' and m.control in (64, 66, 67):
        pedals[(m.channel, m.control)] = m.value >= 64
for (c, k), n in sorted(struck.items()):
    for _ in range(n):
        print('note %d %d' % (c, k))
for (c, k), down in sorted(pedals.items()):
    if down:
        print('pedal %d %d' % (c, k))
print('last %.0f end %.0f' % (last * 1000, t * 1000))
)";
    RunResult run = runProgram(python, {"-c", script, path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

} // namespace

// A take stopped while keys and pedals are held becomes a file in which every
// note ends and every pedal comes up, at the take's last tick, as other
// players read it; one line says so.
TEST(Trackconv, HeldKeysEndInTheFile) {
    if (!midoPresent() || !built("kestol")) {
        GTEST_SKIP() << "python3-mido or the recorder is missing";
    }
    TempDir dir;
    // Middle C struck twice and held, G released, the sustain and soft pedals
    // down on channel 2 (the soft one let up again), sostenuto on channel 1.
    writeFile(dir.file("script"), "100 midi 90 3c 40\n"
                                  "200 midi 91 43 50\n"
                                  "300 midi b1 40 7f\n"
                                  "400 midi b1 43 7f\n"
                                  "500 midi 81 43 00\n"
                                  "600 midi 90 3c 30\n"
                                  "700 midi b1 43 00\n"
                                  "800 midi b0 42 40\n"
                                  "1000 key esc\n");
    RunResult record = runIn(dir, programPath("kestol"), {"take"},
                             {{"MPU401", "clock=virtual in=none out=none script=script"}});
    ASSERT_EQ(record.exitCode, 0) << record.out << record.err;
    RunResult run = runIn(dir, programPath("trackconv"), {"take", "take.mid"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "trackconv: take: 2 notes still on and the sustain and sostenuto pedals "
                       "down at the end: take.mid lets them go at its last tick (1.00 s)\n");
    EXPECT_EQ(midoLeftSounding(dir.file("take.mid")), "last 1000 end 1000\n");

    // The file it wrote converts back with nothing left to let go.
    run = runIn(dir, programPath("trackconv"), {"take.mid", "back.trk"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("still on"), std::string::npos) << run.err;
}

// A Standard MIDI File cut short (a download broken off) becomes a track that
// lets go at its end what was sounding there; the player plays it so.
TEST(Trackconv, CutFileEndsEveryNote) {
    smf::SmfFile file;
    file.division = 96;
    file.tracks.push_back({{{0, {0x90, 0x3C, 0x40}},
                            {0, {0xB0, 0x40, 0x7F}},
                            {48, {0x92, 0x24, 0x50}},
                            {96, {0x82, 0x24, 0x00}},
                            {192, {0x90, 0x40, 0x40}},
                            {288, {0x80, 0x3C, 0x00}},
                            {384, {0x80, 0x40, 0x00}}},
                           384});
    Bytes bytes = smf::writeSmf(file);
    bytes.resize(bytes.size() - 11); // the last note-offs and the track's end are gone
    TempDir dir;
    writeBytes(dir.file("in.mid"), bytes);
    RunResult run = runIn(dir, programPath("trackconv"), {"in.mid", "cut.trk"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> said = lines(run.err);
    ASSERT_EQ(said.size(), 2u) << run.err;
    EXPECT_EQ(said[1], "trackconv: in.mid: 2 notes still on and the sustain pedal down at the "
                       "end: cut.trk lets them go at its last tick (1.00 s)");
    // 96 file ticks at 120 per minute are half a second: 100 card ticks.
    EXPECT_EQ(readFile(dir.file("cut.trk")), "00903c40"
                                             "00b0407f"
                                             "32922450"
                                             "32822400"
                                             "64904040"
                                             "00803c40"
                                             "004040"
                                             "00b04000"
                                             "00fc");
    if (!built("torvane")) {
        GTEST_SKIP() << "the player is not built: the track was checked, not its playing";
    }
    RunResult play = runIn(dir, programPath("torvane"), {"cut.trk"},
                           {{"MPU401", "clock=virtual in=none out=log:log"}});
    ASSERT_EQ(play.exitCode, 0) << play.err;
    EXPECT_TRUE(notesSoundingAtEnd(readFile(dir.file("log"))).empty()) << readFile(dir.file("log"));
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
    ASSERT_EQ(runProgram(python, {"-c", script, dir.file("mido.mid")}).exitCode, 0);
    RunResult run = runIn(dir, programPath("trackconv"), {"mido.mid", "out.trk"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "trackconv: mido.mid: left out what a track file cannot hold: 1 system "
                       "exclusive message, 1 text, name or lyric\n"
                       "trackconv: mido.mid: 2 tempo events folded into the timing\n"
                       "trackconv: mido.mid: 2 tracks merged into one, in time order\n");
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
    Bytes corrupt = good;
    corrupt[23] = 0x3C; // a data byte where the first event's status belongs
    smf::SmfFile endless;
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
    const Case cases[] = {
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
        // Neither kind, whatever OUT asks for.
        {"a picture into a track", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "x.trk",
         "trackconv: in is a PNG picture, neither a Standard MIDI File nor a track file\n"},
        {"a picture into a file", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "x.mid",
         "trackconv: in is a PNG picture, neither a Standard MIDI File nor a track file\n"},
        {"a wrapped file", std::string("RIFF\x10\0\0\0RMIDdata", 16), "out",
         "trackconv: in is a RIFF MIDI file (.rmi, a Standard MIDI File wrapped in RIFF), "
         "neither a Standard MIDI File nor a track file\n"},
        {"text", "  notes for the song\n", "x.trk",
         "trackconv: in is text, neither a Standard MIDI File (which begins with \"MThd\") nor "
         "a track file ('n' at offset 2 is no hexadecimal digit)\n"},
        {"other bytes", std::string("\0\x01\x02", 3), "x.mid",
         "trackconv: in is neither a Standard MIDI File (which begins with \"MThd\") nor a "
         "track file (byte 0x00 at offset 0 is no hexadecimal digit)\n"},
        {"OUT in a missing folder", "00903c40", "none/out", "trackconv: none/out: cannot write: "},
        {"OUT a folder", "00903c40", "folder", "trackconv: folder: cannot write: "},
    };
    std::filesystem::create_directory(dir.file("folder"));
    for (const Case& c : cases) {
        writeFile(dir.file("in"), c.input);
        writeFile(dir.file("out"), "old");
        RunResult run = runIn(dir, programPath("trackconv"), {"in", c.out});
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.err.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << run.err;
        EXPECT_EQ(readFile(dir.file("out")), "old") << c.name;
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            ++files;
        }
        EXPECT_EQ(files, 3u) << c.name << ": a temporary file was left";
    }
    // A missing IN.
    RunResult run = runIn(dir, programPath("trackconv"), {"nothing", "out"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("trackconv: nothing: cannot read: ", 0), 0u) << run.err;
}

TEST(Trackconv, WrongArgumentsShowTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message; // the first line on standard error
    };
    // 7 and 251 lie just outside the tempo range. -5 is refused as no number at all, not as out of
    // range. The case that ends in --timebase shows that options are still recognised after the
    // file names.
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
        RunResult run = runProgram(programPath("trackconv"), c.args);
        // Wrong arguments give 2, whereas input or output that fails gives 1, so a calling script
        // can tell the two apart.
        EXPECT_EQ(run.exitCode, 2);
        // The complete standard error: the message, the usage line and the pointer to the help, in
        // that order and nothing else.
        EXPECT_EQ(lines(run.err),
                  (std::vector<std::string>{"trackconv: " + c.message,
                                            "usage: trackconv [--tempo BPM] [--timebase N] IN OUT",
                                            "Try 'trackconv --help' for more."}));
        EXPECT_EQ(run.out, "");
    }
}

namespace {

// A file of a header (format, track count, header length) and track chunks,
// with `extra` between the header and the first track.
Bytes smfBytes(const std::vector<std::string>& tracks, std::uint16_t format = 0, int promised = -1,
               std::uint32_t headerLength = 6, const Bytes& extra = {}) {
    // Numbers go into the low byte of their fields only, so lengths and counts given to this
    // builder must stay below 256. A negative `promised` stands for the true number of tracks; the
    // division is 96 ticks a beat.
    Bytes out = {'M', 'T',
                 'h', 'd',
                 0,   0,
                 0,   static_cast<std::uint8_t>(headerLength),
                 0,   static_cast<std::uint8_t>(format),
                 0,   static_cast<std::uint8_t>(promised < 0 ? tracks.size() : promised),
                 0,   96};
    // The list above is a complete 14-byte file with the usual header of 6. A longer header grows
    // by zero bytes, so a length of 10 gives 18 bytes.
    out.resize(8 + headerLength);
    out.insert(out.end(), extra.begin(), extra.end());
    for (const std::string& hex : tracks) {
        Bytes track;
        // Takes the hex text two digits at a time; a single digit left over at the end is ignored.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            track.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        out.insert(out.end(),
                   {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<std::uint8_t>(track.size())});
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

// mido's reading of a file: its channel messages, or "refused".
std::string midoReading(const std::string& path) {
    // Only loading the file is guarded, so "refused" means that mido could not parse it. Times are
    // rounded to whole milliseconds, and the hex is lowered to match the expected text, since mido
    // prints capitals.
    const char* script = R"(import sys, mido
try:
    f = mido.MidiFile(sys.argv[1])
except Exception:
    print('refused'); sys.exit(0)
t = 0.0
for m in f:
    t += m.time
    if not m.is_meta and m.type != 'sysex':
        print('%.0f %s' % (t * 1000, m.hex().lower()))
)";
    return runProgram(python, {"-c", script, path}).out;
}

} // namespace

// The edges of what real files hold: each converts, with one line saying what
// was mended, beside what mido makes of the same file. 96 file ticks at 120 per
// minute are half a second: 100 card ticks (0x64) at the card's defaults.
TEST(Trackconv, RealFileEdgesAreMended) {
    const std::string rest = "00903c40"
                             "60803c00";
    Bytes cut = smfBytes({rest});
    cut.resize(cut.size() - 2);
    struct Case {
        const char* name;
        Bytes file;
        std::string track;
        std::vector<std::string> notes; // each after "trackconv: in.mid: "
        std::string mido;
    };
    const Case cases[] = {
        {"running status across a meta event",
         smfBytes({"00903c40"
                   "00ff010178"
                   "603c00"}),
         "00903c40"
         "643c00"
         "00fc",
         {"track 1, byte 32: running status 0x90 carried across a meta or system exclusive "
          "event, taken as it stands",
          "left out what a track file cannot hold: 1 text, name or lyric"},
         "0 90 3c 40\n500 90 3c 00\n"},
        {"running status across a sysex",
         smfBytes({"00903c40"
                   "00f001f7"
                   "603c00"}),
         "00903c40"
         "643c00"
         "00fc",
         {"track 1, byte 31: running status 0x90 carried across a meta or system exclusive "
          "event, taken as it stands",
          "left out what a track file cannot hold: 1 system exclusive message"},
         "0 90 3c 40\n"}, // mido reads the last two bytes as a sysex
        {"a real-time byte inside a track",
         smfBytes({"00903c40"
                   "00f8"
                   "60803c00"}),
         "00903c40"
         "64803c00"
         "00fc",
         {"track 1, byte 27: a real-time byte 0xf8 inside the track, skipped"},
         "0 90 3c 40\n0 f8\n500 80 3c 00\n"},
        {"channel messages in escapes",
         smfBytes({"00f703903c40"
                   "60f703803c00"}),
         "00903c40"
         "64803c00"
         "00fc",
         {},
         "refused\n"},
        {"two messages in one escape, under running status",
         smfBytes({"00f705903c403e40"
                   "60803c00"
                   "00803e00"}),
         "00903c40"
         "003e40"
         "64803c00"
         "003e00"
         "00fc",
         {},
         "refused\n"},
        {"an escape that holds no channel message",
         smfBytes({"00903c40"
                   "00f7020102"
                   "60803c00"}),
         "00903c40"
         "64803c00"
         "00fc",
         {"left out what a track file cannot hold: 1 escape holding bytes that are no channel "
          "message"},
         "0 90 3c 40\n500 80 3c 00\n"},
        {"a chunk past the end of the file",
         cut,
         "00903c40"
         "00803c40"
         "00fc",
         {"track 1, byte 18: a chunk of 8 bytes runs past the end of the file, which holds 6: "
          "read what is there",
          "1 note still on at the end: out.trk lets it go at its last tick (0.00 s)"},
         "refused\n"},
        {"fewer tracks than the header promises",
         smfBytes({rest}, 1, 3),
         rest.substr(0, 8) + "64803c00"
                             "00fc",
         {"byte 30: the header promises 3 tracks, the file holds 1: read those"},
         "refused\n"},
        {"a longer header",
         smfBytes({rest}, 0, -1, 10),
         "00903c40"
         "64803c00"
         "00fc",
         {"byte 4: a header of 10 bytes: the bytes beyond the usual 6 skipped"},
         "0 90 3c 40\n500 80 3c 00\n"},
        {"an unknown chunk",
         smfBytes({rest}, 0, -1, 6, {'X', 'F', 'I', 'H', 0, 0, 0, 2, 0x90, 0x3C}),
         "00903c40"
         "64803c00"
         "00fc",
         {"byte 14: a chunk 'XFIH' of 2 bytes skipped"},
         "refused\n"},
    };
    bool mido = midoPresent();
    for (const Case& c : cases) {
        TempDir dir;
        writeBytes(dir.file("in.mid"), c.file);
        RunResult run = runIn(dir, programPath("trackconv"), {"in.mid", "out.trk"});
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
        EXPECT_EQ(readFile(dir.file("out.trk")), c.track) << c.name;
        std::string notes;
        for (const std::string& note : c.notes) {
            notes += "trackconv: in.mid: " + note + "\n";
        }
        EXPECT_EQ(run.err, notes) << c.name;
        if (mido) {
            EXPECT_EQ(midoReading(dir.file("in.mid")), c.mido) << c.name;
        }
    }
    if (!mido) {
        GTEST_SKIP() << "python3-mido is not installed: the conversions were checked, not "
                        "mido's reading of the same files";
    }
}

// What a track file holds that the player would not play as written: the file
// holds what the player plays, and a line says where the rest went.
TEST(Trackconv, TrackTextStopsAreReported) {
    struct Case {
        const char* name;
        std::string track;
        std::string events; // "TICK HEX..." of the SMF's channel messages
        std::uint64_t endTick;
        std::string note; // after "trackconv: in: "
        bool held;        // the note is still on where the track stops, and let go there
    };
    const Case cases[] = {
        {"bytes after the end mark",
         "00903c40"
         "00fc"
         "60803c00",
         "0 90 3c 40\n", 0,
         "offset 12: what follows the end mark is left out (the player stops at the mark)", true},
        {"a byte where a timing byte belongs",
         "00903c40"
         "f0"
         "60803c00",
         "0 90 3c 40\n96 80 3c 00\n", 96,
         "offset 8: byte 0xf0 where a timing byte belongs begins no event, skipped as the "
         "card skips it",
         false},
        {"a system byte after a timing byte", "00903c40\n00f8 0090", "0 90 3c 40\n", 0,
         "offset 11: byte 0xf8 after a timing byte begins no event; the player stops there, "
         "and so does the conversion (3 bytes left out)",
         true},
        {"an event cut short by the end of the file", "00903c40 60 80 3c", "0 90 3c 40\n", 0,
         "offset 9: an event cut short by the end of the file, left out", true},
        {"a cut event under running status", "00903c40 60 3c", "0 90 3c 40\n", 0,
         "offset 9: an event cut short by the end of the file, left out", true},
        {"a final rest",
         "00903c40"
         "60803c00"
         "f8f8"
         "10fc",
         "0 90 3c 40\n96 80 3c 00\n", 96 + 480 + 16, "", false},
        {"no end mark",
         "00903c40"
         "60803c00"
         "f8",
         "0 90 3c 40\n96 80 3c 00\n", 96 + 240, "", false},
        {"half a pair at the end of the file", "00903c40 60 80 3c 0", "0 90 3c 40\n", 0,
         "offset 9: an event cut short by the end of the file, left out", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("in"), c.track);
        RunResult run = runIn(dir, programPath("trackconv"), {"in", "out.mid"});
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
        std::string said = c.note.empty() ? "" : "trackconv: in: " + c.note + "\n";
        std::string events = c.events;
        if (c.held) {
            said += "trackconv: in: 1 note still on at the end: out.mid lets it go at its last "
                    "tick (0.00 s)\n";
            events += std::to_string(c.endTick) + " 80 3c 40\n";
        }
        EXPECT_EQ(run.err, said) << c.name;
        smf::SmfFile file;
        std::string error;
        ASSERT_TRUE(smf::readSmfFile(dir.file("out.mid"), file, error)) << c.name << error;
        std::string got;
        for (const smf::SmfEvent& event : file.tracks.at(0).events) {
            if (smf::isChannelEvent(event)) {
                got += std::to_string(event.tick) + " " + hexOf(event.bytes) + "\n";
            }
        }
        EXPECT_EQ(got, events) << c.name;
        EXPECT_EQ(file.tracks[0].endTick, c.endTick) << c.name;
    }
}

// The 24-hour bound holds both ways: a track the converter writes as a file
// converts back, and a longer one is refused as the file would be.
TEST(Trackconv, LengthLimitBothWays) {
    // 72,000 overflows of 240 ticks at 200 ticks a second are 24 hours exactly.
    struct Case {
        std::size_t overflows;
        int exitCode;
    };
    // 71,999 overflows last 86,398.8 seconds and 72,000 last 86,400, so the limit itself is still
    // allowed. 80,000 would last 96,000 seconds and is refused.
    for (Case c : {Case{71999, 0}, Case{72000, 0}, Case{80000, 1}}) {
        TempDir dir;
        std::string track = "00903c40";
        for (std::size_t i = 0; i < c.overflows; ++i) {
            track += "f8";
        }
        track += "00803c00";
        writeFile(dir.file("in"), track);
        RunResult there = runIn(dir, programPath("trackconv"), {"in", "out.mid"});
        EXPECT_EQ(there.exitCode, c.exitCode) << c.overflows << ": " << there.err;
        // A refused track leaves no file to convert back, so the round trip applies only to the
        // accepted lengths.
        if (c.exitCode != 0) {
            EXPECT_EQ(there.err, "trackconv: in: the music lasts longer than 24 hours\n");
            continue;
        }
        RunResult back = runIn(dir, programPath("trackconv"), {"out.mid", "back.trk"});
        EXPECT_EQ(back.exitCode, 0) << c.overflows << ": " << back.err;
        // The track was written without an end mark, and the converter adds one. The rest must
        // return character for character, with one f8 for each 240 ticks and the note-off still at
        // timing 00.
        EXPECT_EQ(readFile(dir.file("back.trk")), track + "00fc") << c.overflows;
    }
}

namespace {

// A Debian package's files, fetched with apt-get download and unpacked with
// dpkg -x into the build tree (never installed), once per build tree. Empty
// with the reason in `why` when it cannot be had.
std::filesystem::path fetchedPackage(const std::string& package, std::string& why) {
    std::filesystem::path folder =
        std::filesystem::path(MPU_BIN_DIR).parent_path() / "other-writers" / package;
    std::filesystem::path root = folder / "root";
    // The marker is created by the last command of the chain below, so its presence means that the
    // download and the unpacking both finished. A folder from an interrupted attempt lacks it and
    // is fetched again.
    if (std::filesystem::exists(folder / "unpacked")) {
        return root;
    }
    std::filesystem::create_directories(folder);
    // The commands are joined by &&, so the first failure ends the chain and gives the exit code.
    // Old .deb files are removed first, so that the pattern package_*.deb matches only the new
    // download; dpkg -x needs no root rights, as it only unpacks.
    RunResult run =
        runProgram("/bin/sh", {"-c", "cd '" + folder.string() + "' && rm -f ./*.deb && " +
                                         "apt-get download " + package + " && dpkg -x ./" +
                                         package + "_*.deb root && " + "touch unpacked"});
    if (run.exitCode != 0) {
        // The last line of standard error serves as the reason, or the exit code if nothing was
        // printed. The empty path returned below makes the callers skip, so a machine without
        // network access does not fail.
        std::vector<std::string> said = lines(run.err);
        why = "cannot fetch " + package + " with apt-get download: " +
              (said.empty() ? "exit " + std::to_string(run.exitCode) : said.back());
        return {};
    }
    return root;
}

// A file that another program wrote, converted and played on the virtual
// clock: every channel message that mido reads in it comes out, in order, each
// within half a card tick.
void expectPlayedAsMidoReadsIt(const std::string& midi, const std::string& name) {
    SCOPED_TRACE(name);
    TempDir dir;
    // Copied under a plain name into the test's folder, where the programs run with relative
    // names.
    std::filesystem::copy_file(midi, dir.file("in.mid"));
    RunResult convert = runIn(dir, programPath("trackconv"), {"in.mid", "tune.trk"});
    ASSERT_EQ(convert.exitCode, 0) << convert.err;
    RunResult play = runIn(dir, programPath("torvane"), {"tune.trk"},
                           {{"MPU401", "clock=virtual in=none out=log:log"}});
    ASSERT_EQ(play.exitCode, 0) << play.err;
    std::vector<Timed> wanted = midoMessages(dir.file("in.mid"));
    // Two empty lists would compare as equal, so a file from which mido reads nothing must be
    // caught here.
    EXPECT_FALSE(wanted.empty());
    // 2.5 ms at the card's defaults, with which the track was both written and played.
    expectSame(parseTimed(readFile(dir.file("log"))), wanted, 60.0 / (100 * 120) / 2 * 1000);
}

// `why` has to come in empty, because the answer is read from it: it is filled with the first
// thing found missing, the player before mido.
bool canCompareWithMido(std::string& why) {
    if (!built("torvane")) {
        why = "the player is not built";
    } else if (!midoPresent()) {
        why = "python3-mido is not installed";
    }
    return why.empty();
}

} // namespace

TEST(Trackconv, Abc2midiFilesKeepAll) {
    std::string why;
    std::filesystem::path root;
    // The order matters: || stops at the first failure, so nothing is downloaded when the
    // comparison could not be made anyway. Either step puts its reason in `why`, and on success
    // `root` holds the unpacked package.
    if (!canCompareWithMido(why) || (root = fetchedPackage("abcmidi", why)).empty()) {
        GTEST_SKIP() << why;
    }
    TempDir made;
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(root / "usr/share/doc/abcmidi/examples")) {
        if (entry.path().extension() != ".abc") {
            continue;
        }
        // Named after the example, so each one gets a file of its own and the existence check
        // below cannot be satisfied by the output of another.
        std::string out = made.file(entry.path().stem().string() + ".mid");
        RunResult run =
            runProgram((root / "usr/bin/abc2midi").string(), {entry.path().string(), "-o", out});
        if (run.exitCode != 0 || !std::filesystem::exists(out)) {
            continue; // an example abc2midi itself cannot make into a file
        }
        expectPlayedAsMidoReadsIt(out, entry.path().filename().string());
        ++files;
    }
    // Examples that do not convert are passed over above, so without a minimum the test could
    // succeed after comparing nothing.
    EXPECT_GE(files, 5u);
}

TEST(Trackconv, CsvmidiFilesKeepAll) {
    std::string why;
    std::filesystem::path root;
    if (!canCompareWithMido(why) || (root = fetchedPackage("midicsv", why)).empty()) {
        GTEST_SKIP() << why;
    }
    TempDir made;
    // The package's example, and a file of every kind of channel message over
    // two tracks with tempo changes, a system exclusive message and a marker.
    const std::string every = "0, 0, Header, 1, 3, 480\n"
                              "1, 0, Start_track\n"
                              "1, 0, Tempo, 500000\n"
                              "1, 960, Tempo, 250000\n"
                              "1, 1900, Tempo, 1000000\n"
                              "1, 4000, End_track\n"
                              "2, 0, Start_track\n"
                              "2, 0, Program_c, 3, 40\n"
                              "2, 0, Note_on_c, 3, 60, 100\n"
                              "2, 10, Control_c, 3, 7, 90\n"
                              "2, 100, Pitch_bend_c, 3, 9000\n"
                              "2, 240, Note_off_c, 3, 60, 30\n"
                              "2, 500, Poly_aftertouch_c, 3, 62, 50\n"
                              "2, 961, Channel_aftertouch_c, 3, 70\n"
                              "2, 1000, System_exclusive, 3, 126, 127, 9\n"
                              "2, 1500, Marker_t, \"B\"\n"
                              "2, 3999, Note_on_c, 3, 60, 0\n"
                              "2, 4000, End_track\n"
                              "3, 0, Start_track\n"
                              "3, 480, Note_on_c, 9, 36, 127\n"
                              "3, 481, Note_on_c, 9, 36, 0\n"
                              "3, 2000, Note_on_c, 15, 72, 64\n"
                              "3, 2100, Note_off_c, 15, 72, 0\n"
                              "3, 2100, End_track\n"
                              "0, 0, End_of_file\n";
    // Ticks 480 and 481 of the last track are about 1 ms apart, less than a card tick, so order
    // matters there. The tempo changes put the note at tick 3999 at 1000 + 489.6 + 4372.9 = 5862.5
    // ms, so a mistake in the tempo map shows up clearly by then.
    writeFile(made.file("every.csv"), every);
    for (const std::string& csv :
         {(root / "usr/share/doc/midicsv/examples/ce3k.csv").string(), made.file("every.csv")}) {
        std::string out = made.file("out.mid");
        RunResult run = runProgram((root / "usr/bin/csvmidi").string(), {csv, out});
        // Both inputs are expected to convert, so unlike the abc examples a failure of the writer
        // ends the test. The second run writes over the first one's out.mid, which has been
        // checked by then.
        ASSERT_EQ(run.exitCode, 0) << csv << ": " << run.err;
        expectPlayedAsMidoReadsIt(out, csv);
    }
}

// The help goes to standard output, whatever else the command line holds, and
// names the settings that play a track written at another tempo or timebase.
TEST(Trackconv, HelpSaysHowToPlayTheTrack) {
    // The last command line lacks OUT and would be a usage error without --help. The help must win
    // over that, with exit code 0 and nothing on standard error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--tempo", "90", "in", "--help"}}) {
        RunResult run = runProgram(programPath("trackconv"), args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: trackconv [--tempo BPM] [--timebase N] IN OUT\n", 0), 0u)
            << run.out;
        // Looks for key words only, so the help can be reworded as long as it still covers the
        // options, the picture output and an example of the player's settings.
        for (const char* part : {"--tempo BPM", "--timebase N", ".svg", "piano roll",
                                 "MPU401=\"tempo=90 timebase=192\""}) {
            EXPECT_NE(run.out.find(part), std::string::npos) << part;
        }
        for (const std::string& line : lines(run.out)) {
            // Keeps each line within a terminal of 80 columns.
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}
