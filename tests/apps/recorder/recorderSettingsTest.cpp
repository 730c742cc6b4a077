// KESTOL with the card's settings at reset, end to end on the virtual clock:
// a metronome that clicks while recording, and a take that stays as it would
// be without it; thru switched off by a setting.
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

struct Take {
    RunResult run;
    std::vector<std::string> log; // MIDI OUT
    std::string take;             // the track file
};

Take record(const std::string& settings) {
    TempDir dir;
    writeFile(dir.file("script"), "100 midi 90 3c 40\n700 midi 80 3c 00\n1300 key esc\n");
    Take result;
    result.run = runProgram(programPath("kestol"), {"take"},
                            {{"MPU401", "clock=virtual in=none out=log:" + dir.file("log") +
                                            " script=" + dir.file("script") + " " + settings}},
                            "", std::chrono::seconds(60), dir.path().string());
    result.log = lines(readFile(dir.file("log")));
    result.take = readFile(dir.file("take"));
    return result;
}

TEST(KestolSettings, ClickWhileRecording) {
    struct Case {
        const char* settings;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        // At reset: thru, no click.
        {"", {"100.000 90 3c 40", "700.000 80 3c 00"}},
        {"thru=off", {}},
        // A click each beat of 600 ms, the first of each measure accented; the
        // stop ends the last one.
        {"metronome=accents",
         {"0.000 99 22 7f", "100.000 90 3c 40", "300.000 89 22 40", "600.000 99 21 64",
          "700.000 80 3c 00", "900.000 89 21 40", "1200.000 99 21 64", "1300.000 89 21 40"}},
        {"metronome=on click-channel=1 click-key=77 click-velocity=90 thru=off",
         {"0.000 90 4d 5a", "300.000 80 4d 40", "600.000 90 4d 5a", "900.000 80 4d 40",
          "1200.000 90 4d 5a", "1300.000 80 4d 40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Take take = record(c.settings);
        EXPECT_EQ(take.run.exitCode, 0) << take.run.err;
        EXPECT_EQ(take.log, c.log);
        EXPECT_EQ(take.take, "14903c4078803c0078fc");
    }
}

} // namespace
