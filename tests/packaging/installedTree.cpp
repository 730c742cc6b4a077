// Checks of an installed tree shared by the install and package tests.
#include "installedTree.h"

#include "runProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace testing_support;

namespace packaging {

const std::vector<std::string> programs = {"torvane", "kestol",  "varnisto",
                                           "quilber", "fensira", "trackconv"};

std::vector<std::string> sourcePages() {
    std::vector<std::string> pages;
    for (const auto& entry : fs::directory_iterator(fs::path(MPU_SOURCE_DIR) / "man")) {
        pages.push_back(entry.path().filename().string());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

void expectProgramsAndPages(const fs::path& prefix) {
    for (const std::string& program : programs) {
        fs::path binary = prefix / "bin" / program;
        EXPECT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is missing or not executable";
    }
    std::string gzip = findTool("gzip");
    ASSERT_FALSE(gzip.empty()) << "gzip is missing";
    for (const std::string& page : sourcePages()) {
        std::string section = page.substr(page.rfind('.') + 1);
        fs::path installed = prefix / "share/man" / ("man" + section) / (page + ".gz");
        RunResult unpacked = runProgram(gzip, {"-dc", installed.string()});
        ASSERT_EQ(unpacked.exitCode, 0) << installed << ": " << unpacked.err;
        EXPECT_EQ(unpacked.out, readFile(std::string(MPU_SOURCE_DIR) + "/man/" + page))
            << installed << " is not the page of the source";
    }
    // Every program has its page, in section 1.
    std::vector<std::string> pages = sourcePages();
    for (const std::string& program : programs) {
        EXPECT_NE(std::find(pages.begin(), pages.end(), program + ".1"), pages.end())
            << program << " has no manual page";
    }
    EXPECT_NE(std::find(pages.begin(), pages.end(), "mpu401.4"), pages.end())
        << "the driver has no manual page";
    // The examples, in the package's doc folder, as the source has them.
    fs::path examples = prefix / "share/doc/mpu401-tools/examples";
    for (const auto& entry : fs::directory_iterator(fs::path(MPU_SOURCE_DIR) / "examples")) {
        fs::path installed = examples / entry.path().filename();
        ASSERT_TRUE(fs::exists(installed)) << installed << " is missing";
        EXPECT_EQ(readFile(installed.string()), readFile(entry.path().string()))
            << installed << " is not the example of the source";
    }
}

namespace {

// The MIDI OUT log of one torvane playing the example tune on the virtual clock.
std::string playTune(const std::string& torvane) {
    TempDir dir;
    fs::copy_file(fs::path(MPU_SOURCE_DIR) / "examples/tune.trk", dir.path() / "tune.trk");
    RunResult run = runProgram(torvane, {"tune.trk"},
                               {{"MPU401", "clock=virtual out=log:" + dir.file("out.log")}}, "",
                               std::chrono::seconds(120), dir.path().string());
    EXPECT_EQ(run.exitCode, 0) << torvane << ": " << run.out << run.err;
    EXPECT_NE(run.out.find("Hit ESC to stop playing."), std::string::npos) << run.out;
    return readFile(dir.file("out.log"));
}

} // namespace

void expectTorvanePlaysLikeTheBuild(const fs::path& prefix) {
    std::string built = playTune(programPath("torvane"));
    std::string installed = playTune((prefix / "bin/torvane").string());
    EXPECT_GT(lines(built).size(), 100u) << "the build's torvane played next to nothing";
    EXPECT_EQ(installed, built);
}

std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.push_back(fs::relative(entry.path(), root).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace packaging
