// The Debian package that `make package` builds (the tests build their own,
// once, before these run): unpacked into a scratch root with dpkg -x it holds
// every program and page, declares the libraries the programs need, plays from
// there, and lintian finds nothing to warn about.
#include "installedTree.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The one package that the build step left.
std::string packageFile() {
    std::string found;
    for (const auto& entry : fs::directory_iterator(MPU_PACKAGE_DIR)) {
        if (entry.path().extension() == ".deb") {
            EXPECT_EQ(found, "") << "more than one package in " << MPU_PACKAGE_DIR;
            found = entry.path().string();
        }
    }
    return found;
}

class Package : public testing::Test {
  protected:
    void SetUp() override {
        dpkg_ = packaging::findTool("dpkg");
        dpkgDeb_ = packaging::findTool("dpkg-deb");
        if (dpkg_.empty() || dpkgDeb_.empty()) {
            GTEST_SKIP() << "dpkg is not installed";
        }
        deb_ = packageFile();
        ASSERT_NE(deb_, "") << "no package in " << MPU_PACKAGE_DIR;
    }

    std::string dpkg_;
    std::string dpkgDeb_;
    std::string deb_;
};

TEST_F(Package, HoldsProgramsPagesAndDepends) {
    TempDir root;
    RunResult unpack = runProgram(dpkg_, {"-x", deb_, root.path().string()});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    packaging::expectProgramsAndPages(root.path() / "usr");
    EXPECT_TRUE(fs::exists(root.path() / "usr/share/doc/mpu401-tools/copyright"));
    for (const std::string& file : packaging::filesUnder(root.path())) {
        EXPECT_EQ(file.rfind("usr/", 0), 0u) << file << " lies outside /usr";
    }

    RunResult depends = runProgram(dpkgDeb_, {"--field", deb_, "Depends"});
    ASSERT_EQ(depends.exitCode, 0) << depends.err;
    for (const char* library : {"libjack", "libasound2", "libstdc++6"}) {
        EXPECT_NE(depends.out.find(library), std::string::npos)
            << "Depends does not name " << library << ": " << depends.out;
    }
}

TEST_F(Package, TorvanePlaysFromScratchRoot) {
    TempDir root;
    RunResult unpack = runProgram(dpkg_, {"-x", deb_, root.path().string()});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    packaging::expectTorvanePlaysLikeTheBuild(root.path() / "usr");
}

TEST_F(Package, LintianFindsNothing) {
    std::string lintian = packaging::findTool("lintian");
    if (lintian.empty()) {
        GTEST_SKIP() << "lintian is not installed";
    }
    RunResult check = runProgram(lintian, {"--fail-on", "error,warning", deb_}, {}, "",
                                 std::chrono::seconds(300));
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    for (const std::string& line : lines(check.out)) {
        EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
    }
}

} // namespace
