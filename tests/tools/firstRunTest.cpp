// What a newcomer meets in a first run, through the real programs on the
// virtual clock: a file the player cannot play, a name the programs refuse, a
// conversion that would destroy its input or write another kind than its name
// says. Each ends with one line on standard error that names the thing, the
// reason and the remedy, and with the status a script can tell apart.
#include "programOutput.h"
#include "programTexts.h"
#include "runProgram.h"
#include "smf/smf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

// A piece of one tempo, 132 a minute: middle C for a beat.
std::string oneTempoPiece() {
    smf::SmfFile file;
    file.division = 480;
    file.tracks.push_back(
        {{{0, {0xFF, 0x51, 0x06, 0xEF, 0x91}}, {0, {0x90, 60, 90}}, {480, {0x80, 60, 0}}}, 480});
    std::vector<std::uint8_t> bytes = smf::writeSmf(file);
    return std::string(bytes.begin(), bytes.end());
}

const std::string take = "00903c40 60803c00 00fc";

// The folder every case runs in: a piece and a hard link to it, a take, one
// with a stray character, and an empty track file.
void setUp(const TempDir& dir) {
    writeFile(dir.file("song.mid"), oneTempoPiece());
    writeFile(dir.file("take.trk"), take);
    writeFile(dir.file("stray.trk"), "00903c40 60803c00 x");
    writeFile(dir.file("empty.trk"), "");
    std::filesystem::create_hard_link(dir.file("song.mid"), dir.file("link.mid"));
}

struct FirstRun {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int exitCode;
    std::string err;     // all of standard error
    std::string out;     // standard output after the banner
    std::string written; // the file the run makes, or ""; what it begins with after "="
};

void PrintTo(const FirstRun& c, std::ostream* out) {
    *out << c.name;
}

const std::string refusedName = " refused: a name must begin with an ASCII letter (A to Z, a to z)";
const std::string& torvaneUsage = torvane::usage;
const std::string& stdoutPlaying = torvane::playing;

const std::vector<FirstRun> firstRuns = {
    // The player, given what it cannot play: the device work and the stop as
    // ever, and status 1.
    {"smf_to_player",
     "torvane",
     {"song.mid"},
     1,
     "TORVANE: song.mid is a Standard MIDI File, not a track file: convert it with \"trackconv "
     "song.mid song.trk\", then play song.trk\n",
     stdoutPlaying,
     ""},
    {"stray_character",
     "torvane",
     {"stray.trk"},
     1,
     "TORVANE: track file stray.trk: 'x' at offset 18 is no hexadecimal digit; playing stops "
     "there\n",
     stdoutPlaying,
     ""},
    // Names refused, and a missing one: the usage text as ever, status 2.
    {"player_no_name",
     "torvane",
     {},
     2,
     "TORVANE: no track file named: give the file to play, by a name that begins with an ASCII "
     "letter, such as \"torvane take.trk\"\n",
     torvaneUsage,
     ""},
    {"name_above",
     "torvane",
     {"../take.trk"},
     2,
     "TORVANE: file name \"../take.trk\"" + refusedName +
         ", relative to the current folder; change to its folder first (cd ..) and give it as "
         "\"take.trk\"\n",
     torvaneUsage,
     ""},
    {"absolute_name",
     "torvane",
     {"/home/me/take.trk"},
     2,
     "TORVANE: file name \"/home/me/take.trk\"" + refusedName +
         ", relative to the current folder; change to its folder first (cd /home/me) and give "
         "it as \"take.trk\"\n",
     torvaneUsage,
     ""},
    {"dot_slash_name",
     "torvane",
     {"./take.trk"},
     2,
     "TORVANE: file name \"./take.trk\"" + refusedName + "; give it as \"take.trk\"\n",
     torvaneUsage,
     ""},
    {"recorder_dot_slash",
     "kestol",
     {"./new.trk"},
     2,
     "KESTOL: file name \"./new.trk\"" + refusedName + "; give it as \"new.trk\"\n",
     kestol::usage,
     ""},
    {"analyser_upper_e",
     "varnisto",
     {"/E"},
     2,
     "VARNISTO: \"/E\" is not the echo switch: the one argument taken is /e (or -e, its second "
     "character a lower-case e); without one, echo is off\n",
     varnisto::echoHint,
     ""},
    // trackconv never writes over IN, whatever its name.
    {"out_is_in",
     "trackconv",
     {"song.mid", "song.mid"},
     1,
     "trackconv: song.mid: OUT is IN: writing it would destroy the input; name another OUT, "
     "such as song.trk\n",
     "",
     ""},
    {"out_is_in_by_path",
     "trackconv",
     {"song.mid", "./song.mid"},
     1,
     "trackconv: ./song.mid: OUT is IN (song.mid) by another name: writing it would destroy "
     "the input; name another OUT, such as song.trk\n",
     "",
     ""},
    {"out_is_in_hard_link",
     "trackconv",
     {"song.mid", "link.mid"},
     1,
     "trackconv: link.mid: OUT is IN (song.mid) by another name: writing it would destroy the "
     "input; name another OUT, such as song.trk\n",
     "",
     ""},
    // OUT's extension says the kind; the kind IN already is is refused.
    {"smf_to_smf",
     "trackconv",
     {"song.mid", "copy.mid"},
     1,
     "trackconv: song.mid is a Standard MIDI File already: converting it would write a track "
     "file named copy.mid; name OUT copy.trk for the conversion (or copy.svg for a piano "
     "roll)\n",
     "",
     ""},
    {"track_to_track",
     "trackconv",
     {"take.trk", "copy.trk"},
     1,
     "trackconv: take.trk is a track file already: converting it would write a Standard MIDI "
     "File named copy.trk; name OUT copy.mid for the conversion (or copy.svg for a piano "
     "roll)\n",
     "",
     ""},
    {"smf_to_track_tempo",
     "trackconv",
     {"song.mid", "song.trk"},
     0,
     "trackconv: song.mid: 1 tempo event (132 BPM) folded into the timing: song.trk plays at the "
     "piece's speed at the card's defaults, tempo 100 and timebase 120: torvane song.trk; for the "
     "card's beats on the piece's: trackconv --tempo 132 song.mid song.trk && MPU401=\"tempo=132\" "
     "torvane song.trk\n",
     "",
     "song.trk=00903c"},
    {"track_to_smf", "trackconv", {"take.trk", "take.midi"}, 0, "", "", "take.midi=MThd"},
    {"no_extension",
     "trackconv",
     {"song.mid", "song"},
     0,
     "trackconv: song.mid: 1 tempo event (132 BPM) folded into the timing: song plays at the "
     "piece's speed at the card's defaults, tempo 100 and timebase 120: torvane song; for the "
     "card's beats on the piece's: trackconv --tempo 132 song.mid song && MPU401=\"tempo=132\" "
     "torvane song\n",
     "",
     "song=00903c"},
    {"empty_track",
     "trackconv",
     {"empty.trk", "empty.mid"},
     0,
     "trackconv: empty.trk: the track file holds no event, so empty.mid holds no music "
     "either\n",
     "",
     "empty.mid=MThd"},
};

class FirstRuns : public ::testing::TestWithParam<FirstRun> {};

TEST_P(FirstRuns, SayWhy) {
    const FirstRun& c = GetParam();
    TempDir dir;
    setUp(dir);
    std::vector<std::string> before;
    for (const char* file : {"song.mid", "take.trk", "stray.trk", "empty.trk"}) {
        before.push_back(readFile(dir.file(file)));
    }
    RunResult run =
        runProgram(programPath(c.program), c.args, {{"MPU401", "clock=virtual in=none out=none"}},
                   "", std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(afterBanner(run.out, bannerLines(c.program)), c.out);

    // No input is ever touched; only the file the run makes is new.
    std::size_t at = 0;
    for (const char* file : {"song.mid", "take.trk", "stray.trk", "empty.trk"}) {
        EXPECT_EQ(readFile(dir.file(file)), before[at++]) << file << " was changed";
    }
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (name != "song.mid" && name != "take.trk" && name != "stray.trk" &&
            name != "empty.trk" && name != "link.mid") {
            made.push_back(name);
        }
    }
    if (c.written.empty()) {
        EXPECT_EQ(made, std::vector<std::string>{});
    } else {
        std::string name = c.written.substr(0, c.written.find('='));
        std::string start = c.written.substr(c.written.find('=') + 1);
        EXPECT_EQ(made, std::vector<std::string>{name});
        EXPECT_EQ(readFile(dir.file(name)).substr(0, start.size()), start);
    }
}

INSTANTIATE_TEST_SUITE_P(, FirstRuns, ::testing::ValuesIn(firstRuns),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
