// The synthesizer demo: a short track played through TORVANE into FluidSynth
// over a private JACK server leaves a WAV file with sound in it, and the demo
// itself plays the example tune whole under -1 dBFS and draws its piano roll.
// Skipped where jackd, FluidSynth, a SoundFont, JACK support or python3 are
// missing.
#include "runProgram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace testing_support;

TEST(DemoSynth, LeavesASoundingWav) {
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(python) || !std::filesystem::exists(programPath("torvane"))) {
        GTEST_SKIP() << "python3 or the player is missing";
    }
    TempDir dir;
    // Three notes of a chord, one after the other, over about a second and a half.
    writeFile(dir.file("chord.trk"), "00c000"
                                     "00903c64"
                                     "3c904064"
                                     "3c904364"
                                     "78803c00"
                                     "00804000"
                                     "00804300"
                                     "00fc");
    std::string wav = dir.file("chord.wav");
    std::string build = std::filesystem::path(programPath("torvane")).parent_path().parent_path();
    RunResult run =
        runProgram(std::string(MPU_SOURCE_DIR) + "/scripts/demoSynth.sh",
                   {build, dir.file("chord.trk"), wav}, {}, "", std::chrono::seconds(300));
    if (run.exitCode == 2 || run.out.find("JACK is not available") != std::string::npos) {
        GTEST_SKIP() << run.out;
    }
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(wav + ": "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" seconds of audio"), std::string::npos) << run.out;

    const char* script = R"(import sys, wave, array, math
w = wave.open(sys.argv[1])
assert w.getsampwidth() == 2
samples = array.array('h', w.readframes(w.getnframes()))
print('%.1f %d' % (math.sqrt(sum(s * s for s in samples) / max(1, len(samples))),
                   w.getnframes() // w.getframerate()))
)";
    RunResult measure = runProgram(python, {"-c", script, wav});
    ASSERT_EQ(measure.exitCode, 0) << measure.err;
    double rms = 0;
    int seconds = 0;
    ASSERT_EQ(std::sscanf(measure.out.c_str(), "%lf %d", &rms, &seconds), 2) << measure.out;
    EXPECT_GT(rms, 10.0) << "the WAV file is silent";
    EXPECT_GE(seconds, 1);
}

// What `make demo` runs, into a build folder of its own: the whole tune (about
// 30 seconds) rendered to demo.wav, peaking under -1 dBFS, and its piano roll
// in demo.svg. Where the synthesizer cannot be had, the demo falls back to the
// card's log: the roll is still checked, the sound is reported as skipped.
TEST(DemoSynth, MakeDemoPeaksUnderOneDbfs) {
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(python) || !std::filesystem::exists(programPath("torvane"))) {
        GTEST_SKIP() << "python3 or the player is missing";
    }
    TempDir dir;
    std::filesystem::create_directory_symlink(
        std::filesystem::path(programPath("torvane")).parent_path(), dir.path() / "bin");
    RunResult run = runProgram(std::string(MPU_SOURCE_DIR) + "/scripts/demo.sh", {dir.path()}, {},
                               "", std::chrono::seconds(300));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("A piano roll of the tune is in " + dir.file("demo.svg") + "."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(readFile(dir.file("demo.svg")).rfind("<?xml", 0), 0u);
    if (run.out.find("Falling back") != std::string::npos) {
        GTEST_SKIP() << "no synthesizer, so no sound to measure: " << run.out;
    }
    const char* script = R"(import sys, wave, array
w = wave.open(sys.argv[1])
assert w.getsampwidth() == 2
print(max(abs(s) for s in array.array('h', w.readframes(w.getnframes()))))
)";
    RunResult measure = runProgram(python, {"-c", script, dir.file("demo.wav")});
    ASSERT_EQ(measure.exitCode, 0) << measure.err;
    int peak = std::stoi("0" + measure.out);
    // -1 dBFS of a 16-bit sample; well above silence all the same.
    EXPECT_LT(peak, static_cast<int>(32767 * std::pow(10.0, -1.0 / 20)));
    EXPECT_GT(peak, 3000) << "the tune is nearly silent";
}
