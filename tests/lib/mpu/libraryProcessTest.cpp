// libmpu401.so in another program's process, seen from outside: a C program on
// the installed form of the header and the shared library (the probe), run on
// pipes and on a pseudo-terminal. The records have the same layout in C as in
// C++; loading the library changes nothing in the process; an open adds one
// thread and catches the ending signals left at their default action, and
// every way out but _exit finishes the device; the terminal is never touched
// and nothing is printed.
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
    said.resize(5);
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
}

// At load nothing of the process is changed; the open adds the one thread that
// ends the process after a signal, catches the ending signals at their default
// action (not the broken pipe, not Ctrl-Z) and leaves the signal mask as it
// was. Nothing is printed.
TEST(ForeignProcess, LoadAndOpen) {
    std::vector<std::string> said = probeReturning();
    EXPECT_EQ(said[2], "load: threads 1, blocked -, not default -");
    EXPECT_EQ(said[3], "open: threads 2, blocked -, not default INT TERM HUP QUIT");
    EXPECT_EQ(said[4], "sounding");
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
