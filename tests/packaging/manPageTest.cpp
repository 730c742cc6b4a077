// Every manual page in man/ renders without a single warning, both through
// mandoc's checker and through man with groff's warnings on, and renders every
// word of its source (skipped where mandoc or man is missing); every setting
// that the driver's page lists is one that the driver knows, trackconv's page
// names the options its --help does, and the version page the header's version.
#include "installedTree.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

class ManPage : public testing::TestWithParam<std::string> {
  protected:
    std::string page() const { return std::string(MPU_SOURCE_DIR) + "/man/" + GetParam(); }
};

TEST_P(ManPage, Clean) {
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

// A word of a page's source, and the line it is on.
struct SourceWord {
    std::string word;
    int line;
};

// The macros that mdoc calls when their names stand among a macro line's
// arguments: each is taken for a macro, not printed as a word.
const std::set<std::string> callableMacros = {
    "Ac",  "Ad", "An", "Ao", "Ap", "Aq", "Ar", "At", "Bc", "Bo", "Bq",  "Brc", "Bro",
    "Brq", "Bx", "Cd", "Cm", "Dc", "Do", "Dq", "Dv", "Dx", "Ec", "Em",  "En",  "Eo",
    "Er",  "Es", "Ev", "Fa", "Fc", "Fl", "Fn", "Fo", "Fr", "Ft", "Fx",  "Ic",  "In",
    "Li",  "Lk", "Ms", "Mt", "Nm", "No", "Ns", "Nx", "Oc", "Oo", "Op",  "Ot",  "Ox",
    "Pa",  "Pc", "Pf", "Po", "Pq", "Qc", "Ql", "Qo", "Qq", "Sc", "So",  "Sq",  "St",
    "Sx",  "Sy", "Ta", "Tn", "Ux", "Va", "Vt", "Xc", "Xo", "Xr", "Bsx",
};
// Of them, those whose arguments are set apart (a font, a quote of literal
// text): after them No deliberately returns to plain text.
const std::set<std::string> styledMacros = {"Ad", "Ar", "Cm", "Dv", "Em", "Er", "Ev", "Fa",
                                            "Fl", "Fn", "Ft", "Ic", "Li", "Ms", "Mt", "Nm",
                                            "Pa", "Ql", "Sy", "Tn", "Va", "Vt", "Xr", "Lk"};
// Macro lines that print none of their arguments as words.
const std::set<std::string> silentLines = {"Dd", "Dt", "Os", "Bl", "Bd", "Ed",
                                           "El", "Pp", "Sm", "Bk", "Ek"};

// A macro line's arguments, with whether each was quoted.
std::vector<std::pair<std::string, bool>> macroArguments(const std::string& line) {
    std::vector<std::pair<std::string, bool>> arguments;
    std::size_t at = 1;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
        } else if (line[at] == '"') {
            std::string quoted;
            for (++at; at < line.size() && !(line[at] == '"' && line[at + 1] != '"'); ++at) {
                quoted += line[at];
                at += line[at] == '"' ? 1 : 0;
            }
            arguments.emplace_back(quoted, true);
            ++at;
        } else {
            std::size_t end = line.find(' ', at);
            end = end == std::string::npos ? line.size() : end;
            arguments.emplace_back(line.substr(at, end - at), false);
            at = end;
        }
    }
    return arguments;
}

// The text that a macro line's arguments print, with the macros among them
// left out. A word that mdoc would take for a macro counts as a word (so that
// the rendering must show it), unless it is plainly meant as the macro: No
// anywhere but right after plain text (after what a styled macro set apart or
// after another macro it returns to plain text), Do and So with their closing
// Dc and Sc on the same line.
std::string macroLineText(const std::vector<std::pair<std::string, bool>>& arguments) {
    std::string text;
    bool styled = styledMacros.count(arguments.at(0).first) > 0;
    bool afterPlainText = false;
    bool glue = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto& [argument, quoted] = arguments[i];
        bool macro = !quoted && callableMacros.count(argument) > 0;
        if (macro && argument == "No" && afterPlainText) {
            macro = false;
        } else if (macro && (argument == "In" || argument == "At" || argument == "An")) {
            macro = false;
        } else if (macro && (argument == "Do" || argument == "So")) {
            std::string closer = argument == "Do" ? "Dc" : "Sc";
            macro = std::any_of(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                arguments.end(), [&](const auto& a) { return a.first == closer; });
        }
        if (macro) {
            // Ns joins what stands on either side of it, macros between apart.
            if (argument == "Ns") {
                glue = true;
            } else if (!glue) {
                text += " ";
            }
            styled = styledMacros.count(argument) > 0;
            afterPlainText = false;
            continue;
        }
        text += glue ? argument : " " + argument;
        glue = false;
        afterPlainText = !styled;
    }
    return text;
}

// The words of a page's source: each run of letters and digits that its text
// lines and its macros' arguments print, after the escapes.
std::vector<SourceWord> sourceWords(const std::string& page) {
    std::ifstream in(page);
    // A font change and the zero-width \& print nothing; every other escape
    // prints a character that ends a word (or a special one).
    std::regex silent(R"(\\(&|f\(..|f\[[^\]]*\]|f.))");
    std::regex escape(R"(\\(\(..|\[[^\]]*\]|\*\(..|\*\[[^\]]*\]|\*.|.))");
    std::regex word("[A-Za-z0-9]+");
    std::vector<SourceWord> words;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.rfind(".\\\"", 0) == 0) {
            continue;
        }
        std::string text = line;
        if (line.rfind('.', 0) == 0) {
            auto arguments = macroArguments(line);
            if (arguments.empty() || silentLines.count(arguments[0].first) > 0) {
                continue;
            }
            text = macroLineText(arguments);
        }
        text = std::regex_replace(std::regex_replace(text, silent, ""), escape, " ");
        for (std::sregex_iterator at(text.begin(), text.end(), word), end; at != end; ++at) {
            words.push_back({at->str(), number});
        }
    }
    return words;
}

// The words of mandoc's rendering for a terminal, its emphasis (a character
// struck over another) taken off; lines wide enough that none is broken.
std::vector<std::string> renderedWords(const std::string& mandoc, const std::string& page) {
    RunResult rendered = runProgram(mandoc, {"-T", "utf8", "-O", "width=250", page});
    EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
    std::string plain;
    for (char c : rendered.out) {
        if (c != '\b') {
            plain += c;
            continue;
        }
        // Drop the character before the backspace, however many bytes it has.
        while (!plain.empty() && (static_cast<unsigned char>(plain.back()) & 0xC0) == 0x80) {
            plain.pop_back();
        }
        if (!plain.empty()) {
            plain.pop_back();
        }
    }
    std::regex word("[A-Za-z0-9]+");
    std::vector<std::string> words;
    for (std::sregex_iterator at(plain.begin(), plain.end(), word), end; at != end; ++at) {
        words.push_back(at->str());
    }
    return words;
}

// Every word of the source shows in the rendering, in its order: a word that
// mdoc took for a macro (No, In, At among a macro's arguments) or that a
// request swallowed is missing there. diff lines the two lists up; the words
// that it finds only in the source are the lost ones.
TEST_P(ManPage, Words) {
    std::string mandoc = packaging::findTool("mandoc");
    std::string diff = packaging::findTool("diff");
    if (mandoc.empty() || diff.empty()) {
        GTEST_SKIP() << "mandoc or diff is not installed (Debian: mandoc, diffutils)";
    }
    std::vector<SourceWord> source = sourceWords(page());
    std::vector<std::string> rendered = renderedWords(mandoc, page());
    ASSERT_GT(source.size(), 20u);
    TempDir dir;
    std::string sourceList;
    for (const SourceWord& w : source) {
        sourceList += w.word + "\n";
    }
    std::string renderedList;
    for (const std::string& w : rendered) {
        renderedList += w + "\n";
    }
    writeFile(dir.file("source"), sourceList);
    writeFile(dir.file("rendered"), renderedList);
    RunResult compared = runProgram(diff, {dir.file("source"), dir.file("rendered")});
    ASSERT_LE(compared.exitCode, 1) << compared.err;
    // Hunk heads: "12d11", "12,13c11", "4a5,6"; the source's side comes first.
    std::regex hunk(R"((\d+)(?:,(\d+))?([acd])\d+(?:,\d+)?)");
    for (const std::string& line : lines(compared.out)) {
        std::smatch head;
        if (!std::regex_match(line, head, hunk) || head[3] == "a") {
            continue;
        }
        int first = std::stoi(head[1]);
        int last = head[2].matched ? std::stoi(head[2]) : first;
        for (int i = first; i <= last; ++i) {
            const SourceWord& lost = source.at(static_cast<std::size_t>(i - 1));
            ADD_FAILURE() << GetParam() << ":" << lost.line << ": \"" << lost.word
                          << "\" is not in the rendering";
        }
    }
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

// The version page states the header's version macros as the header does.
TEST(VersionPage, MatchesHeader) {
    std::string header = readFile(std::string(MPU_SOURCE_DIR) + "/lib/mpu/mpu.h");
    std::string page = readFile(std::string(MPU_SOURCE_DIR) + "/man/mpuLibraryVersion.3");
    std::regex macro(R"(#define (MPU401_VERSION_[A-Z]+ [0-9]+)\n)");
    std::vector<std::string> stated;
    for (std::sregex_iterator at(header.begin(), header.end(), macro), end; at != end; ++at) {
        stated.push_back((*at)[1]);
    }
    ASSERT_EQ(stated.size(), 3u) << header;
    for (const std::string& line : stated) {
        EXPECT_NE(page.find(".Fd #define " + line + "\n"), std::string::npos) << line;
    }
}
