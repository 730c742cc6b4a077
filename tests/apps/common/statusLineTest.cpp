// The status line of TORVANE and KESTOL, on a pseudo-terminal: drawn in place
// with the figures of the card's clock, never overwritten by another line
// (the driver's come after a clear), cleared at the end, and never drawn when
// standard error is a file; the programs' own texts stay as they are.
#include "programOutput.h"
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string clearSequence = "\r\033[K";

// The texts of the status line's draws, in order.
std::vector<std::string> draws(const std::string& output) {
    static const std::regex draw("\r([0-9]+:[0-9]{2} [^\r\n\033]*)\033\\[K");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), draw);
         it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// Nothing lands on the line: every draw is followed by another draw or a
// clear, and the output ends with a clear.
void expectNeverOverwritten(const std::string& output) {
    static const std::regex draw("\r[0-9]+:[0-9]{2} [^\r\n\033]*\033\\[K");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), draw);
         it != std::sregex_iterator(); ++it) {
        std::size_t after = static_cast<std::size_t>(it->position() + it->length());
        ASSERT_LT(after, output.size()) << "the line is left at the end";
        EXPECT_EQ(output[after], '\r') << "written over: " << output.substr(after, 40);
    }
    ASSERT_GE(output.size(), clearSequence.size());
    EXPECT_EQ(output.substr(output.size() - clearSequence.size()), clearSequence);
}

// Seconds from "m:ss".
int secondsOf(const std::string& clock) {
    std::size_t colon = clock.find(':');
    return std::stoi(clock.substr(0, colon)) * 60 + std::stoi(clock.substr(colon + 1));
}

// A track of notes, one every `step` ticks, `count` of them, then the end.
std::string noteTrack(int count, int step) {
    char event[16];
    std::string track;
    for (int i = 0; i < count; ++i) {
        std::snprintf(event, sizeof event, "%02x903c40", i == 0 ? 0 : step - 1);
        track += event;
        track += "01803c00";
    }
    std::snprintf(event, sizeof event, "%02xfc", step - 1);
    return track + event;
}

} // namespace

// Played on the real clock: the time played and the length, the bar and beat
// that go with that time, redrawn at most four times a second, and gone at
// the end, after the program's own texts as they are.
TEST(StatusLine, PlayerShowsWhereTheCardIs) {
    TempDir dir;
    // 20 notes 24 ticks apart: 480 ticks, four beats of 600 ms, 2.4 s.
    writeFile(dir.file("track"), noteTrack(20, 24));
    auto start = std::chrono::steady_clock::now();
    PtyProgram run(programPath("torvane"), {"track"}, {{"MPU401", "out=none in=none"}},
                   dir.path().string());
    ASSERT_EQ(run.wait(60s), 0) << run.output();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string& output = run.output();
    std::string texts = texts::onTerminal(texts::torvane::banner + texts::torvane::playing);
    EXPECT_EQ(output.rfind(texts, 0), 0u) << output;
    expectNeverOverwritten(output);

    static const std::regex figures(
        "([0-9]+:[0-9]{2}) / ([0-9]+:[0-9]{2})  bar ([0-9]+) beat ([1-4])");
    std::vector<std::string> shown = draws(output);
    ASSERT_GE(shown.size(), 3u) << output;
    EXPECT_LE(shown.size(), 4 * seconds + 1) << output;
    int before = 0;
    for (const std::string& text : shown) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, figures)) << text;
        EXPECT_EQ(parts[2].str(), "0:02") << text;
        int elapsed = secondsOf(parts[1].str());
        EXPECT_GE(elapsed, before) << text;
        before = elapsed;
        // The beat's 600 ms hold the time shown, to the second.
        int beat = (std::stoi(parts[3].str()) - 1) * 4 + std::stoi(parts[4].str()) - 1;
        EXPECT_GE(elapsed, beat * 600 / 1000) << text;
        EXPECT_LE(elapsed, (beat + 1) * 600 / 1000) << text;
    }
}

// The length at the card's tempo (which the card tells) and the timebase of
// the settings (the later of two), or unknown for a file too long to read
// ahead; on the virtual clock the line is drawn once, at the start.
TEST(StatusLine, LengthAtTheCardsClock) {
    std::string overflows; // 100 x 240 ticks: 2 minutes at the card's defaults
    for (int i = 0; i < 100; ++i) {
        overflows += "f8";
    }
    struct Case {
        std::string settings;
        std::string track;
        std::string shown;
    };
    const Case cases[] = {
        {"", overflows + "00fc", "0:00 / 2:00  bar 1 beat 1"},
        {"tempo=50", overflows + "00fc", "0:00 / 4:00  bar 1 beat 1"},
        {"timebase=192", overflows + "00fc", "0:00 / 1:15  bar 1 beat 1"},
        {"timebase=48 tempo=200 timebase=96", overflows + "00fc", "0:00 / 1:15  bar 1 beat 1"},
        {"", std::string(9 << 20, '\n') + "00fc", "0:00 / -:--  bar 1 beat 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings + " " + c.shown);
        TempDir dir;
        writeFile(dir.file("track"), c.track);
        PtyProgram run(programPath("torvane"), {"track"},
                       {{"MPU401", "clock=virtual out=none in=none " + c.settings}},
                       dir.path().string());
        ASSERT_EQ(run.wait(60s), 0) << run.output();
        EXPECT_EQ(draws(run.output()), std::vector<std::string>{c.shown}) << run.output();
        expectNeverOverwritten(run.output());
    }
}

// A line that the driver writes from inside a read while the line is shown
// (here the one for a stall, after SIGSTOP and SIGCONT) comes after a clear,
// and the line is drawn again below it.
TEST(StatusLine, DriverLinesAfterAClear) {
    TempDir dir;
    writeFile(dir.file("track"), noteTrack(100, 8)); // 4 s
    PtyProgram run(programPath("torvane"), {"track"},
                   {{"MPU401", "out=log:" + dir.file("log") + " in=none"}}, dir.path().string());
    ASSERT_TRUE(run.waitFor(" bar ")) << run.output();
    std::this_thread::sleep_for(500ms);
    run.signal(SIGSTOP);
    std::this_thread::sleep_for(1s);
    run.signal(SIGCONT);
    ASSERT_EQ(run.wait(60s), 0) << run.output();
    const std::string& output = run.output();
    std::size_t line = output.find("MPU401: MIDI OUT fell ");
    ASSERT_NE(line, std::string::npos) << output;
    EXPECT_EQ(output.substr(line - clearSequence.size(), clearSequence.size()), clearSequence);
    EXPECT_FALSE(draws(output.substr(line)).empty()) << "not drawn again after the line";
    expectNeverOverwritten(output);
}

// A signal that ends the program takes the line away too: Ctrl-C at the
// terminal, SIGTERM from elsewhere.
TEST(StatusLine, GoneAfterASignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        writeFile(dir.file("track"), noteTrack(100, 8));
        PtyProgram run(programPath("torvane"), {"track"}, {{"MPU401", "out=none in=none"}},
                       dir.path().string());
        ASSERT_TRUE(run.waitFor(" bar ")) << run.output();
        if (signal == SIGINT) {
            run.type("\x03");
        } else {
            run.signal(signal);
        }
        ASSERT_EQ(run.wait(60s), 128 + signal) << run.output();
        expectNeverOverwritten(run.output());
    }
}

// A take on the real clock: its time, its messages and the file's size, each
// only growing, and gone after ESC.
TEST(StatusLine, RecorderShowsTheTake) {
    TempDir dir;
    std::string script;
    for (int i = 0; i < 20; ++i) {
        script += std::to_string(100 + i * 100) + " midi 90 3c 40\n" +
                  std::to_string(150 + i * 100) + " midi 80 3c 00\n";
    }
    writeFile(dir.file("script"), script);
    PtyProgram run(programPath("kestol"), {"take"},
                   {{"MPU401", "out=none in=none script=" + dir.file("script")}},
                   dir.path().string());
    ASSERT_TRUE(run.waitFor(texts::onTerminal(texts::kestol::recording)));
    std::this_thread::sleep_for(2500ms);
    run.type("\x1b");
    ASSERT_EQ(run.wait(60s), 0) << run.output();
    const std::string& output = run.output();
    EXPECT_EQ(output.rfind(texts::onTerminal(texts::kestol::banner + texts::kestol::recording), 0),
              0u)
        << output;
    expectNeverOverwritten(output);

    static const std::regex figures("([0-9]+:[0-9]{2})  ([0-9]+) messages?  ([0-9]+) bytes");
    std::vector<std::string> shown = draws(output);
    ASSERT_GE(shown.size(), 3u) << output;
    int messages = 0;
    int bytes = 0;
    for (const std::string& text : shown) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, figures)) << text;
        EXPECT_LE(secondsOf(parts[1].str()), 10) << text;
        EXPECT_GE(std::stoi(parts[2].str()), messages) << text;
        EXPECT_GE(std::stoi(parts[3].str()), bytes) << text;
        messages = std::stoi(parts[2].str());
        bytes = std::stoi(parts[3].str());
    }
    EXPECT_GT(messages, 0);
    EXPECT_LE(messages, 40);
    EXPECT_LT(static_cast<std::size_t>(bytes), readFile(dir.file("take")).size());
}

// With standard error a file, the terminal shows the programs' texts alone,
// byte for byte, the file holds nothing, and the card is asked nothing more.
TEST(StatusLine, NoneWhenErrorsGoToAFile) {
    struct Case {
        const char* program;
        std::string texts;
        std::string script;
    };
    const Case cases[] = {
        {"torvane", texts::torvane::banner + texts::torvane::playing, ""},
        {"kestol", texts::kestol::banner + texts::kestol::recording, "300 key esc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        TempDir dir;
        writeFile(dir.file("track"), noteTrack(10, 24));
        writeFile(dir.file("script"), c.script);
        std::string settings = "out=none in=none trace=" + dir.file("trace") +
                               (c.script.empty() ? "" : " script=" + dir.file("script"));
        PtyProgram run("/bin/sh",
                       {"-c", "exec " + programPath(c.program) + " track 2>" + dir.file("err")},
                       {{"MPU401", settings}}, dir.path().string());
        ASSERT_EQ(run.wait(60s), 0) << run.output();
        EXPECT_EQ(run.output(), texts::onTerminal(c.texts));
        EXPECT_EQ(readFile(dir.file("err")), "");
        EXPECT_EQ(readFile(dir.file("trace")).find("ioctl 80 af"), std::string::npos);
    }
}
