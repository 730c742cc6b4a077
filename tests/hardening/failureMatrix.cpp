// Every program against every injected driver failure that it can meet, in one
// table: the output after its banner, its exit code, that it ends and prints
// nothing on standard error, and where a row names them, the driver calls it
// made. The sanitizer build runs the same table, so a leak or a bad access on
// any of these paths fails it.
#include "programOutput.h"
#include "programTexts.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

struct FailureCase {
    const char* name;
    const char* program;
    std::vector<std::string> args; // "TRACK" and "OUT" stand for files of the run
    const char* fail;              // the `fail` setting
    const char* script;            // script lines, or ""
    const char* input;             // standard input
    int exitCode;
    std::string output;                  // standard output after the banner
    std::vector<std::string> calls = {}; // the traced calls, when the row names them
};

// Three notes, then the data end that a recording ends with.
const char* const track = "00903c40"
                          "10803c40"
                          "00903e40"
                          "10803e40"
                          "0090404010804040"
                          "00fc";

const std::string& playing = torvane::playing;
const std::string& recording = kestol::recording;
const std::string& monitoring = varnisto::monitoring;
const std::string& prompt = varnisto::prompt;
const std::string& closing = varnisto::closing;
const std::string& noDevice = varnisto::noDevice;
const std::string& adapter = quilber::defaultAdapter;
const std::string& fullInfo = quilber::defaultInfo;

// A key press that ends a program whose card never answers (a start command that failed).
const char* const escLater = "3000 key esc\n";
const char* const recordingScript = "10 midi 90 3c 40\n20 midi 80 3c 40\n100 key esc\n";
const char* const escTwice = "100 key esc\n200 key esc\n";

// The calls of an open: the open itself, the mode, the information record.
std::vector<std::string> opened(std::vector<std::string> rest) {
    std::vector<std::string> all = {"open -> 0", "ioctl 81 01 -> 0", "ioctl 81 00 -> 0"};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The information display's three requests as they went, then the close.
std::vector<std::string> asked(const char* version, const char* revision, const char* tempo,
                               const char* reset = "0", const char* close = "0") {
    return opened({std::string("ioctl 80 ac -> ") + version,
                   std::string("ioctl 80 ad -> ") + revision,
                   std::string("ioctl 80 af -> ") + tempo, std::string("ioctl 80 ff -> ") + reset,
                   std::string("close -> ") + close});
}

// One row a case: name, program, arguments, failures, script, standard input,
// exit code, output after the banner, and the calls where they are checked.
// clang-format off
const std::vector<FailureCase> cases = {
    // The reset program: open, mode, info, its reset, the reset of the close, the close.
    {"fensira_open", "fensira", {}, "open:2", "", "", 1, notOpen, {"open -> 2"}},
    {"fensira_mode", "fensira", {}, "mode:ff07", "", "", 1, notOpen,
     {"open -> 0", "ioctl 81 01 -> ff07", "close -> 0"}},
    {"fensira_info", "fensira", {}, "info:ff03", "", "", 1, notOpen,
     {"open -> 0", "ioctl 81 01 -> 0", "ioctl 81 00 -> ff03", "close -> 0"}},
    {"fensira_reset", "fensira", {}, "ff#1:ff01", "", "", 1, "MPUFF01: Command timeout\n",
     opened({"ioctl 80 ff -> ff01", "ioctl 80 ff -> 0", "close -> 0"})},
    {"fensira_reset_unknown", "fensira", {}, "ff#1:ff13", "", "", 1, "MPU: UNKNOWN ERROR\n",
     opened({"ioctl 80 ff -> ff13", "ioctl 80 ff -> 0", "close -> 0"})},
    {"fensira_reset_service", "fensira", {}, "ff#1:2", "", "", 1, "MPUFF02: No ACK\n",
     opened({"ioctl 80 ff -> 2", "ioctl 80 ff -> 0", "close -> 0"})},
    {"fensira_close_reset", "fensira", {}, "ff#2:ff01", "", "", 0, fensira::done,
     opened({"ioctl 80 ff -> 0", "ioctl 80 ff -> ff01", "close -> 0"})},
    {"fensira_both_resets", "fensira", {}, "ff:ff01", "", "", 1, "MPUFF01: Command timeout\n",
     opened({"ioctl 80 ff -> ff01", "ioctl 80 ff -> ff01", "close -> 0"})},
    {"fensira_close", "fensira", {}, "close:ff07", "", "", 0, fensira::done,
     opened({"ioctl 80 ff -> 0", "ioctl 80 ff -> 0", "close -> ff07"})},

    // The information display: the three requests, the reset of the close, the close.
    {"quilber_open", "quilber", {}, "open:2", "", "", 1, notOpen, {"open -> 2"}},
    {"quilber_mode", "quilber", {}, "mode:ff07", "", "", 1, notOpen,
     {"open -> 0", "ioctl 81 01 -> ff07", "close -> 0"}},
    {"quilber_info", "quilber", {}, "info:ff07", "", "", 1, notOpen,
     {"open -> 0", "ioctl 81 01 -> 0", "ioctl 81 00 -> ff07", "close -> 0"}},
    {"quilber_version", "quilber", {}, "ac:ff01", "", "", 1,
     adapter + "\nMPUFF01: Command timeout(ff01)\n, Revision:  1\n\nCurrent Tempo: 100\n\n",
     asked("ff01", "0", "0")},
    {"quilber_revision", "quilber", {}, "ad:ff02", "", "", 1,
     adapter + "ROM Version: 1.5\nMPUFF02: No ACK(ff02)\nCurrent Tempo: 100\n\n",
     asked("0", "ff02", "0")},
    {"quilber_tempo", "quilber", {}, "af:ff13", "", "", 1,
     adapter + "ROM Version: 1.5, Revision:  1\n\n\nMPU: UNKNOWN ERROR(ff13)\n",
     asked("0", "0", "ff13")},
    {"quilber_every_request", "quilber", {}, "ac:ff01,ad:ff06,af:2", "", "", 1,
     adapter + "\nMPUFF01: Command timeout(ff01)\n\nMPUFF06: Illegal command(ff06)\n"
               "\nMPUFF02: No ACK(2)\n",
     asked("ff01", "ff06", "2")},
    {"quilber_close_reset", "quilber", {}, "ff:ff01", "", "", 0, fullInfo,
     asked("0", "0", "0", "ff01")},
    {"quilber_close", "quilber", {}, "close:ff07", "", "", 0, fullInfo,
     asked("0", "0", "0", "0", "ff07")},

    // The player: set-up commands, reads, event writes, the stop sequence, the close.
    {"torvane_open", "torvane", {"TRACK"}, "open:2", "", "", 1, notOpen},
    {"torvane_mode", "torvane", {"TRACK"}, "mode:ff07", "", "", 1, notOpen},
    {"torvane_info", "torvane", {"TRACK"}, "info:ff07", "", "", 1, notOpen},
    {"torvane_tracks", "torvane", {"TRACK"}, "ec:ff01", escLater, "", 0, playing},
    {"torvane_counters", "torvane", {"TRACK"}, "b8:ff01", escLater, "", 0, playing},
    {"torvane_start", "torvane", {"TRACK"}, "0a:ff01", escLater, "", 0, playing},
    {"torvane_first_read", "torvane", {"TRACK"}, "read#1:ff07", "", "", 0, playing},
    {"torvane_later_read", "torvane", {"TRACK"}, "read#3:ff07", "", "", 0, playing},
    {"torvane_first_write", "torvane", {"TRACK"}, "write#1:ff07", escLater, "", 0, playing},
    {"torvane_later_write", "torvane", {"TRACK"}, "write#3:ff07", escLater, "", 0, playing},
    {"torvane_stop", "torvane", {"TRACK"}, "05:ff01", "", "", 0, playing},
    {"torvane_clear_map", "torvane", {"TRACK"}, "b9:ff01", "", "", 0, playing},
    {"torvane_close_reset", "torvane", {"TRACK"}, "ff:ff01", "", "", 0, playing},
    {"torvane_close", "torvane", {"TRACK"}, "close:ff07", "", "", 0, playing},

    // The recorder: the start and stop commands, reads, the close.
    {"kestol_open", "kestol", {"OUT"}, "open:2", "", "", 1, notOpen},
    {"kestol_mode", "kestol", {"OUT"}, "mode:ff07", "", "", 1, notOpen},
    {"kestol_info", "kestol", {"OUT"}, "info:ff07", "", "", 1, notOpen},
    {"kestol_start", "kestol", {"OUT"}, "22:ff01", escLater, "", 0, recording},
    {"kestol_stop_once", "kestol", {"OUT"}, "11#1:ff01", escTwice, "", 0, recording},
    {"kestol_first_read", "kestol", {"OUT"}, "read#1:ff07", recordingScript, "", 0, recording},
    {"kestol_later_read", "kestol", {"OUT"}, "read#4:ff07", recordingScript, "", 0, recording},
    {"kestol_close_reset", "kestol", {"OUT"}, "ff:ff01", recordingScript, "", 0, recording},
    {"kestol_close", "kestol", {"OUT"}, "close:ff07", recordingScript, "", 0, recording},

    // The hex analyser: UART mode, reads, the echo and the typed send, the close.
    {"varnisto_open", "varnisto", {}, "open:2", "", "", 255, noDevice, {"open -> 2"}},
    {"varnisto_mode", "varnisto", {}, "mode:ff07", "", "", 255, noDevice},
    {"varnisto_info", "varnisto", {}, "info:ff07", "", "", 255, noDevice},
    {"varnisto_uart", "varnisto", {}, "3f:ff02", "", "", 255, noDevice,
     opened({"ioctl 80 3f -> ff02", "ioctl 80 ff -> 0", "close -> 0"})},
    {"varnisto_first_read", "varnisto", {}, "read#1:ff07", "", "", 1,
     monitoring + "MPUFF07: General failure\n", opened({"ioctl 80 3f -> 0", "read -> ff07"})},
    {"varnisto_later_read", "varnisto", {}, "read#5:ff01",
     "10 midi fe\n20 midi fe\n30 midi fe\n40 midi fe\n50 midi fe\n", "", 1,
     monitoring + "MPUFF01: Command timeout\n"},
    {"varnisto_read_after_in", "varnisto", {}, "read#2:ff01", "10 midi 90 3c 40\n", "", 1,
     monitoring + "90 3c 40 MPUFF01: Command timeout\n",
     opened({"ioctl 80 3f -> 0", "read -> 0", "read -> ff01"})},
    {"varnisto_echo_write", "varnisto", {"/e"}, "write#2:ff07", "50 key esc\n", "", 0,
     monitoring + "\n" + closing},
    {"varnisto_send", "varnisto", {}, "write#1:ff07", "50 key x\n", "903c40\n", 1,
     monitoring + prompt + "MPUFF07: General failure\n" + closing,
     opened({"ioctl 80 3f -> 0", "write -> ff07", "ioctl 80 ff -> 0", "close -> 0"})},
    {"varnisto_send_unknown", "varnisto", {}, "write#1:13", "50 key x\n", "903c40\n", 1,
     monitoring + prompt + "MPU: UNKNOWN ERROR\n" + closing,
     opened({"ioctl 80 3f -> 0", "write -> 13", "ioctl 80 ff -> 0", "close -> 0"})},
    {"varnisto_close_reset", "varnisto", {}, "ff:ff01", "50 key esc\n", "", 0,
     monitoring + "\n" + closing},
    {"varnisto_close", "varnisto", {}, "close:ff07", "50 key esc\n", "", 0,
     monitoring + "\n" + closing},
};
// clang-format on

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, Ends) {
    const FailureCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("track"), track);
    std::string settings =
        "clock=virtual out=none in=none trace=" + dir.file("trace") + " fail=" + c.fail;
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
    EXPECT_EQ(afterBanner(run.out, bannerLines(c.program)), c.output) << run.out;
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, "");
    if (!c.calls.empty()) {
        EXPECT_EQ(tracedCalls(readFile(dir.file("trace"))), c.calls);
    }
}

INSTANTIATE_TEST_SUITE_P(, Failure, ::testing::ValuesIn(cases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
