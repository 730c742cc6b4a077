// Programs of other programmers on the device library, built against a staged
// `make install` (PREFIX=/opt/mpu) the way their programmers build them: the
// examples and the test programs in clients/ in C through pkg-config, strictly
// C99 with warnings as errors, each linked with the shared library (mpu401) or
// with the archive (mpu401-static), and a C++11 program through CMake's
// package with each of its two targets. Each runs on the virtual clock with a
// script, or on the real one, or with no MPU401 variable at all, some built
// with AddressSanitizer or run under valgrind; what it prints, what it wrote
// and the card's MIDI OUT log are compared with what the card must do.
#include "installedTree.h"
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const fs::path stage = MPU_STAGE_DIR;
const fs::path root = stage / "opt/mpu";
const fs::path libdir = root / MPU_INSTALL_LIBDIR;

std::vector<std::string> sanitizerFlags() {
    return words(MPU_CONSUMER_FLAGS);
}

// What `pkg-config ARGS PACKAGE` gives for the staged tree.
std::vector<std::string> pkgConfig(const std::vector<std::string>& args,
                                   const std::string& package) {
    std::vector<std::string> all = args;
    all.push_back(package);
    RunResult run = runProgram(packaging::findTool("pkg-config"), all,
                               {{"PKG_CONFIG_PATH", (libdir / "pkgconfig").string()},
                                {"PKG_CONFIG_SYSROOT_DIR", stage.string()}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return words(run.out);
}

// The libraries that a program names to the dynamic loader.
std::vector<std::string> needed(const fs::path& program) {
    RunResult dump = runProgram(packaging::findTool("objdump"), {"-p", program.string()});
    std::vector<std::string> names;
    for (const std::string& line : lines(dump.out)) {
        std::vector<std::string> fields = words(line);
        if (fields.size() == 2 && fields[0] == "NEEDED") {
            names.push_back(fields[1]);
        }
    }
    return names;
}

bool namesLibrary(const fs::path& program) {
    std::vector<std::string> names = needed(program);
    return std::find(names.begin(), names.end(), "libmpu401.so.1") != names.end();
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The driver's settings of a run: the virtual clock, the real one (the log's
// bytes compared, not their times or lines), or none at all (the program
// gives them in code).
enum class Clock { virtualClock, realClock, noVariable };
// What watches the run besides: AddressSanitizer built in, or valgrind.
enum class Checker { none, addressSanitizer, valgrind };

// One run of a program: how it is linked, what it is given and what it must do.
struct ExampleRun {
    std::string name;    // the test's
    std::string program; // in the source: examples/..., tests/packaging/clients/...
    bool shared;         // linked through mpu401, else through mpu401-static
    std::vector<std::string> args;
    Files files;        // written into its folder before the run
    std::string script; // what arrives at MIDI IN, or nothing
    int status;
    std::string out;
    std::string err;
    std::string played; // the MIDI OUT log, 5 ms a tick at the state at reset
    Files written;      // what it must leave in its folder
    Clock clock = Clock::virtualClock;
    Checker checker = Checker::none;
};

// A UART run's script and what it plays: running status and a clock byte
// inside a message put together, notes moved, the rest as it came.
const std::string uartScript = "100 midi 90 3c 64\n"
                               "150 midi 3e 50\n"
                               "200 midi 90 40 f8 64\n"
                               "300 midi 80 3c 40 3e 40\n"
                               "350 midi c0 05 06\n"
                               "400 midi 90 05 64\n"
                               "450 midi 80 05 40\n"
                               "500 midi f0 7e 7f 09 01 f7\n"
                               "600 midi 80 40 40\n"
                               "700 midi fc\n";
const std::string uartPlayed = "100.000 90 30 64\n"
                               "150.000 90 32 50\n"
                               "200.000 f8 90 34 64\n"
                               "300.000 80 30 40 80 32 40\n"
                               "350.000 c0 05 c0 06\n"
                               "500.000 f0 7e 7f 09 01 f7\n"
                               "600.000 80 34 40\n"
                               "700.000 fc\n";

// A run of the client that closes the device while it reads, ROUNDS times.
ExampleRun closeWhileReading(const std::string& name, bool shared, int rounds, Checker checker) {
    ExampleRun run{};
    run.name = name;
    run.program = "tests/packaging/clients/closeWhileReading.c";
    run.shared = shared;
    run.args = {std::to_string(rounds)};
    run.out = "closed " + std::to_string(rounds) + " times while a read waited\n";
    run.clock = Clock::realClock;
    run.checker = checker;
    return run;
}

const std::vector<ExampleRun> exampleRuns = {
    // Two tracks at once, each answered from its own file: the first with a
    // note of channel 1 and a measure mark, the second under running status on
    // channel 2 after a timing overflow; each track ends at its file's end.
    {"PlayerTwoTracks",
     "examples/twoTrackPlayer.c",
     true,
     {"first.trk", "second.trk"},
     {{"first.trk", "00903c64"
                    "00f9"
                    "78803c40"},
      {"second.trk", "f8"
                     "3c914064\n784000\n"}},
     "",
     0,
     "track 1: 3 events, track 2: 3 events\n",
     "",
     "0.000 90 3c 64\n"
     "600.000 80 3c 40\n"
     "1500.000 91 40 64\n"
     "2100.000 91 40 00\n",
     {}},
    {"PlayerMissingFile",
     "examples/twoTrackPlayer.c",
     true,
     {"first.trk", "none.trk"},
     {{"first.trk", "00903c64"}},
     "",
     1,
     "",
     "none.trk: No such file or directory\n",
     "",
     {}},
    // Two measures of three beats with the metronome's accents, linked with the
    // archive: the clicks on MIDI OUT (the accent on each first beat, every
    // note-off half a beat later, the last at the stop), the notes at MIDI IN
    // passed through, and in the take the card's track data byte for byte.
    // Ticks: the notes at 20, 80, 400 and 460; 0xF8 after 240 ticks with
    // nothing; the measure ends at 360 and 720, where the recording stops.
    {"RecorderClicks",
     "examples/metronomeRecorder.c",
     false,
     {"take.trk", "2", "3"},
     {},
     "100 midi 90 40 64\n"
     "400 midi 80 40 40\n"
     "2000 midi 90 43 70\n"
     "2300 midi 80 43 40\n",
     0,
     "recorded 2 measures of 3 beats into take.trk\n",
     "",
     "0.000 99 22 7f\n"
     "100.000 90 40 64\n"
     "300.000 89 22 40\n"
     "400.000 80 40 40\n"
     "600.000 99 21 64\n"
     "900.000 89 21 40\n"
     "1200.000 99 21 64\n"
     "1500.000 89 21 40\n"
     "1800.000 99 22 7f\n"
     "2000.000 90 43 70\n"
     "2100.000 89 22 40\n"
     "2300.000 80 43 40\n"
     "2400.000 99 21 64\n"
     "2700.000 89 21 40\n"
     "3000.000 99 21 64\n"
     "3300.000 89 21 40\n"
     "3600.000 99 22 7f\n"
     "3600.000 89 22 40\n",
     {{"take.trk", "14904064"
                   "3c804040"
                   "f8"
                   "28f9"
                   "28904370"
                   "3c804340"
                   "f8"
                   "14f9"
                   "00fc"}}},
    {"RecorderUsage",
     "examples/metronomeRecorder.c",
     false,
     {"take.trk", "0"},
     {},
     "",
     2,
     "",
     "usage: metronomeRecorder FILE [MEASURES [BEATS]]\n"
     "  MEASURES 1 to 9999 (2 when not given), BEATS 1 to 255 (4)\n",
     "",
     {}},
    // UART mode in a poll loop, an octave down: running status and a clock
    // byte inside a message are put together before the note moves; a note
    // moved below the keyboard goes with its note-off; program changes,
    // system exclusive and the Stop that ends it pass as they came, each
    // read's bytes in one write; the end of standard input does not end it.
    {"UartTranspose",
     "examples/uartTranspose.c",
     true,
     {"-12"},
     {},
     uartScript,
     0,
     "passed 11 messages, notes moved by -12\n",
     "",
     uartPlayed,
     {}},
    // The same on the real clock: the descriptor turns readable at each
    // script time though nothing reads, and the card plays it all.
    {"UartTransposeReal",
     "examples/uartTranspose.c",
     false,
     {"-12"},
     {},
     uartScript,
     0,
     "passed 11 messages, notes moved by -12\n",
     "",
     uartPlayed,
     {},
     Clock::realClock},
    // Want to send data, linked with the archive: system exclusive after 0xDF,
    // channel messages after 0xD0, the card's running status filling in the
    // status that a message leaves out; all at once, and the close's reset
    // ends the two notes.
    {"SendMessages",
     "examples/sendMessages.c",
     false,
     {"f07e7f0901f7", "c005", "903c64", "3e64", "b00764"},
     {},
     "",
     0,
     "sent 5 messages\n",
     "",
     "0.000 f0 7e 7f 09 01 f7\n"
     "0.000 c0 05\n"
     "0.000 90 3c 64\n"
     "0.000 90 3e 64\n"
     "0.000 b0 07 64\n"
     "0.000 80 3c 40\n"
     "0.000 80 3e 40\n",
     {}},
    {"SendNeedsStatus",
     "examples/sendMessages.c",
     true,
     {"3c64"},
     {},
     "",
     2,
     "",
     "sendMessages: 3c64 is no MIDI message: give a channel message (its status may repeat the "
     "one before) or a system exclusive one\n",
     "",
     {}},
    // The conductor from 60 to 120 beats a minute in five beats: a beat of
    // 1000 ms, then 800, 666.7, 571.4 and 500, each note sounding half of it.
    {"ConductorRamp",
     "examples/conductorRamp.c",
     true,
     {"60", "120", "5"},
     {},
     "",
     0,
     "played 5 beats from 60 to 120 beats a minute\n",
     "",
     "0.000 90 3c 64\n"
     "500.000 80 3c 40\n"
     "1000.000 90 3e 64\n"
     "1400.000 80 3e 40\n"
     "1800.000 90 40 64\n"
     "2133.333 80 40 40\n"
     "2466.666 90 41 64\n"
     "2752.380 80 41 40\n"
     "3038.095 90 43 64\n"
     "3288.095 80 43 40\n",
     {}},
    // A read that waits for ever, ended by a close from a second thread: the
    // read comes back, and the handle is freed only once it has left; the
    // close comes before the read began, while it waits, and in between.
    closeWhileReading("CloseReading", true, 40, Checker::addressSanitizer),
    closeWhileReading("CloseReadingStatic", false, 40, Checker::addressSanitizer),
    closeWhileReading("CloseReadingValgrind", true, 20, Checker::valgrind),
    // Reads with a time on the real clock with nothing due: 0 at once, 80 ms
    // after at least 80 ms, both with nothing.
    {"ReadTimeout",
     "tests/packaging/clients/readTimeout.c",
     true,
     {"80"},
     {},
     "",
     0,
     "0 ms: 0 bytes\n80 ms: 0 bytes, in its time\n",
     "",
     "",
     {},
     Clock::realClock},
    // Settings in code with no MPU401 variable, the driver's lines to the
    // program's handler and every refusal's reason readable; standard error
    // again once the handler is taken back.
    {"SettingsInCode",
     "tests/packaging/clients/settingsInCode.c",
     true,
     {"clock=virtual in=none out=log:out.log adapter=Coded"},
     {},
     "",
     0,
     "driver: MPU401: bad value in 'tempo=300' (8 to 250)\n"
     "tempo=300 refused: MPU401: bad value in 'tempo=300' (8 to 250)\n"
     "MPU402 refused: MPU402: no such device (the device is MPU401)\n"
     "opened Coded, no reason left\n"
     "a second open refused: MPU401: the device is open already (a process has one: close it "
     "first)\n"
     "tempo=300 refused: MPU401: bad value in 'tempo=300' (8 to 250)\n",
     "MPU401: bad value in 'tempo=300' (8 to 250)\n",
     "0.000 90 3c 64\n"
     "0.000 80 3c 40\n",
     {},
     Clock::noVariable},
    // A line that the driver says at the close reaches the handler too.
    {"SettingsInCodeCloseLine",
     "tests/packaging/clients/settingsInCode.c",
     false,
     {"clock=virtual in=none out=log:/dev/full"},
     {},
     "",
     0,
     "driver: MPU401: bad value in 'tempo=300' (8 to 250)\n"
     "tempo=300 refused: MPU401: bad value in 'tempo=300' (8 to 250)\n"
     "MPU402 refused: MPU402: no such device (the device is MPU401)\n"
     "opened MPU-401, no reason left\n"
     "a second open refused: MPU401: the device is open already (a process has one: close it "
     "first)\n"
     "driver: MPU401: cannot write log '/dev/full': No space left on device\n"
     "tempo=300 refused: MPU401: bad value in 'tempo=300' (8 to 250)\n",
     "MPU401: bad value in 'tempo=300' (8 to 250)\n",
     "",
     {},
     Clock::noVariable},
    // Track 2 taken out after two beats (its note then sounding ends at
    // once) and put back after five, where track 1 has reached: it skips the
    // events it missed and the note-off of one it never sounded. The all-end
    // comes once both have ended.
    {"MuteTrack2",
     "examples/trackMute.c",
     true,
     {"one.trk", "two.trk", "-2@2", "+2@5"},
     {{"one.trk", "00903c40"
                  "3c803c40"
                  "3c903c40"
                  "3c803c40"
                  "3c903c40"
                  "3c803c40"
                  "3c903c40"
                  "3c803c40"
                  "3c903c40"
                  "3c803c40"
                  "3c903c40"
                  "3c803c40"
                  "3c903c40"
                  "3c803c40"
                  "3c903c40"
                  "3c803c40"},
      {"two.trk", "3c914040"
                  "5a814040"
                  "1e914040"
                  "5a814040"
                  "1e914040"
                  "5a814040"
                  "1e914040"
                  "5a814040"
                  "1e914040"
                  "5a814040"
                  "1e914040"
                  "5a814040"
                  "1e914040"
                  "5a814040"
                  "1e914040"
                  "5a814040"}},
     "",
     0,
     "beat 2: track 2 out\n"
     "beat 5: track 2 in\n"
     "every track ended after 8 beats\n",
     "",
     "0.000 90 3c 40\n"
     "300.000 80 3c 40\n"
     "300.000 91 40 40\n"
     "600.000 90 3c 40\n"
     "750.000 81 40 40\n"
     "900.000 80 3c 40\n"
     "900.000 91 40 40\n"
     "1200.000 90 3c 40\n"
     "1200.000 81 40 40\n"
     "1500.000 80 3c 40\n"
     "1800.000 90 3c 40\n"
     "2100.000 80 3c 40\n"
     "2400.000 90 3c 40\n"
     "2700.000 80 3c 40\n"
     "3000.000 90 3c 40\n"
     "3300.000 80 3c 40\n"
     "3300.000 91 40 40\n"
     "3600.000 90 3c 40\n"
     "3750.000 81 40 40\n"
     "3900.000 80 3c 40\n"
     "3900.000 91 40 40\n"
     "4200.000 90 3c 40\n"
     "4350.000 81 40 40\n"
     "4500.000 80 3c 40\n"
     "4500.000 91 40 40\n"
     "4950.000 81 40 40\n",
     {}},
    // Orders that the five programs never send, one session each: the
    // running status of each track's messages sent at once, a start after
    // the all-end without 0xB8, an answer with no timing byte, a track taken
    // out that ends play, and a stop with reference table A on channel 2.
    {"SessionTrackStatus",
     "examples/cardSession.c",
     false,
     {"d0=00", "w:903c40", "d1=00", "w:c105", "d0=00", "w:3e40"},
     {},
     "",
     0,
     "",
     "",
     "0.000 90 3c 40\n"
     "0.000 c1 05\n"
     "0.000 90 3e 40\n"
     "0.000 80 3c 40\n"
     "0.000 80 3e 40\n",
     {}},
    {"SessionStartAfterAllEnd",
     "examples/cardSession.c",
     true,
     {"ec=01", "0a", "r", "w:00903c40", "r", "w:3c803c40", "r", "w:00fc", "r:fc", "0a", "r",
      "w:00903e40", "r", "w:00fc", "r:fc"},
     {},
     "",
     0,
     "read: f0\nread: f0\nread: f0\nread: fc\nread: f0\nread: f0\nread: fc\n",
     "",
     "0.000 90 3c 40\n"
     "300.000 80 3c 40\n"
     "300.000 90 3e 40\n"
     "300.000 80 3e 40\n",
     {}},
    {"SessionRefusedAnswer",
     "examples/cardSession.c",
     true,
     {"ec=01", "0a", "r", "w:f5903c40", "r", "w:00903e40", "r", "w:00fc", "r:fc"},
     {},
     "",
     0,
     "read: f0\nread: f0\nread: f0\nread: fc\n",
     "MPU401: track 1's answer at 0.000 s began with 0xf5, which is no timing byte "
     "(0x00-0xef, or 0xf8 alone): the card skipped that answer and asked again\n",
     "0.000 90 3e 40\n"
     "0.000 80 3e 40\n",
     {}},
    {"SessionTakeOutEndsPlay",
     "examples/cardSession.c",
     true,
     {"ec=03", "0a", "r", "w:00fc", "w:3c913e40", "ec=01", "r:fc"},
     {},
     "",
     0,
     "read: f0 f1\nread: fc\n",
     "",
     "",
     {}},
    {"SessionStopTablePedals",
     "examples/cardSession.c",
     true,
     {"99", "41", "ec=01", "0a", "r", "w:00b0407f", "r", "w:00b1407f", "r", "05"},
     {},
     "",
     0,
     "read: f0\nread: f0\nread: f0\n",
     "",
     "0.000 b0 40 7f\n"
     "0.000 b1 40 7f\n"
     "0.000 b1 40 00\n"
     "0.000 b0 40 00\n",
     {}},
    {"SessionUsage",
     "examples/cardSession.c",
     true,
     {"ec=1"},
     {},
     "",
     2,
     "",
     "cardSession: ec=1 is no step: give CC, CC=DD, w:HEX, r or r:XX\n",
     "",
     {}},
};

class Library : public testing::Test {
  protected:
    void SetUp() override {
        if (packaging::findTool("pkg-config").empty()) {
            GTEST_SKIP() << "pkg-config is not installed";
        }
        ASSERT_TRUE(fs::exists(libdir / "pkgconfig/mpu401.pc")) << "no staged install";
    }

    // The driver's settings for a run on the virtual clock (or the real one),
    // MIDI OUT to the log.
    std::string virtualRun(const std::string& script = "", bool realClock = false) const {
        std::string settings = std::string(realClock ? "" : "clock=virtual ") +
                               "in=none out=log:" + dir_.file("out.log");
        if (!script.empty()) {
            writeFile(dir_.file("script"), script);
            settings += " script=" + dir_.file("script");
        }
        return settings;
    }

    std::string played() const { return readFile(dir_.file("out.log")); }

    TempDir dir_;
};

TEST_F(Library, StagedTreeHasItAll) {
    packaging::expectLibrary(root, "/opt/mpu");
}

class Example : public Library, public testing::WithParamInterface<ExampleRun> {};

// The bytes of a MIDI OUT log, without the times and the lines: on the real
// clock a slow read may take two script items at once, into one write.
std::vector<std::string> loggedBytes(const std::string& log) {
    std::vector<std::string> bytes;
    for (const std::string& line : lines(log)) {
        std::vector<std::string> fields = words(line);
        bytes.insert(bytes.end(), fields.begin() + (fields.empty() ? 0 : 1), fields.end());
    }
    return bytes;
}

// Built as its programmer builds it; a program with the shared library runs
// only with the staged tree's folder on LD_LIBRARY_PATH, as the pages say of a
// prefix that the loader does not search, and one with the archive without it.
TEST_P(Example, Runs) {
    const ExampleRun& run = GetParam();
    std::vector<std::string> sanitizer = sanitizerFlags();
    bool sanitized = !sanitizer.empty();
    if (run.checker == Checker::valgrind && sanitized) {
        GTEST_SKIP() << "built with AddressSanitizer, which valgrind cannot run";
    }
    std::string valgrind = packaging::findTool("valgrind");
    if (run.checker == Checker::valgrind && valgrind.empty()) {
        GTEST_SKIP() << "valgrind is not installed (Debian: valgrind)";
    }
    if (run.checker == Checker::addressSanitizer && !sanitized) {
        sanitizer = {"-fsanitize=address", "-fno-omit-frame-pointer"};
    }
    fs::path program = dir_.path() / fs::path(run.program).stem();
    std::vector<std::string> args = {
        "-std=c99", "-Wall", "-Wextra",        "-Wpedantic",
        "-Werror",  "-o",    program.string(), std::string(MPU_SOURCE_DIR) + "/" + run.program};
    args.insert(args.end(), sanitizer.begin(), sanitizer.end());
    std::vector<std::string> flags =
        pkgConfig({"--cflags", "--libs"}, run.shared ? "mpu401" : "mpu401-static");
    args.insert(args.end(), flags.begin(), flags.end());
    // The test programs use threads, as their programmers would say.
    if (run.program.rfind("tests/", 0) == 0) {
        args.push_back("-pthread");
    }
    RunResult cc = runProgram(MPU_C_COMPILER, args);
    ASSERT_EQ(cc.exitCode, 0) << cc.out << cc.err;
    EXPECT_EQ(namesLibrary(program), run.shared);

    for (const auto& [name, text] : run.files) {
        writeFile(dir_.file(name), text);
    }
    std::map<std::string, std::string> env;
    if (run.clock != Clock::noVariable) {
        env["MPU401"] = virtualRun(run.script, run.clock == Clock::realClock);
    } else {
        ASSERT_EQ(std::getenv("MPU401"), nullptr) << "the tests run with an MPU401 variable";
    }
    if (run.shared) {
        env["LD_LIBRARY_PATH"] = libdir.string();
    }
    std::string runner = program.string();
    std::vector<std::string> runArgs = run.args;
    if (run.checker == Checker::valgrind) {
        runArgs.insert(runArgs.begin(), {"--leak-check=full", "--error-exitcode=1", "-q",
                                         "--fair-sched=yes", program.string()});
        runner = valgrind;
    }
    RunResult ran =
        runProgram(runner, runArgs, env, "", std::chrono::seconds(120), dir_.path().string());
    EXPECT_EQ(ran.exitCode, run.status) << ran.out << ran.err;
    EXPECT_EQ(ran.out, run.out);
    EXPECT_EQ(ran.err, run.err);
    if (run.clock == Clock::realClock) {
        EXPECT_EQ(loggedBytes(played()), loggedBytes(run.played));
    } else {
        EXPECT_EQ(played(), run.played);
    }
    for (const auto& [name, text] : run.written) {
        EXPECT_EQ(readFile(dir_.file(name)), text) << name;
    }
}

std::string exampleName(const testing::TestParamInfo<ExampleRun>& run) {
    return run.param.name;
}

INSTANTIATE_TEST_SUITE_P(, Example, testing::ValuesIn(exampleRuns), exampleName);

// A C++11 program, strictly and with warnings as errors, through
// find_package(mpu401) and each of its imported targets: the same output with
// the shared library and with the archive, which keeps to itself the C++
// library's inline functions and templates that the program has too (an
// archive that left their section groups to the linker lost them to the
// program's and did not link).
TEST_F(Library, CMakeBothTargets) {
    std::string cmake = packaging::findTool("cmake");
    if (cmake.empty()) {
        GTEST_SKIP() << "cmake is not installed";
    }
    fs::path build = dir_.path() / "build";
    RunResult configure =
        runProgram(cmake,
                   {"-S", std::string(MPU_SOURCE_DIR) + "/tests/packaging/consumer", "-B",
                    build.string(), "-DCMAKE_PREFIX_PATH=" + root.string(),
                    "-DCMAKE_CXX_FLAGS=" + std::string(MPU_CONSUMER_FLAGS)},
                   {}, "", std::chrono::seconds(300));
    ASSERT_EQ(configure.exitCode, 0) << configure.out << configure.err;
    RunResult compile =
        runProgram(cmake, {"--build", build.string()}, {}, "", std::chrono::seconds(300));
    ASSERT_EQ(compile.exitCode, 0) << compile.out << compile.err;

    for (const char* name : {"consumer", "consumer-static"}) {
        SCOPED_TRACE(name);
        fs::path program = build / name;
        EXPECT_EQ(namesLibrary(program), std::string(name) == "consumer");
        // The imported target carries the library's path: no LD_LIBRARY_PATH needed.
        RunResult run =
            runProgram(program.string(), {},
                       {{"MPU401", virtualRun() + " adapter=Stage version=16 tempo=120"}});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "Stage: version 1.6, tempo 120, library " +
                               std::string(pkgConfig({"--modversion"}, "mpu401").at(0)) + "\n");
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
