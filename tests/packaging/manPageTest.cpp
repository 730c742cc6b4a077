// Every manual page in man/ renders without a single warning, both through
// mandoc's checker and through man with groff's warnings on. Skipped where
// mandoc or man is missing.
#include "installedTree.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
