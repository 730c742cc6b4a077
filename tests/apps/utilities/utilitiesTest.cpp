// FENSIRA and QUILBER run against the software card on the virtual clock: what
// they print, their exit code, and the calls the driver traced for them.
#include "programTexts.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

struct TracedRun {
    RunResult result;
    std::vector<std::string> trace;
};

// Runs a program with the driver on the virtual clock, no MIDI ports, and the
// trace in a file of its own; `settings` are added to the driver's settings.
TracedRun runWithDriver(const std::string& program, const std::string& settings) {
    TempDir dir;
    const std::string tracePath = dir.file("trace");
    TracedRun run;
    run.result = runProgram(programPath(program), {},
                            {{"MPU401", "clock=virtual out=none in=none trace=" + tracePath +
                                            (settings.empty() ? "" : " " + settings)}});
    run.trace = lines(readFile(tracePath));
    return run;
}

TEST(Fensira, ResetsTheCardTwiceAndSaysSo) {
    const TracedRun run = runWithDriver("fensira", "");
    EXPECT_EQ(run.result.out, fensira::banner + fensira::done);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);
    ASSERT_EQ(run.trace.size(), 6u);
    EXPECT_EQ(run.trace[0], "open MPU401 size=0 attr=0 flags=0001 mode=0042 -> 0");
    EXPECT_EQ(run.trace[1], "ioctl 81 01 p=0000 d=- -> 0");
    EXPECT_EQ(run.trace[2].rfind("ioctl 81 00 p=" + std::string(40, '0') + " d=- -> 0", 0), 0u)
        << run.trace[2];
    EXPECT_EQ(run.trace[3], "ioctl 80 ff p=- d=- -> 0");
    EXPECT_EQ(run.trace[4], "ioctl 80 ff p=- d=- -> 0");
    EXPECT_EQ(run.trace[5], "close -> 0");
}

TEST(Quilber, ShowsWhatTheCardReports) {
    const TracedRun run = runWithDriver("quilber", "");
    EXPECT_EQ(run.result.out, quilber::banner + quilber::defaultInfo);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitCode, 0);
    // Each request goes with its reply byte at 0 and comes back with the answer.
    ASSERT_EQ(run.trace.size(), 8u);
    EXPECT_EQ(run.trace[3], "ioctl 80 ac p=00 d=- -> 0 p=15");
    EXPECT_EQ(run.trace[4], "ioctl 80 ad p=00 d=- -> 0 p=01");
    EXPECT_EQ(run.trace[5], "ioctl 80 af p=00 d=- -> 0 p=64");
    EXPECT_EQ(run.trace[6], "ioctl 80 ff p=- d=- -> 0");
    EXPECT_EQ(run.trace[7], "close -> 0");
}

// How the information record and the three replies are shown.
TEST(Quilber, FormatsEveryValue) {
    struct Case {
        const char* settings;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"version=a3 revision=1f tempo=200",
         quilber::defaultAdapter + "ROM Version: a.3, Revision: 1f\n\nCurrent Tempo: 200\n\n"},
        {"version=00 revision=05 tempo=8",
         quilber::defaultAdapter + "ROM Version: 0.0, Revision:  5\n\nCurrent Tempo: 8\n\n"},
        {"version=ff revision=ff tempo=128",
         quilber::defaultAdapter + "ROM Version: f.f, Revision: ff\n\nCurrent Tempo: 128\n\n"},
        {"adapter=ABCDEFGHI channels=65535 banks=0 tempo=250",
         "Adapter Type: ABCDEFGHI\n65535 Channels in 0 bank(s)\n\n"
         "ROM Version: 1.5, Revision:  1\n\nCurrent Tempo: 250\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const TracedRun run = runWithDriver("quilber", c.settings);
        EXPECT_EQ(run.result.out, quilber::banner + c.shown);
        EXPECT_EQ(run.result.exitCode, 0);
    }
}

TEST(Utilities, BadSettingFailsTheOpen) {
    for (const char* program : {"fensira", "quilber"}) {
        SCOPED_TRACE(program);
        const RunResult result =
            runProgram(programPath(program), {}, {{"MPU401", "clock=virtual out=none bogus=1"}});
        EXPECT_EQ(result.out, bannerOf(program) + notOpen);
        EXPECT_EQ(result.err, "MPU401: unknown setting 'bogus=1'\n");
        EXPECT_EQ(result.exitCode, 1);
    }
}

} // namespace
