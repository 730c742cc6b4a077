// Ctrl-C, SIGTERM and SIGHUP in the middle of each program that runs a loop:
// the terminal is left as it was, no note is left sounding at MIDI OUT, and the
// recorder's file holds every byte that the card delivered before the signal.
#include "programOutput.h"
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

// What shows that each program is in its loop, on its terminal.
const std::string playing = onTerminal(torvane::playing);
const std::string recording = onTerminal(kestol::recording);
const std::string monitoring = onTerminal(varnisto::monitoring);

struct SignalCase {
    const char* name;
    const char* program;
    std::vector<std::string> args; // "TRACK" and "OUT" stand for files of the run
    std::string ready;             // output that shows the program is in its loop
    const char* typeFirst;         // a key typed once it is ready ("" for nothing)
    const char* line;              // then a line typed at the prompt that key brings
    int signal;                    // SIGINT is typed as Ctrl-C
};

// Long notes on two channels, so that notes are sounding whenever the signal comes.
const char* const longTrack = "00903c64"
                              "00913064"
                              "f8f8f8f8"
                              "00803c40"
                              "00813040"
                              "00fc";

// Notes arriving at MIDI IN while recording, and again and again.
std::string recordingScript() {
    std::ostringstream script;
    for (int i = 0; i < 200; ++i) {
        script << std::dec << 20 + i * 40 << " midi 9" << std::hex << i % 16 << " 3c 40\n";
        script << std::dec << 40 + i * 40 << " midi 8" << std::hex << i % 16 << " 3c 40\n";
    }
    return script.str();
}

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.name;
}

class Signal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signal, EndsClean) {
    const SignalCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("track"), longTrack);
    writeFile(dir.file("script"), recordingScript());
    std::string settings = "in=none out=log:" + dir.file("log") + " trace=" + dir.file("trace");
    if (std::string(c.program) == "kestol") {
        settings += " script=" + dir.file("script");
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(arg == "TRACK" ? "track" : arg == "OUT" ? "take" : arg);
    }

    PtyProgram run(programPath(c.program), args, {{"MPU401", settings}}, dir.path().string());
    ASSERT_TRUE(run.waitFor(c.ready)) << run.output();
    if (*c.typeFirst != '\0') {
        run.type(c.typeFirst);
        ASSERT_TRUE(run.waitFor("->")) << run.output();
        run.type(c.line);
    }
    if (std::string(c.program) == "kestol") {
        // Let some of the performance be recorded first.
        for (int i = 0; i < 200 && readFile(dir.file("take")).size() < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (c.signal == SIGINT) {
        run.type("\x03");
    } else {
        run.signal(c.signal);
    }
    int status = run.wait();
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_EQ(status, 128 + c.signal);

    termios after = run.modesNow();
    EXPECT_EQ(after.c_lflag, run.modesBefore().c_lflag);
    EXPECT_EQ(after.c_iflag, run.modesBefore().c_iflag);
    EXPECT_EQ(after.c_oflag, run.modesBefore().c_oflag);

    std::string log = readFile(dir.file("log"));
    EXPECT_TRUE(notesSoundingAtEnd(log).empty()) << log;

    if (std::string(c.program) == "kestol") {
        // Whole pairs of hex digits, however the signal cut the recording.
        std::string take = readFile(dir.file("take"));
        EXPECT_GE(take.size(), 40u);
        EXPECT_EQ(take.size() % 2, 0u);
        EXPECT_EQ(take.find_first_not_of("0123456789abcdef"), std::string::npos) << take;
        // A signal that comes between a read and the write of its block may
        // find that one block unwritten; everything before it is in the file.
        std::string delivered = deliveredHex(readFile(dir.file("trace")));
        EXPECT_EQ(delivered.compare(0, take.size(), take), 0) << take << "\n" << delivered;
        EXPECT_LE(delivered.size() - take.size(), 40u) << take << "\n" << delivered;
    }
}

const std::vector<SignalCase> cases = {
    {"torvane_ctrl_c", "torvane", {"TRACK"}, playing, "", "", SIGINT},
    {"torvane_term", "torvane", {"TRACK"}, playing, "", "", SIGTERM},
    {"torvane_hangup", "torvane", {"TRACK"}, playing, "", "", SIGHUP},
    {"kestol_ctrl_c", "kestol", {"OUT"}, recording, "", "", SIGINT},
    {"kestol_term", "kestol", {"OUT"}, recording, "", "", SIGTERM},
    {"kestol_hangup", "kestol", {"OUT"}, recording, "", "", SIGHUP},
    // The analyser sends a note of its own first, typed as hex.
    {"varnisto_ctrl_c", "varnisto", {}, monitoring, "x", "903c40\r", SIGINT},
    {"varnisto_term", "varnisto", {}, monitoring, "x", "903c40\r", SIGTERM},
    {"varnisto_hangup", "varnisto", {}, monitoring, "x", "903c40\r", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(, Signal, ::testing::ValuesIn(cases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
