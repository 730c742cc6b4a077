// `make install` with PREFIX and DESTDIR, on the build tree the tests run in:
// every program, page and file of the library lands under DESTDIR/PREFIX and
// nothing elsewhere, and the installed player plays as the build's does.
#include "installedTree.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace testing_support;

TEST(Install, DestdirHoldsProgramsAndPages) {
    std::string make = packaging::findTool("make");
    if (make.empty()) {
        GTEST_SKIP() << "make is not installed";
    }
    TempDir destdir;
    RunResult install = runProgram(
        make,
        {"-C", MPU_SOURCE_DIR, "install", std::string("BUILD=") + MPU_BUILD_DIR, "PREFIX=/opt/mpu",
         "DESTDIR=" + destdir.path().string()},
        // Not the flags of a make that runs these tests.
        {{"MAKEFLAGS", ""}, {"MFLAGS", ""}, {"MAKELEVEL", "0"}}, "", std::chrono::seconds(600));
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

    fs::path root = destdir.path() / "opt/mpu";
    packaging::expectProgramsAndPages(root);
    packaging::expectLibrary(root, "/opt/mpu");
    for (const std::string& file : packaging::filesUnder(destdir.path())) {
        EXPECT_EQ(file.rfind("opt/mpu/", 0), 0u) << file << " lies outside the prefix";
    }
    packaging::expectTorvanePlaysLikeTheBuild(root);
}
