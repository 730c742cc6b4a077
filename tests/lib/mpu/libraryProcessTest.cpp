// libmpu401.so in another program's process, seen from outside: a C program on
// the installed form of the header and the shared library (the probe), run on
// pipes and on a pseudo-terminal. The records have the same layout in C as in
// C++; loading the library changes nothing in the process; an open adds one
// thread and catches the ending signals left at their default action, and
// every way out but _exit finishes the device; the close, and an open that
// fails at any step, leave the process as it was; the terminal is never
// touched and nothing is printed.
#include "launch.h"
#include "mpu.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

using testing_support::lines;
using testing_support::PtyProgram;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::TempDir;

const std::string probe = LIBRARY_PROBE;

std::map<std::string, std::string> playingTo(const std::string& log) {
    return {{"MPU401", "clock=virtual out=log:" + log + " in=none"}};
}

// The lines of the probe run on pipes to its return from main; nothing on
// standard error.
std::vector<std::string> probeReturning() {
    TempDir dir;
    auto run = runProgram(probe, {"return"}, playingTo(dir.file("out.log")));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> said = lines(run.out);
    said.resize(6);
    return said;
}

TEST(LibraryInC, SameLayoutAndCodes) {
    std::vector<std::string> said = probeReturning();
    EXPECT_EQ(said[0], "layout " + std::to_string(sizeof(MpuHandle)) + " " +
                           std::to_string(offsetof(MpuHandle, hFile)) + " " +
                           std::to_string(offsetof(MpuHandle, info)) + " " +
                           std::to_string(offsetof(MpuHandle, lastResult)) + " " +
                           std::to_string(sizeof(MpuDeviceInfo)) + " " +
                           std::to_string(offsetof(MpuDeviceInfo, channels)) + " " +
                           std::to_string(offsetof(MpuDeviceInfo, banks)));
    EXPECT_EQ(said[1], "codes ff01 ff07 3f fc");
    // The header's version, and the same from the library that runs.
    std::string version = std::to_string(MPU401_VERSION_MAJOR) + "." +
                          std::to_string(MPU401_VERSION_MINOR) + "." +
                          std::to_string(MPU401_VERSION_PATCH);
    EXPECT_EQ(said[2], "version " + version + " " + version);
}

// At load nothing of the process is changed; the open adds the one thread that
// ends the process after a signal, catches the ending signals at their default
// action (not the broken pipe, not Ctrl-Z) and leaves the signal mask as it
// was. Nothing is printed.
TEST(ForeignProcess, LoadAndOpen) {
    std::vector<std::string> said = probeReturning();
    EXPECT_EQ(said[3], "load: threads 1, blocked -, not default -");
    EXPECT_EQ(said[4], "open: threads 2, blocked -, not default INT TERM HUP QUIT");
    EXPECT_EQ(said[5], "sounding");
}

constexpr const char* untouched = "threads 1, blocked -, not default -";
constexpr const char* catching = "threads 2, blocked -, not default INT TERM HUP QUIT";

// The close gives the process back as it was before the open (the thread gone,
// the handlers back at their default action), and a second open catches
// again. An open that fails, at whatever step, leaves nothing behind; a close
// that fails leaves the device open and caught, and the process end still
// silences its note.
TEST(ForeignProcess, CloseUndoesOpen) {
    struct Case {
        const char* ending;
        const char* fail;
        std::vector<std::string> after; // the lines after "sounding", or after "load"
        int status;
    };
    const std::string failed = std::string("failed: ") + untouched;
    for (const Case& c : {
             Case{"close",
                  "",
                  {"closed: " + std::string(untouched), "again: " + std::string(catching),
                   "closed: " + std::string(untouched)},
                  0},
             Case{"close",
                  "close:ff07",
                  {"closed: " + std::string(catching), "failed: " + std::string(catching)},
                  1},
             Case{"return", "open:ff07", {failed}, 1},
             Case{"return", "mode:ff07", {failed}, 1},
             Case{"return", "info:ff07", {failed}, 1},
             Case{"return", "3f:ff07", {failed}, 1},
         }) {
        SCOPED_TRACE(std::string(c.ending) + " " + c.fail);
        TempDir dir;
        std::map<std::string, std::string> env = playingTo(dir.file("out.log"));
        if (*c.fail != '\0') {
            env["MPU401"] += std::string(" fail=") + c.fail;
        }
        auto run = runProgram(probe, {c.ending}, env);
        EXPECT_EQ(run.exitCode, c.status) << run.out << run.err;
        std::vector<std::string> said = lines(run.out);
        ASSERT_GE(said.size(), 4u + c.after.size()) << run.out;
        std::vector<std::string> tail(said.end() - static_cast<std::ptrdiff_t>(c.after.size()),
                                      said.end());
        EXPECT_EQ(tail, c.after) << run.out;
        std::string played = readFile(dir.file("out.log"));
        bool sounded = played.find("90 3c 40") != std::string::npos;
        EXPECT_EQ(played.find("80 3c") != std::string::npos, sounded) << played;
    }
}

// What valgrind sees of a program that opens and closes the device twice:
// nothing lost, nothing left running (skipped where valgrind is missing, and in
// a build with AddressSanitizer, which valgrind cannot run).
TEST(ForeignProcess, ValgrindClean) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "built with AddressSanitizer, which valgrind cannot run";
#endif
    std::string valgrind = testing_support::findTool("valgrind");
    if (valgrind.empty()) {
        GTEST_SKIP() << "valgrind is not installed (Debian: valgrind)";
    }
    TempDir dir;
    auto run =
        runProgram(valgrind, {"--leak-check=full", "--error-exitcode=1", "-q", probe, "close"},
                   playingTo(dir.file("out.log")), "", std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

// Every way out of the program but _exit (and SIGKILL) finishes the device it
// left open: the note left sounding is silenced. A signal that the program
// handles itself stays its own. The terminal stays as it was throughout.
TEST(ForeignProcess, EveryWayOutSilences) {
    struct Way {
        const char* ending;
        int signal;
        const char* typed;
        int status;
    };
    for (Way way : {Way{"return", 0, "", 0}, Way{"exit", 0, "", 3},
                    Way{"wait", SIGTERM, "", 128 + SIGTERM}, Way{"wait", SIGHUP, "", 128 + SIGHUP},
                    Way{"wait", 0, "\x03", 128 + SIGINT}, Way{"own", SIGTERM, "", 4}}) {
        SCOPED_TRACE(std::string(way.ending) + " " + std::to_string(way.signal) + " " +
                     std::to_string(way.status));
        TempDir dir;
        std::string log = dir.file("out.log");
        PtyProgram program(probe, {way.ending}, playingTo(log));
        ASSERT_TRUE(program.waitFor("sounding")) << program.output();
        if (way.status != 0 && way.status != 3) {
            ASSERT_TRUE(program.waitFor("waiting")) << program.output();
            EXPECT_EQ(program.modesNow().c_lflag, program.modesBefore().c_lflag);
            if (way.signal != 0) {
                program.signal(way.signal);
            }
            program.type(way.typed);
        }
        EXPECT_EQ(program.wait(std::chrono::seconds(60)), way.status) << program.output();
        if (std::string(way.ending) == "own") {
            EXPECT_NE(program.output().find("own handler 15"), std::string::npos)
                << program.output();
        }
        std::string played = readFile(log);
        EXPECT_NE(played.find("90 3c 40"), std::string::npos) << played;
        EXPECT_NE(played.find("80 3c"), std::string::npos) << played;
        termios after = program.modesNow();
        EXPECT_EQ(after.c_lflag, program.modesBefore().c_lflag);
        EXPECT_EQ(after.c_iflag, program.modesBefore().c_iflag);
        EXPECT_EQ(after.c_oflag, program.modesBefore().c_oflag);
    }
}

} // namespace
