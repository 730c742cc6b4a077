// The programs run end to end. On the virtual clock every run ends, also
// without an ESC in its script and when reads fail, every read or a run of
// them, and it ends as an ESC would end it. On the real clock a signal ends a
// program whose read waits with nothing due, by that signal. A hang guard far
// above a normal run tells a run that never ends.
#include "programOutput.h"
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

// Three notes, then the data end.
const char* const track = "00903c40"
                          "10803c40"
                          "00903e40"
                          "10803e40"
                          "0090404010804040"
                          "00fc";

// The analyser's output when ESC ends it, and when a read fails.
const std::string endedByEsc = varnisto::monitoring + "\n" + varnisto::closing;
const std::string readFailed = varnisto::monitoring + "MPUFF07: General failure\n";

// Reads that never work end a run as the program sees fit (a failure or not);
// what counts here is that it ends, and by itself.
constexpr int anyExit = -2;

struct RunCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;     // "TRACK" and "OUT" stand for files of the run
    const char* fail;                  // the `fail` setting, or ""
    const char* script;                // script lines, or ""
    std::optional<std::string> output; // standard output after the banner; {}: not checked
    int exitCode;                      // anyExit: the program's own say
    const char* file;                  // the recorder's file at the end; null: not checked
    int notes;                         // note-ons that the player's MIDI OUT log must show
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) {
    return out << c.name;
}

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, End) {
    const RunCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("track"), track);
    writeFile(dir.file("script"), c.script);
    std::string settings = "clock=virtual in=none out=log:" + dir.file("log") +
                           " script=" + dir.file("script") + " trace=" + dir.file("trace");
    if (*c.fail != '\0') {
        settings += std::string(" fail=") + c.fail;
    }
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        arg = arg == "TRACK" ? "track" : arg == "OUT" ? "out" : arg;
    }
    RunResult run = runProgram(programPath(c.program), args, {{"MPU401", settings}}, "",
                               std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(run.timedOut) << "the run never ended";
    if (c.exitCode != anyExit) {
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    }
    EXPECT_EQ(run.signal, 0) << "ended by a signal";
    if (c.output) {
        EXPECT_EQ(afterBanner(run.out, bannerLines(c.program)), *c.output);
    }
    if (c.file != nullptr) {
        EXPECT_EQ(readFile(dir.file("out")), c.file);
    }
    if (c.notes > 0) {
        std::string log = readFile(dir.file("log"));
        int noteOns = 0;
        for (const std::string& line : lines(log)) {
            std::vector<std::string> fields = words(line);
            noteOns += fields.size() == 4 && fields[1] == "90" && fields[3] != "00" ? 1 : 0;
        }
        EXPECT_EQ(noteOns, c.notes) << log;
        EXPECT_TRUE(notesSoundingAtEnd(log).empty()) << log;
    }
}

const char* const performance = "10 midi 90 3c 40\n20 midi 80 3c 40\n";

const std::vector<RunCase> runCases = {
    // No ESC in the script: the run ends once nothing can happen any more.
    {"torvane_no_esc", "torvane", {"TRACK"}, "", "", torvane::playing, 0, nullptr, 3},
    {"kestol_no_esc", "kestol", {"OUT"}, "", "", kestol::recording, 0, "00fc", 0},
    {"kestol_after_notes",
     "kestol",
     {"OUT"},
     "",
     performance,
     kestol::recording,
     0,
     "02903c4002803c4000fc",
     0},
    {"varnisto_no_esc", "varnisto", {}, "", "", endedByEsc, 0, nullptr, 0},
    // Reads that fail, every one or a run of them.
    {"torvane_every_read", "torvane", {"TRACK"}, "read:ff07", "", {}, anyExit, nullptr, 0},
    {"torvane_read_run",
     "torvane",
     {"TRACK"},
     "read#2:ff07,read#3:ff07,read#4:ff07",
     "",
     torvane::playing,
     0,
     nullptr,
     3},
    {"kestol_every_read", "kestol", {"OUT"}, "read:ff07", performance, {}, anyExit, nullptr, 0},
    {"kestol_read_run",
     "kestol",
     {"OUT"},
     "read#1:ff07,read#2:ff07,read#3:ff07",
     performance,
     kestol::recording,
     0,
     "02903c4002803c4002fc",
     0},
    {"varnisto_every_read", "varnisto", {}, "read:ff07", performance, readFailed, 1, nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Virtual, Runs, ::testing::ValuesIn(runCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The read sleeps without a deadline when the signal comes: the process end
// wakes it, and the program goes no further on the device that is gone (no
// "device not open", no exit of its own); the signal ends it.
TEST(RealClock, SignalEndsAnIdleRead) {
    struct Program {
        const char* name;
        std::vector<std::string> args;
        std::string ready;
    };
    const std::vector<Program> programs = {
        {"varnisto", {}, onTerminal(varnisto::monitoring)},
        {"kestol", {"take"}, onTerminal(kestol::recording)},
        // One note, then 239 ticks (1.2 s) before the next event.
        {"torvane", {"track"}, onTerminal(torvane::playing)},
    };
    for (const Program& p : programs) {
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            TempDir dir;
            writeFile(dir.file("track"), "00903c40ef803c4000fc");
            PtyProgram program(programPath(p.name), p.args, {{"MPU401", "out=none in=none"}},
                               dir.path().string());
            ASSERT_TRUE(program.waitFor(p.ready)) << p.name << program.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            program.signal(signal);
            EXPECT_EQ(program.wait(std::chrono::seconds(60)), 128 + signal)
                << p.name << " " << signal << program.output();
            EXPECT_EQ(program.output().find("MPUFF04"), std::string::npos) << program.output();
        }
    }
}

} // namespace
