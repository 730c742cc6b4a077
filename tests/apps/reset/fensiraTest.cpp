// FENSIRA run against the software card on the virtual clock: what it prints,
// its exit code, and the calls the driver traced for it.
#include "programTexts.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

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

// A setting that the driver does not know fails the open, and the driver says which.
TEST(Fensira, BadSettingFailsTheOpen) {
    const RunResult result =
        runProgram(programPath("fensira"), {}, {{"MPU401", "clock=virtual out=none bogus=1"}});
    EXPECT_EQ(result.out, fensira::banner + notOpen);
    EXPECT_EQ(result.err, "MPU401: unknown setting 'bogus=1'\n");
    EXPECT_EQ(result.exitCode, 1);
}

} // namespace
