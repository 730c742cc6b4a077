// The Debian packages that `make package` builds (the tests build their own,
// once, before these run): the tools, the shared library and the development
// files. Unpacked together into a scratch root with dpkg -x they hold every
// program, page and file of the library, each file in one package alone; each
// declares what it needs, the player plays from there, and lintian finds
// nothing to warn about.
#include "installedTree.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::vector<std::string> packageNames = {"mpu401-tools", "libmpu401-1", "libmpu401-dev"};

// The packages that the build step left, by name.
std::map<std::string, std::string> packageFiles() {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(MPU_PACKAGE_DIR)) {
        std::string file = entry.path().filename().string();
        if (entry.path().extension() == ".deb") {
            std::string name = file.substr(0, file.find('_'));
            EXPECT_EQ(found.count(name), 0u)
                << "more than one " << name << " in " << MPU_PACKAGE_DIR;
            found[name] = entry.path().string();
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
        debs_ = packageFiles();
        for (const std::string& name : packageNames) {
            ASSERT_EQ(debs_.count(name), 1u) << "no package " << name << " in " << MPU_PACKAGE_DIR;
        }
        ASSERT_EQ(debs_.size(), packageNames.size());
    }

    void unpack(const std::string& name, const fs::path& root) {
        RunResult unpacked = runProgram(dpkg_, {"-x", debs_[name], root.string()});
        ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    }

    std::string field(const std::string& name, const std::string& which) {
        RunResult shown = runProgram(dpkgDeb_, {"--field", debs_[name], which});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return shown.out;
    }

    std::string dpkg_;
    std::string dpkgDeb_;
    std::map<std::string, std::string> debs_;
};

TEST_F(Package, HoldsProgramsPagesAndDepends) {
    TempDir root;
    std::vector<std::string> all;
    for (const std::string& name : packageNames) {
        TempDir alone;
        unpack(name, alone.path());
        unpack(name, root.path());
        EXPECT_TRUE(fs::exists(alone.path() / "usr/share/doc" / name / "copyright")) << name;
        std::vector<std::string> files = packaging::filesUnder(alone.path());
        all.insert(all.end(), files.begin(), files.end());
    }
    // No file in two packages: dpkg would refuse to install them side by side.
    std::sort(all.begin(), all.end());
    for (auto twice = std::adjacent_find(all.begin(), all.end()); twice != all.end();
         twice = std::adjacent_find(twice + 1, all.end())) {
        ADD_FAILURE() << *twice << " is in two packages";
    }
    packaging::expectProgramsAndPages(root.path() / "usr");
    packaging::expectLibrary(root.path() / "usr", "/usr");
    for (const std::string& file : packaging::filesUnder(root.path())) {
        EXPECT_EQ(file.rfind("usr/", 0), 0u) << file << " lies outside /usr";
    }

    for (const char* name : {"mpu401-tools", "libmpu401-1"}) {
        std::string depends = field(name, "Depends");
        for (const char* library : {"libjack", "libasound2", "libstdc++6"}) {
            EXPECT_NE(depends.find(library), std::string::npos)
                << name << "'s Depends does not name " << library << ": " << depends;
        }
    }
    std::string development = field("libmpu401-dev", "Depends");
    EXPECT_NE(development.find("libmpu401-1 (= " + field("libmpu401-1", "Version").substr(0, 3)),
              std::string::npos)
        << development;
    // Programs linked with the shared library depend on its package through its shlibs.
    RunResult shlibs = runProgram(dpkgDeb_, {"--info", debs_["libmpu401-1"], "shlibs"});
    EXPECT_EQ(shlibs.out.rfind("libmpu401 1 libmpu401-1 (>= ", 0), 0u) << shlibs.out << shlibs.err;
}

TEST_F(Package, TorvanePlaysFromScratchRoot) {
    TempDir root;
    unpack("mpu401-tools", root.path());
    packaging::expectTorvanePlaysLikeTheBuild(root.path() / "usr");
}

TEST_F(Package, LintianFindsNothing) {
    std::string lintian = packaging::findTool("lintian");
    if (lintian.empty()) {
        GTEST_SKIP() << "lintian is not installed";
    }
    std::vector<std::string> args = {"--fail-on", "error,warning"};
    for (const std::string& name : packageNames) {
        args.push_back(debs_[name]);
    }
    RunResult check = runProgram(lintian, args, {}, "", std::chrono::seconds(300));
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    for (const std::string& line : lines(check.out)) {
        EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
    }
}

} // namespace
