// `cmake --install` with a prefix and DESTDIR, as `make install PREFIX=...
// DESTDIR=...` runs it: every program and page lands under DESTDIR/PREFIX and
// nothing elsewhere, and the installed player plays as the build's does.
#include "installedTree.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace testing_support;

TEST(Install, DestdirHoldsProgramsAndPages) {
    TempDir destdir;
    const std::string prefix = "/opt/mpu";
    RunResult install =
        runProgram(MPU_CMAKE_COMMAND, {"--install", MPU_BUILD_DIR, "--prefix", prefix},
                   {{"DESTDIR", destdir.path().string()}});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

    fs::path root = destdir.path() / prefix.substr(1);
    packaging::expectProgramsAndPages(root);
    for (const std::string& file : packaging::filesUnder(destdir.path())) {
        EXPECT_EQ(file.rfind("opt/mpu/", 0), 0u) << file << " lies outside the prefix";
    }
    packaging::expectTorvanePlaysLikeTheBuild(root);
}
