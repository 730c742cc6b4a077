// The console services seen from outside: the probe program on a pseudo-terminal
// (key codes, the line read, the terminal's modes after every way out) and on
// pipes (no keys, lines read from standard input), and the process end.
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::lines;
using testing_support::PtyProgram;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::TempDir;

// Runs the probe program as a separate process and judges it by printed lines, exit status and
// terminal modes. The terminal tests follow one order: wait for the probe's "ready", type or send
// a signal, wait for the text or mode that shows the step has happened, collect the exit status,
// then compare the modes with those of a fresh terminal. The probe flushes its announcements, so a
// word that was waited for marks the point it has reached. The pipe tests pass the whole input at
// the start and compare the complete output.
const std::string probe = KEY_PROBE;

/// What the probe prints for its keys numbered from `first`, on the terminal.
std::string keyLines(int first, const std::vector<int>& codes) {
    // Each line ends in "\r\n" because the terminal's output processing puts a carriage return
    // before the probe's "\n". For first = 2 and codes {0xE0, 0x48} the text is "key 2 e0\r\nkey 3
    // 48\r\n".
    std::string text;
    for (int code : codes) {
        char line[32];
        std::snprintf(line, sizeof line, "key %d %02x\r\n", first++, code);
        text += line;
    }
    return text;
}

/// The modes of a fresh pseudo-terminal, as the program's was before it started.
/// (Read from a terminal of its own: the program may already have changed its
/// terminal by the time the test looks.)
termios freshModes() {
    // If no terminal can be opened the modes stay all zero, and the ICANON and ECHO checks in
    // expectModesRestored then fail instead of two empty sets comparing equal.
    termios modes{};
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &modes);
        close(slave);
        close(master);
    }
    return modes;
}

/// The terminal's modes that the program changes, as they are and as they were.
void expectModesRestored(const PtyProgram& program) {
    // Callers that expect an ending collect it with wait() first, so that the modes read here are
    // the ones the process left behind.
    termios now = program.modesNow();
    // Read once, on the first call, and shared by the later tests of the same run.
    static const termios before = freshModes();
    EXPECT_NE(now.c_lflag & ICANON, 0u);
    EXPECT_NE(now.c_lflag & ECHO, 0u);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    // These two control when a read returns outside line mode. A changed value would have no
    // visible effect while ICANON is on, so they are compared separately.
    EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(now.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST(OnTerminal, KeysGiveCodesOnlyEscIs27) {
    PtyProgram program(probe, {"keys", "return"});
    ASSERT_TRUE(program.waitFor("ready"));
    termios during = program.modesNow();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    // Key mode must leave ISIG on, or Ctrl-C and Ctrl-Z would arrive as plain bytes, and OPOST on,
    // or the "\r\n" that keyLines expects would not appear.
    EXPECT_NE(during.c_lflag & ISIG, 0u);
    EXPECT_NE(during.c_oflag & OPOST, 0u);

    // Each case is typed with '#' after it, so that a key that gives nothing shows too.
    struct Case {
        std::string typed;
        std::vector<int> codes;
    };
    // A special key arrives as two codes, 0xE0 and then a second one, each fetched by its own
    // getch and so numbered separately. The last sequence is unknown and must be swallowed whole:
    // only its '#' may show.
    const std::vector<Case> cases = {
        {"a", {'a'}},
        {"\r", {13}},
        {"\x1b[A", {0xE0, 0x48}},
        {"\x1b[B", {0xE0, 0x50}},
        {"\x1b[D", {0xE0, 0x4B}},
        {"\x1bOC", {0xE0, 0x4D}},
        {"\x1b[1;5H", {0xE0, 0x47}},
        {"\x1b[5~", {0xE0, 0x49}},
        {"\x1b[3~", {0xE0, 0x53}},
        {"\x1bOP", {0xE0, 0x3B}},
        {"\x1b[21~", {0xE0, 0x44}},
        {"\x1b[24~", {0xE0, 0x86}},
        {"\x1b[99~", {}},
    };
    // The probe's count runs on through all cases: "a#" takes keys 1 and 2, "\r#" takes 3 and 4,
    // and the first escape sequence with its '#' takes 5 to 7.
    int next = 1;
    for (const Case& c : cases) {
        std::vector<int> codes = c.codes;
        codes.push_back('#');
        program.type(c.typed + "#");
        std::string expected = keyLines(next, codes);
        EXPECT_TRUE(program.waitFor(expected)) << "typed " << c.typed.size() << " bytes, want "
                                               << expected << "\nhave " << program.output();
        next += static_cast<int>(codes.size());
    }
    // A lone ESC is typed last and without '#', since a following byte could be taken as part of a
    // sequence. It is key 36 here, and it also ends the probe's key loop.
    program.type("\x1b");
    EXPECT_TRUE(program.waitFor(keyLines(next, {27})));
    EXPECT_EQ(program.wait(), 0);
    // Keys are not echoed.
    EXPECT_EQ(program.output().find("a#"), std::string::npos);
    expectModesRestored(program);
}

TEST(OnTerminal, LineReadEchoesAndEdits) {
    PtyProgram program(probe, {"keys", "return"});
    ASSERT_TRUE(program.waitFor("ready"));
    program.type("l");
    ASSERT_TRUE(program.waitFor("line?"));
    // The probe prints "line?" before it starts the line read, so that text alone does not prove
    // the modes have changed. Typing must wait for the mode itself.
    ASSERT_TRUE(program.waitForLineMode(true));
    termios during = program.modesNow();
    EXPECT_NE(during.c_lflag & ICANON, 0u);
    EXPECT_NE(during.c_lflag & ECHO, 0u);
    // The erase character is taken from the terminal's own settings, not assumed. It removes the
    // 'x', so "903c4x", erase, "0" is read as "903c40".
    std::string erase(1, static_cast<char>(during.c_cc[VERASE]));
    program.type("903c4x" + erase + "0\r");
    EXPECT_TRUE(program.waitFor("line 1 [903c40]"));
    // The 'x' was echoed before it was erased, so the raw output still holds it.
    EXPECT_NE(program.output().find("903c4x"), std::string::npos) << "not echoed";
    // Typed before key mode is back, the 'z' would be echoed and held for a line end.
    ASSERT_TRUE(program.waitForLineMode(false));
    program.type("z");
    // Numbered 2 because the 'l' was key 1; characters of the line are not counted as keys.
    EXPECT_TRUE(program.waitFor(keyLines(2, {'z'})));
    EXPECT_EQ(program.modesNow().c_lflag & (ICANON | ECHO), 0u);
    program.type("\x1b");
    EXPECT_EQ(program.wait(), 0);
    expectModesRestored(program);
}

struct Ending {
    const char* name;
    const char* probeEnding;
    int signal;        // sent once the probe waits; 0: none
    const char* typed; // typed once the probe waits
    // The exit code, or 128 plus the signal number: SIGTERM is 15, which gives 143.
    int status;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the
// struct as raw bytes.
void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class Endings : public testing::TestWithParam<Ending> {};

TEST_P(Endings, Restores) {
    const Ending& ending = GetParam();
    PtyProgram program(probe, {"keys", ending.probeEnding});
    ASSERT_TRUE(program.waitFor("ready"));
    // ESC ends the key loop, and only then does the probe go on to the ending it was given. For
    // "wait" the signal must come after "waiting", so that it meets the probe in pause() and not
    // in a key read.
    program.type("\x1b");
    if (std::string(ending.probeEnding) == "wait") {
        ASSERT_TRUE(program.waitFor("waiting"));
    }
    if (ending.signal != 0) {
        program.signal(ending.signal);
    }
    // Empty for most rows. The control bytes of the last two are turned into SIGINT and SIGQUIT by
    // the terminal, which works because ISIG is still on.
    program.type(ending.typed);
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), ending.status);
    expectModesRestored(program);
}

INSTANTIATE_TEST_SUITE_P(, Endings,
                         testing::Values(Ending{"ReturnFromMain", "return", 0, "", 0},
                                         Ending{"DosExit", "exit", 0, "", 7},
                                         Ending{"SigTerm", "wait", SIGTERM, "", 128 + SIGTERM},
                                         Ending{"SigHup", "wait", SIGHUP, "", 128 + SIGHUP},
                                         Ending{"SigInt", "wait", SIGINT, "", 128 + SIGINT},
                                         Ending{"CtrlC", "wait", 0, "\x03", 128 + SIGINT},
                                         Ending{"CtrlBackslash", "wait", 0, "\x1c", 128 + SIGQUIT}),
                         [](const testing::TestParamInfo<Ending>& way) {
                             // Becomes part of the test's name, so each row needs a unique name
                             // made of letters and digits.
                             return std::string(way.param.name);
                         });

TEST(OnTerminal, SignalInLineReadRestores) {
    PtyProgram program(probe, {"keys", "return"});
    ASSERT_TRUE(program.waitFor("ready"));
    program.type("l");
    ASSERT_TRUE(program.waitFor("line?"));
    ASSERT_TRUE(program.waitForLineMode(true));
    // Without a line end the read stays blocked, so the signal arrives in the middle of it.
    program.type("half a li");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 128 + SIGTERM);
    expectModesRestored(program);
}

TEST(OnTerminal, StopGivesTheTerminalBack) {
    PtyProgram program(probe, {"keys", "return"});
    ASSERT_TRUE(program.waitFor("ready"));
    program.type("\x1a"); // Ctrl-Z
    // The terminal turns the byte into a stop signal. The restored modes must be seen before
    // SIGCONT is sent, since continuing switches back to key mode.
    EXPECT_TRUE(program.waitForLineMode(true));
    program.signal(SIGCONT);
    program.type("k");
    // Still key 1: the Ctrl-Z was consumed by the terminal and never reached getch.
    EXPECT_TRUE(program.waitFor(keyLines(1, {'k'})));
    EXPECT_EQ(program.modesNow().c_lflag & (ICANON | ECHO), 0u);
    program.type("\x1b");
    EXPECT_EQ(program.wait(), 0);
    expectModesRestored(program);
}

TEST(OnTerminal, BrokenPipeEndsCleanly) {
    PtyProgram program(probe, {"brokenpipe"});
    ASSERT_TRUE(program.waitFor("ready"));
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 128 + SIGPIPE);
    // The probe writes this to standard error just after the failing flush, so its absence shows
    // that the write itself ended the process.
    EXPECT_EQ(program.output().find("still running"), std::string::npos);
    expectModesRestored(program);
}

// The check of the modes itself: a process killed outright cannot restore them.
TEST(OnTerminal, KillLeavesKeyModeSeen) {
    PtyProgram program(probe, {"keys", "return"});
    ASSERT_TRUE(program.waitFor("ready"));
    program.signal(SIGKILL);
    EXPECT_EQ(program.wait(), 128 + SIGKILL);
    // ICANON still being off proves that modesNow() reports what a dead process left, so
    // expectModesRestored is able to fail.
    EXPECT_EQ(program.modesNow().c_lflag & ICANON, 0u);
}

TEST(NoTerminal, NoKeyWaitsLinesFromInput) {
    std::string longLine(100000, 'x');
    // A buffer of 8 holds 7 characters and the terminator. "exactly8" is therefore cut to
    // "exactly", and the rest of an overlong line is dropped, not returned as the next line. The
    // "\r" before a line end is removed, and "last" counts although no line end follows it.
    std::string input = "short\nexactly8\n\n" + longLine + "\nwin\r\nlast";
    auto result = runProgram(probe, {"pipe", "8"}, {}, input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> expected = {"kbhit 0",          "getch -1",      "line [short] 5",
                                         "line [exactly] 7", "line [] 0",     "line [xxxxxxx] 7",
                                         "line [win] 3",     "line [last] 4", "end []"};
    EXPECT_EQ(lines(result.out), expected);
    EXPECT_EQ(result.err, "");
}

TEST(NoTerminal, TinyBuffersAndEmptyInput) {
    // With size 1 only the terminator fits, so each line is consumed and comes back empty. With
    // size 0 the read reports no line at all.
    auto one = runProgram(probe, {"pipe", "1"}, {}, "abc\nd\n");
    EXPECT_EQ(lines(one.out), (std::vector<std::string>{"kbhit 0", "getch -1", "line [] 0",
                                                        "line [] 0", "end []"}));
    auto none = runProgram(probe, {"pipe", "0"}, {}, "abc\n");
    EXPECT_EQ(lines(none.out), (std::vector<std::string>{"kbhit 0", "getch -1", "end []"}));
    // The probe's buffer comes uninitialised from malloc, so "end []" shows that a read at the end
    // of input stores an empty string.
    auto empty = runProgram(probe, {"pipe", "64"}, {}, "");
    EXPECT_EQ(lines(empty.out), (std::vector<std::string>{"kbhit 0", "getch -1", "end []"}));
}

TEST(ProcessEnd, DosExitFlushesAndReturns) {
    auto result = runProgram(probe, {"buffered"});
    // An exit status keeps only the low 8 bits, so -1 arrives as 255. The text has no line end and
    // would stay in the stdio buffer unless DosExit flushed it.
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.out, "buffered text");
}

TEST(Services, OnlyMpu401ReachesTheDriver) {
    TempDir dir;
    std::string trace = dir.file("trace");
    auto result = runProgram(probe, {"open"}, {{"MPU401", "clock=virtual trace=" + trace}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The name must match exactly: other case, an extra character, an empty name and a path are
    // all refused. "handle 0 action 0" shows that the refused calls left both variables at zero.
    std::vector<std::string> expected = {"COM1 2",
                                         "mpu401 2",
                                         "MPU4010 2",
                                         " 2",
                                         "\\DEV\\MPU401 2",
                                         "null handle 87",
                                         "null action 87",
                                         "null name 87",
                                         "handle 0 action 0",
                                         "MPU401 0 action 1",
                                         "close 0"};
    EXPECT_EQ(lines(result.out), expected);
    std::vector<std::string> traced = lines(readFile(trace));
    // Two lines in all, one open and one close: none of the refused calls got as far as the
    // driver.
    ASSERT_EQ(traced.size(), 2u) << readFile(trace);
    EXPECT_EQ(traced[0].rfind("open MPU401 ", 0), 0u);
    EXPECT_EQ(traced[1], "close -> 0");
}

// A run that ends with 0 ends with 1 when the device did not deliver what it
// was sent (here a log that cannot be written), after the driver's line; any
// other status stays as the program gave it.
TEST(ProcessEnd, UndeliveredRunEndsWith1) {
    TempDir dir;
    struct Case {
        std::string log;
        const char* ending;
        int status;
    };
    // /dev/full accepts being opened but fails every write for lack of space. With "success" that
    // turns 0 into 1, while the 7 from "exit" is kept.
    const std::vector<Case> cases = {
        {dir.file("out.log"), "success", 0},
        {"/dev/full", "success", 1},
        {"/dev/full", "exit", 7},
    };
    for (const Case& c : cases) {
        auto result = runProgram(probe, {"note", c.ending},
                                 {{"MPU401", "clock=virtual in=none out=log:" + c.log}});
        EXPECT_EQ(result.exitCode, c.status) << c.log << " " << c.ending;
        bool undelivered = c.log == "/dev/full";
        // Compares two truth values, so the run with a writable log must also not begin its error
        // output with the driver's line.
        EXPECT_EQ(result.err.rfind("MPU401: ", 0) == 0, undelivered) << result.err;
    }
}

// Every way out finishes the device left open: the note left sounding is silenced.
TEST(ProcessEnd, EveryWayOutSilences) {
    struct Way {
        const char* ending;
        int signal;
        int status;
    };
    for (Way way : {Way{"return", 0, 0}, Way{"exit", 0, 7}, Way{"wait", SIGTERM, 128 + SIGTERM},
                    Way{"wait", SIGHUP, 128 + SIGHUP}, Way{"wait", SIGINT, 128 + SIGINT}}) {
        TempDir dir;
        std::string log = dir.file("out.log");
        PtyProgram program(probe, {"note", way.ending},
                           {{"MPU401", "clock=virtual out=log:" + log}});
        // The 0 is the result of open, command and write together, so the note has been accepted
        // before the ending is tried.
        ASSERT_TRUE(program.waitFor("sounding 0")) << program.output();
        if (way.signal != 0) {
            ASSERT_TRUE(program.waitFor("waiting"));
            program.signal(way.signal);
        }
        EXPECT_EQ(program.wait(std::chrono::seconds(60)), way.status) << way.ending;
        // Read only after the process has ended, because the silencing happens on the way out.
        std::string played = readFile(log);
        EXPECT_NE(played.find("90 3c 40"), std::string::npos) << played;
        // The note-off for the same key, 3c. The probe itself sends only the note-on, so these
        // bytes can come only from the clean-up at the end.
        EXPECT_NE(played.find("80 3c"), std::string::npos) << way.ending << way.signal << played;
        expectModesRestored(program);
    }
}

} // namespace
