// QUILBER run against the software card on the virtual clock: what it prints,
// its exit code, and the calls the driver traced for it.
#include "programTexts.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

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

// A setting that the driver does not know fails the open, and the driver says which.
TEST(Quilber, BadSettingFailsTheOpen) {
    const RunResult result =
        runProgram(programPath("quilber"), {}, {{"MPU401", "clock=virtual out=none bogus=1"}});
    EXPECT_EQ(result.out, quilber::banner + notOpen);
    EXPECT_EQ(result.err, "MPU401: unknown setting 'bogus=1'\n");
    EXPECT_EQ(result.exitCode, 1);
}

} // namespace
