// Every manual page in man/ renders without a single warning, both through
// mandoc's checker and through man with groff's warnings on (skipped where
// mandoc or man is missing); every setting that the driver's page lists is one
// that the driver knows, and trackconv's page names the options its --help does.
#include "installedTree.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

class ManPage : public testing::TestWithParam<std::string> {
  protected:
    std::string page() const { return std::string(MPU_SOURCE_DIR) + "/man/" + GetParam(); }
};

TEST_P(ManPage, RendersClean) {
    std::string mandoc = packaging::findTool("mandoc");
    std::string man = packaging::findTool("man");
    if (mandoc.empty() || man.empty()) {
        GTEST_SKIP() << "mandoc or man is not installed (Debian: mandoc, man-db)";
    }
    // Warnings and worse; the style hints include manuals missing on this machine.
    RunResult lint = runProgram(mandoc, {"-T", "lint", "-W", "warning", page()});
    EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");

    RunResult rendered =
        runProgram(man, {"--warnings", "-l", page()},
                   {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
    EXPECT_EQ(rendered.err, "");
    EXPECT_NE(rendered.out.find("NAME"), std::string::npos) << rendered.out;
}

std::string pageName(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        c = c == '.' ? '_' : c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(, ManPage, testing::ValuesIn(packaging::sourcePages()), pageName);

// The names of the SETTINGS list: items such as ".It Cm out Ns = Ns Ar where",
// two on a line for pairs such as channels and banks.
std::vector<std::string> documentedSettings() {
    std::ifstream page(std::string(MPU_SOURCE_DIR) + "/man/mpu401.4");
    std::regex name(R"(Cm ([a-z-]+) Ns =)");
    std::vector<std::string> names;
    bool inSettings = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".Sh ", 0) == 0) {
            inSettings = line == ".Sh SETTINGS";
        }
        if (!inSettings || line.rfind(".It ", 0) != 0) {
            continue;
        }
        for (std::sregex_iterator at(line.begin(), line.end(), name), end; at != end; ++at) {
            names.push_back((*at)[1]);
        }
    }
    return names;
}

TEST(DriverPage, ListsOnlyKnownSettings) {
    std::vector<std::string> names = documentedSettings();
    // out, in, script, clock, trace, fail, adapter, channels, banks, version,
    // revision, tempo, timebase, thru, metronome, click-channel, click-key,
    // click-velocity, accent-key, accent-velocity, sync, realtime
    EXPECT_EQ(names.size(), 22u);
    for (const std::string& setting : names) {
        // An empty value may be refused, but as a bad value, not an unknown name.
        RunResult run = runProgram(programPath("quilber"), {},
                                   {{"MPU401", "clock=virtual out=none in=none " + setting + "="}});
        EXPECT_EQ(run.err.find("unknown setting"), std::string::npos) << setting << ": " << run.err;
    }
}

} // namespace

namespace {

// The long options named in a text, by a pattern whose first group is the name.
std::set<std::string> optionsIn(const std::string& text, const std::string& pattern) {
    std::set<std::string> names;
    std::regex option(pattern);
    for (std::sregex_iterator at(text.begin(), text.end(), option), end; at != end; ++at) {
        names.insert((*at)[1]);
    }
    return names;
}

} // namespace

TEST(TrackconvPage, NamesEveryOption) {
    RunResult help = runProgram(programPath("trackconv"), {"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    std::set<std::string> helped = optionsIn(help.out, R"((?:^|\s)--([a-z]+))");
    std::string page = readFile(std::string(MPU_SOURCE_DIR) + "/man/trackconv.1");
    std::set<std::string> documented = optionsIn(page, R"(Fl (?:h \| )?\\-([a-z]+))");
    EXPECT_GE(helped.size(), 3u) << help.out;
    EXPECT_EQ(documented, helped);
}
