// Programs of other programmers on the device library, built against a staged
// `make install` (PREFIX=/opt/mpu) the way their programmers build them: the two
// examples in C through pkg-config, the player with the shared library and the
// recorder with the static one, and a C++ program through CMake's package.
// Each runs on the virtual clock with a script; what it prints, what it wrote
// and the card's MIDI OUT log are compared with what the card must do.
#include "installedTree.h"
#include "programOutput.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const fs::path stage = MPU_STAGE_DIR;
const fs::path root = stage / "opt/mpu";
const fs::path libdir = root / MPU_INSTALL_LIBDIR;

std::vector<std::string> sanitizerFlags() {
    return words(MPU_CONSUMER_FLAGS);
}

// What `pkg-config ARGS mpu401` gives for the staged tree.
std::vector<std::string> pkgConfig(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back("mpu401");
    RunResult run = runProgram(packaging::findTool("pkg-config"), all,
                               {{"PKG_CONFIG_PATH", (libdir / "pkgconfig").string()},
                                {"PKG_CONFIG_SYSROOT_DIR", stage.string()}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return words(run.out);
}

// Compiles an example as C into `program`, strictly and without a warning, with
// the compiler and linker flags given.
void compileExample(const std::string& example, const fs::path& program,
                    const std::vector<std::string>& flags) {
    std::vector<std::string> args = {
        "-std=c99",       "-Wall",
        "-Wextra",        "-Wpedantic",
        "-Werror",        "-o",
        program.string(), std::string(MPU_SOURCE_DIR) + "/examples/" + example};
    for (const std::string& flag : sanitizerFlags()) {
        args.push_back(flag);
    }
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult cc = runProgram(MPU_C_COMPILER, args);
    ASSERT_EQ(cc.exitCode, 0) << cc.out << cc.err;
}

// The libraries that a program names to the dynamic loader.
std::vector<std::string> needed(const fs::path& program) {
    RunResult dump = runProgram(packaging::findTool("objdump"), {"-p", program.string()});
    std::vector<std::string> names;
    for (const std::string& line : lines(dump.out)) {
        std::vector<std::string> fields = words(line);
        if (fields.size() == 2 && fields[0] == "NEEDED") {
            names.push_back(fields[1]);
        }
    }
    return names;
}

bool namesLibrary(const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "libmpu401.so.1") != names.end();
}

class Library : public testing::Test {
  protected:
    void SetUp() override {
        if (packaging::findTool("pkg-config").empty()) {
            GTEST_SKIP() << "pkg-config is not installed";
        }
        ASSERT_TRUE(fs::exists(libdir / "pkgconfig/mpu401.pc")) << "no staged install";
    }

    // The driver's settings for a run on the virtual clock, MIDI OUT to the log.
    std::map<std::string, std::string> virtualRun(const std::string& script = "") const {
        std::string settings = "clock=virtual in=none out=log:" + dir_.file("out.log");
        if (!script.empty()) {
            writeFile(dir_.file("script"), script);
            settings += " script=" + dir_.file("script");
        }
        return {{"MPU401", settings}, {"LD_LIBRARY_PATH", libdir.string()}};
    }

    std::string played() const { return readFile(dir_.file("out.log")); }

    TempDir dir_;
};

TEST_F(Library, StagedTreeHasItAll) {
    packaging::expectLibrary(root, "/opt/mpu");
}

// Two tracks at once, each answered from its own file: the first with a note
// of channel 1 and a measure mark, the second under running status on channel
// 2 after a timing overflow; each track ends at its file's end.
TEST_F(Library, TwoTrackPlayerPlaysBoth) {
    fs::path program = dir_.path() / "twoTrackPlayer";
    std::vector<std::string> flags = pkgConfig({"--cflags", "--libs"});
    compileExample("twoTrackPlayer.c", program, flags);
    EXPECT_TRUE(namesLibrary(needed(program))) << "not linked with libmpu401.so.1";

    writeFile(dir_.file("first.trk"), "00903c64"
                                      "00f9"
                                      "78803c40");
    writeFile(dir_.file("second.trk"), "f8"
                                       "3c914064\n784000\n");
    RunResult run = runProgram(program.string(), {"first.trk", "second.trk"}, virtualRun(), "",
                               std::chrono::seconds(60), dir_.path().string());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "track 1: 3 events, track 2: 3 events\n");
    EXPECT_EQ(run.err, "");
    // 5 ms a tick at the state at reset (tempo 100, timebase 120).
    EXPECT_EQ(played(), "0.000 90 3c 64\n"
                        "600.000 80 3c 40\n"
                        "1500.000 91 40 64\n"
                        "2100.000 91 40 00\n");

    RunResult missing = runProgram(program.string(), {"first.trk", "none.trk"}, virtualRun(), "",
                                   std::chrono::seconds(60), dir_.path().string());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "none.trk: No such file or directory\n");
}

// Two measures of three beats with the metronome's accents, linked with the
// static library: the clicks on MIDI OUT (the accent on each first beat, every
// note-off half a beat later, the last at the stop), the notes at MIDI IN
// passed through, and in the take the card's track data byte for byte.
TEST_F(Library, StaticRecorderWithClicks) {
    fs::path program = dir_.path() / "metronomeRecorder";
    std::vector<std::string> flags = pkgConfig({"--static", "--cflags", "--libs"});
    for (std::string& flag : flags) {
        if (flag == "-lmpu401") {
            flag = "-l:libmpu401.a";
        }
    }
    compileExample("metronomeRecorder.c", program, flags);
    EXPECT_FALSE(namesLibrary(needed(program))) << "linked with libmpu401.so.1";

    std::map<std::string, std::string> env = virtualRun("100 midi 90 40 64\n"
                                                        "400 midi 80 40 40\n"
                                                        "2000 midi 90 43 70\n"
                                                        "2300 midi 80 43 40\n");
    env.erase("LD_LIBRARY_PATH");
    RunResult run = runProgram(program.string(), {"take.trk", "2", "3"}, env, "",
                               std::chrono::seconds(60), dir_.path().string());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "recorded 2 measures of 3 beats into take.trk\n");
    EXPECT_EQ(run.err, "");
    // Ticks: the notes at 20, 80, 400 and 460; 0xF8 after 240 ticks with
    // nothing; the measure ends at 360 and 720, where the recording stops.
    EXPECT_EQ(readFile(dir_.file("take.trk")), "14904064"
                                               "3c804040"
                                               "f8"
                                               "28f9"
                                               "28904370"
                                               "3c804340"
                                               "f8"
                                               "14f9"
                                               "00fc");
    EXPECT_EQ(played(), "0.000 99 22 7f\n"
                        "100.000 90 40 64\n"
                        "300.000 89 22 40\n"
                        "400.000 80 40 40\n"
                        "600.000 99 21 64\n"
                        "900.000 89 21 40\n"
                        "1200.000 99 21 64\n"
                        "1500.000 89 21 40\n"
                        "1800.000 99 22 7f\n"
                        "2000.000 90 43 70\n"
                        "2100.000 89 22 40\n"
                        "2300.000 80 43 40\n"
                        "2400.000 99 21 64\n"
                        "2700.000 89 21 40\n"
                        "3000.000 99 21 64\n"
                        "3300.000 89 21 40\n"
                        "3600.000 99 22 7f\n"
                        "3600.000 89 22 40\n");

    RunResult usage = runProgram(program.string(), {"take.trk", "0"}, env);
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(lines(usage.err).size(), 2u) << usage.err;
}

// A C++ program through find_package(mpu401) and its imported target.
TEST_F(Library, CMakePackageGivesTheTarget) {
    std::string cmake = packaging::findTool("cmake");
    if (cmake.empty()) {
        GTEST_SKIP() << "cmake is not installed";
    }
    fs::path build = dir_.path() / "build";
    RunResult configure =
        runProgram(cmake,
                   {"-S", std::string(MPU_SOURCE_DIR) + "/tests/packaging/consumer", "-B",
                    build.string(), "-DCMAKE_PREFIX_PATH=" + root.string(),
                    "-DCMAKE_CXX_FLAGS=" + std::string(MPU_CONSUMER_FLAGS)},
                   {}, "", std::chrono::seconds(300));
    ASSERT_EQ(configure.exitCode, 0) << configure.out << configure.err;
    RunResult compile =
        runProgram(cmake, {"--build", build.string()}, {}, "", std::chrono::seconds(300));
    ASSERT_EQ(compile.exitCode, 0) << compile.out << compile.err;

    // The imported target carries the library's path: no LD_LIBRARY_PATH needed.
    std::map<std::string, std::string> env = virtualRun();
    env.erase("LD_LIBRARY_PATH");
    env["MPU401"] += " adapter=Stage version=16 tempo=120";
    RunResult run = runProgram((build / "consumer").string(), {}, env);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "Stage: version 1.6, tempo 120\n");
    EXPECT_EQ(run.err, "");
}

} // namespace
