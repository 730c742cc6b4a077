// VARNISTO run end to end against the card in UART mode on the virtual clock:
// MIDI IN and keys from the script, typed lines on standard input, and what it
// shows, sends (the driver trace and the MIDI OUT log) and returns.
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const std::string banner = "VARNISTO - OS/2 MPU Hex Analyser.\n";
const std::string monitoring = "\nHit ESC to exit, any other key to enter data.\n\n";
const std::string prompt = "\nInput hex digits, then <ret>. ->";
const std::string closing = "\nClosing MIDI Device.\n";
const std::string echoHint = "\nUse the /e parameter to turn on echo.\n";

struct Analyser {
    TempDir dir;

    RunResult run(const std::vector<std::string>& args, const std::string& script,
                  const std::string& input = "", const std::string& extraSettings = "") {
        writeFile(dir.file("script"), script);
        std::string settings = "clock=virtual in=none out=log:" + dir.file("log") +
                               " script=" + dir.file("script") + " trace=" + dir.file("trace") +
                               extraSettings;
        return runProgram(programPath("varnisto"), args, {{"MPU401", settings}}, input,
                          std::chrono::seconds(60));
    }

    std::string trace() const { return readFile(dir.file("trace")); }
    std::string log() const { return readFile(dir.file("log")); }
    bool opened() const { return std::filesystem::exists(dir.file("trace")); }

    // The traced calls that begin with prefix, in order.
    std::vector<std::string> calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : lines(trace())) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
};

std::string hexOf(int byte) {
    char text[3];
    std::snprintf(text, sizeof(text), "%02x", byte & 0xFF);
    return text;
}

// A script line that plays bytes into MIDI IN.
std::string midiLine(int ms, const std::vector<int>& bytes) {
    std::string line = std::to_string(ms) + " midi";
    for (int byte : bytes) {
        line += " " + hexOf(byte);
    }
    return line + "\n";
}

TEST(Varnisto, ShowsTwentyBytesALine) {
    Analyser analyser;
    // 25 bytes at once (two reads), active sensing among them, then a key in the
    // middle of a line: its prompt ends the line and the count starts again.
    std::vector<int> first;
    for (int i = 0; i < 25; ++i) {
        first.push_back(i == 3 || i == 21 ? 0xFE : 0x40 + i);
    }
    std::string script =
        midiLine(10, first) + midiLine(20, {0xFE, 0x90, 0x3C, 0x40}) + "30 key space\n" +
        midiLine(40, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                      0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}) +
        "50 key esc\n";
    RunResult run = analyser.run({}, script, "\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.substr(0, banner.size()), banner);

    std::string shown;
    int column = 0;
    auto show = [&](int byte) {
        shown += hexOf(byte) + " ";
        if (++column == 20) {
            column = 0;
            shown += "\n";
        }
    };
    for (int byte : first) {
        if (byte != 0xFE) {
            show(byte);
        }
    }
    show(0x90);
    show(0x3C);
    show(0x40);
    shown += prompt;
    column = 0;
    for (int byte = 0x01; byte <= 0x15; ++byte) {
        show(byte);
    }
    EXPECT_EQ(afterBanner(run.out, 2), monitoring + shown + "\n" + closing);
    // No echo: the only write is the empty typed line.
    EXPECT_EQ(analyser.calls("write "), std::vector<std::string>{"write 0 - -> 0"});
    EXPECT_EQ(analyser.calls("ioctl 80 ff ").size(), 1u);
}

TEST(Varnisto, EchoSendsEveryBlockBack) {
    Analyser analyser;
    std::string script = midiLine(10, {0x90, 0x3C, 0x40}) + midiLine(30, {0xFE}) +
                         midiLine(50, {0x80, 0x3C, 0x40, 0xB0, 0x07, 0x64}) + "100 key esc\n";
    RunResult run = analyser.run({"/e"}, script);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(afterBanner(run.out, 2), monitoring + "90 3c 40 80 3c 40 b0 07 64 " + "\n" + closing);

    // Every read that delivered bytes is followed by the write of those bytes.
    std::vector<std::string> trace = lines(analyser.trace());
    std::vector<std::string> echoed;
    bool emptyWrite = false;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        std::vector<std::string> w = words(trace[i]);
        if (w.size() == 5 && w[0] == "read" && w[3] == "0") {
            ASSERT_LT(i + 1, trace.size());
            std::vector<std::string> next = words(trace[i + 1]);
            ASSERT_GE(next.size(), 3u) << trace[i + 1];
            EXPECT_EQ(next[0], "write");
            EXPECT_EQ(next[2], w[4]);
            echoed.push_back(w[4]);
        }
        emptyWrite = emptyWrite || trace[i] == "write 0 - -> 0";
    }
    EXPECT_EQ(echoed, (std::vector<std::string>{"903c40", "fe", "803c40b00764"}));
    EXPECT_TRUE(emptyWrite) << analyser.trace();

    // MIDI OUT carries the blocks in order, active sensing included.
    std::vector<std::string> sent;
    for (const std::string& line : lines(analyser.log())) {
        std::vector<std::string> w = words(line);
        std::string bytes;
        for (std::size_t i = 1; i < w.size(); ++i) {
            bytes += w[i];
        }
        sent.push_back(bytes);
    }
    EXPECT_EQ(sent, echoed);
}

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    bool echo;
    bool hint; // the echo hint, and the end before the open
};

class VarnistoArgs : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(VarnistoArgs, Switch) {
    const ArgumentCase& c = GetParam();
    Analyser analyser;
    RunResult run = analyser.run(c.args, midiLine(10, {0x90, 0x3C, 0x40}) + "50 key esc\n");
    ASSERT_FALSE(run.timedOut);
    // A wrong switch is a command-line error: status 2, and a line that says so.
    EXPECT_EQ(run.exitCode, c.hint ? 2 : 0);
    if (c.hint) {
        EXPECT_EQ(afterBanner(run.out, 2), echoHint);
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("VARNISTO: \"" + c.args[0] + "\" is not the echo switch", 0), 0u)
            << run.err;
        EXPECT_FALSE(analyser.opened());
        return;
    }
    EXPECT_EQ(afterBanner(run.out, 2), monitoring + "90 3c 40 \n" + closing);
    EXPECT_EQ(analyser.calls("write 3 903c40 ").size(), c.echo ? 1u : 0u) << analyser.trace();
}

const std::vector<ArgumentCase> argumentCases = {
    {"slash_e", {"/e"}, true, false},
    {"dash_e", {"-e"}, true, false},
    {"slash_echo", {"/echo"}, true, false},
    {"any_first", {"xe"}, true, false},
    {"upper_case", {"/E"}, false, true},
    {"other_word", {"x"}, false, true},
    {"one_character", {"e"}, false, true},
    {"empty", {""}, false, true},
    {"none", {}, false, false},
    {"two", {"/e", "/e"}, false, false},
};

INSTANTIATE_TEST_SUITE_P(, VarnistoArgs, ::testing::ValuesIn(argumentCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct LineCase {
    const char* name;
    std::string typed; // standard input
    const char* write; // the traced write, or "" when nothing is sent
    bool illegal;
};

class VarnistoLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(VarnistoLines, Send) {
    const LineCase& c = GetParam();
    Analyser analyser;
    RunResult run = analyser.run({}, "10 key x\n50 key esc\n", c.typed);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(afterBanner(run.out, 2), monitoring + prompt +
                                           (c.illegal ? "Illegal character found.\n" : "") + "\n" +
                                           closing);
    std::vector<std::string> writes = analyser.calls("write ");
    if (*c.write == '\0') {
        EXPECT_TRUE(writes.empty()) << analyser.trace();
    } else {
        EXPECT_EQ(writes, std::vector<std::string>{c.write});
    }
}

const std::vector<LineCase> lineCases = {
    {"three_bytes", "903c40\n", "write 3 903c40 -> 0", false},
    {"upper_case", "903C40\n", "write 3 903c40 -> 0", false},
    {"odd_digit", "903\n", "write 1 90 -> 0", false},
    {"odd_letter", "90x\n", "write 1 90 -> 0", false},
    {"empty", "\n", "write 0 - -> 0", false},
    {"one_character", "9\n", "write 0 - -> 0", false},
    {"end_of_input", "", "write 0 - -> 0", false},
    {"no_line_end", "9040", "write 2 9040 -> 0", false},
    {"space", "90 3c\n", "", true},
    {"above_7f", "90\xe9\x30\n", "", true},
};

INSTANTIATE_TEST_SUITE_P(, VarnistoLines, ::testing::ValuesIn(lineCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Varnisto, LongLineSendsFirst4096) {
    Analyser analyser;
    std::string pairs;
    for (int i = 0; i < 2048; ++i) {
        pairs += hexOf(i);
    }
    // Beyond the buffer: characters that would be illegal, then the next line.
    std::string typed = pairs + std::string(5000 - pairs.size(), 'z') + "\n8040\n";
    RunResult run = analyser.run({}, "10 key x\n20 key y\n50 key esc\n", typed);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(afterBanner(run.out, 2), monitoring + prompt + prompt + "\n" + closing);
    EXPECT_EQ(analyser.calls("write "),
              (std::vector<std::string>{"write 2048 " + pairs + " -> 0", "write 2 8040 -> 0"}));
    std::vector<std::string> log = lines(analyser.log());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(words(log[0]).size(), 2049u);
}

// A burst in UART mode larger than the card's buffer between two reads: the
// bytes that do not fit are refused, and the driver says how many, where
// before the oldest went without a word.
TEST(Varnisto, UartBurstLossIsSaid) {
    Analyser analyser;
    std::string script;
    for (int line = 0; line < 4000; ++line) {
        script += "10 midi 01 02 03 04 05 06 07 08 09 0a\n";
    }
    RunResult run = analyser.run({}, script + "100 key esc\n");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "MPU401: the card's buffer toward the program was full: 23616 incoming "
                       "MIDI bytes lost (the program read too slowly)\n");
    // What is shown begins with the burst's first bytes.
    EXPECT_EQ(afterBanner(run.out, 2).substr(monitoring.size(), 30),
              "01 02 03 04 05 06 07 08 09 0a ")
        << run.out;
}

} // namespace
