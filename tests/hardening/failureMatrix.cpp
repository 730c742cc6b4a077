// Every program against every injected driver failure that it can meet: the
// output after its banner, its exit code, and that it ends. The sanitizer build
// runs the same table, so a leak or a bad access on any of these paths fails it.
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

struct FailureCase {
    const char* name;
    const char* program;
    std::vector<std::string> args; // "TRACK" and "OUT" stand for files of the run
    const char* fail;              // the `fail` setting
    const char* script;            // script lines, or ""
    const char* input;             // standard input
    const char* output;            // standard output after the banner
    int exitCode;
};

// Three notes, then the data end that a recording ends with.
const char* const track = "00903c40"
                          "10803c40"
                          "00903e40"
                          "10803e40"
                          "0090404010804040"
                          "00fc";

const char* const playing = "Hit ESC to stop playing.\n";
const char* const recording = "Hit ESC to stop recording.\n\a";
const char* const monitoring = "\nHit ESC to exit, any other key to enter data.\n\n";
const char* const notOpen = "MPUFF04: Device not open\n";

// A key press that ends a program whose card never answers (a start command that failed).
const char* const escLater = "3000 key esc\n";
const char* const recordingScript = "10 midi 90 3c 40\n20 midi 80 3c 40\n100 key esc\n";
const char* const escTwice = "100 key esc\n200 key esc\n";

const std::vector<FailureCase> cases = {
    // The reset program: open, mode, info, its reset, the reset of the close, the close.
    {"fensira_open", "fensira", {}, "open:2", "", "", notOpen, 1},
    {"fensira_mode", "fensira", {}, "mode:ff07", "", "", notOpen, 1},
    {"fensira_info", "fensira", {}, "info:ff03", "", "", notOpen, 1},
    {"fensira_reset", "fensira", {}, "ff#1:ff01", "", "", "MPUFF01: Command timeout\n", 1},
    {"fensira_reset_unknown", "fensira", {}, "ff#1:ff13", "", "", "MPU: UNKNOWN ERROR\n", 1},
    {"fensira_close_reset", "fensira", {}, "ff#2:ff01", "", "", "Reset Successful.\n", 0},
    {"fensira_close", "fensira", {}, "close:ff07", "", "", "Reset Successful.\n", 0},

    // The information display: the three requests, the reset of the close, the close.
    {"quilber_open", "quilber", {}, "open:2", "", "", notOpen, 1},
    {"quilber_mode", "quilber", {}, "mode:ff07", "", "", notOpen, 1},
    {"quilber_info", "quilber", {}, "info:ff07", "", "", notOpen, 1},
    {"quilber_version",
     "quilber",
     {},
     "ac:ff01",
     "",
     "",
     "Adapter Type: MPU-401\n16 Channels in 1 bank(s)\n\n"
     "\nMPUFF01: Command timeout(ff01)\n, Revision:  1\n\nCurrent Tempo: 100\n\n",
     1},
    {"quilber_revision",
     "quilber",
     {},
     "ad:ff02",
     "",
     "",
     "Adapter Type: MPU-401\n16 Channels in 1 bank(s)\n\n"
     "ROM Version: 1.5\nMPUFF02: No ACK(ff02)\nCurrent Tempo: 100\n\n",
     1},
    {"quilber_tempo",
     "quilber",
     {},
     "af:ff06",
     "",
     "",
     "Adapter Type: MPU-401\n16 Channels in 1 bank(s)\n\n"
     "ROM Version: 1.5, Revision:  1\n\n\nMPUFF06: Illegal command(ff06)\n",
     1},
    {"quilber_close_reset",
     "quilber",
     {},
     "ff:ff01",
     "",
     "",
     "Adapter Type: MPU-401\n16 Channels in 1 bank(s)\n\n"
     "ROM Version: 1.5, Revision:  1\n\nCurrent Tempo: 100\n\n",
     0},
    {"quilber_close",
     "quilber",
     {},
     "close:ff07",
     "",
     "",
     "Adapter Type: MPU-401\n16 Channels in 1 bank(s)\n\n"
     "ROM Version: 1.5, Revision:  1\n\nCurrent Tempo: 100\n\n",
     0},

    // The player: set-up commands, reads, event writes, the stop sequence, the close.
    {"torvane_open", "torvane", {"TRACK"}, "open:2", "", "", notOpen, 1},
    {"torvane_mode", "torvane", {"TRACK"}, "mode:ff07", "", "", notOpen, 1},
    {"torvane_info", "torvane", {"TRACK"}, "info:ff07", "", "", notOpen, 1},
    {"torvane_tracks", "torvane", {"TRACK"}, "ec:ff01", escLater, "", playing, 0},
    {"torvane_counters", "torvane", {"TRACK"}, "b8:ff01", escLater, "", playing, 0},
    {"torvane_start", "torvane", {"TRACK"}, "0a:ff01", escLater, "", playing, 0},
    {"torvane_first_read", "torvane", {"TRACK"}, "read#1:ff07", "", "", playing, 0},
    {"torvane_later_read", "torvane", {"TRACK"}, "read#3:ff07", "", "", playing, 0},
    {"torvane_first_write", "torvane", {"TRACK"}, "write#1:ff07", escLater, "", playing, 0},
    {"torvane_later_write", "torvane", {"TRACK"}, "write#3:ff07", escLater, "", playing, 0},
    {"torvane_stop", "torvane", {"TRACK"}, "05:ff01", "", "", playing, 0},
    {"torvane_clear_map", "torvane", {"TRACK"}, "b9:ff01", "", "", playing, 0},
    {"torvane_close_reset", "torvane", {"TRACK"}, "ff:ff01", "", "", playing, 0},
    {"torvane_close", "torvane", {"TRACK"}, "close:ff07", "", "", playing, 0},

    // The recorder: the start and stop commands, reads, the close.
    {"kestol_open", "kestol", {"OUT"}, "open:2", "", "", notOpen, 1},
    {"kestol_mode", "kestol", {"OUT"}, "mode:ff07", "", "", notOpen, 1},
    {"kestol_info", "kestol", {"OUT"}, "info:ff07", "", "", notOpen, 1},
    {"kestol_start", "kestol", {"OUT"}, "22:ff01", escLater, "", recording, 0},
    {"kestol_stop_once", "kestol", {"OUT"}, "11#1:ff01", escTwice, "", recording, 0},
    {"kestol_first_read", "kestol", {"OUT"}, "read#1:ff07", recordingScript, "", recording, 0},
    {"kestol_later_read", "kestol", {"OUT"}, "read#4:ff07", recordingScript, "", recording, 0},
    {"kestol_close_reset", "kestol", {"OUT"}, "ff:ff01", recordingScript, "", recording, 0},
    {"kestol_close", "kestol", {"OUT"}, "close:ff07", recordingScript, "", recording, 0},

    // The hex analyser: UART mode, reads, the echo and the typed send, the close.
    {"varnisto_open", "varnisto", {}, "open:2", "", "", "Unable to open device.\n", 255},
    {"varnisto_mode", "varnisto", {}, "mode:ff07", "", "", "Unable to open device.\n", 255},
    {"varnisto_info", "varnisto", {}, "info:ff07", "", "", "Unable to open device.\n", 255},
    {"varnisto_uart", "varnisto", {}, "3f:ff02", "", "", "Unable to open device.\n", 255},
    {"varnisto_first_read",
     "varnisto",
     {},
     "read#1:ff07",
     "",
     "",
     "\nHit ESC to exit, any other key to enter data.\n\nMPUFF07: General failure\n",
     1},
    {"varnisto_later_read",
     "varnisto",
     {},
     "read#5:ff01",
     "",
     "",
     "\nHit ESC to exit, any other key to enter data.\n\nMPUFF01: Command timeout\n",
     1},
    {"varnisto_echo_write",
     "varnisto",
     {"/e"},
     "write#2:ff07",
     "50 key esc\n",
     "",
     "\nHit ESC to exit, any other key to enter data.\n\n\n\nClosing MIDI Device.\n",
     0},
    {"varnisto_send",
     "varnisto",
     {},
     "write#1:ff07",
     "50 key x\n",
     "903c40\n",
     "\nHit ESC to exit, any other key to enter data.\n\n"
     "\nInput hex digits, then <ret>. ->MPUFF07: General failure\n\nClosing MIDI Device.\n",
     0},
    {"varnisto_close_reset",
     "varnisto",
     {},
     "ff:ff01",
     "50 key esc\n",
     "",
     "\nHit ESC to exit, any other key to enter data.\n\n\n\nClosing MIDI Device.\n",
     0},
    {"varnisto_close",
     "varnisto",
     {},
     "close:ff07",
     "50 key esc\n",
     "",
     "\nHit ESC to exit, any other key to enter data.\n\n\n\nClosing MIDI Device.\n",
     0},
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FailureMatrix : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureMatrix, EndsWithTheTextAndCodeOfItsPath) {
    const FailureCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("track"), track);
    std::string settings = std::string("clock=virtual out=none in=none fail=") + c.fail;
    if (*c.script != '\0') {
        writeFile(dir.file("script"), c.script);
        settings += " script=" + dir.file("script");
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(arg == "TRACK" ? "track" : arg == "OUT" ? "take" : arg);
    }
    RunResult run = runProgram(programPath(c.program), args, {{"MPU401", settings}}, c.input,
                               std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(run.timedOut) << c.name << " did not end";
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(afterBanner(run.out, std::string(c.program) == "varnisto" ? 2 : 3), c.output)
        << run.out;
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, FailureMatrix, ::testing::ValuesIn(cases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
