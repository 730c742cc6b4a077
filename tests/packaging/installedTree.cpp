// Checks of an installed tree shared by the install and package tests.
#include "installedTree.h"

#include "programOutput.h"
#include "programTexts.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace testing_support;

namespace packaging {

// Each name here must have an executable under bin and a page NAME.1 in the source's man folder,
// so a new program needs both before it joins the list.
const std::vector<std::string> programs = {"torvane", "kestol",  "varnisto",
                                           "quilber", "fensira", "trackconv"};

// A directory is walked in no fixed order, hence the sort. Every entry of the man folder counts as
// a page, so a stray file there would be looked for in the installed tree as well.
std::vector<std::string> sourcePages() {
    std::vector<std::string> pages;
    for (const auto& entry : fs::directory_iterator(fs::path(MPU_SOURCE_DIR) / "man")) {
        pages.push_back(entry.path().filename().string());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The helpers with ASSERT_ checks return void because those macros leave by a plain return. That
// ends only the helper: the calling test goes on with its next check.
void expectProgramsAndPages(const fs::path& prefix) {
    for (const std::string& program : programs) {
        fs::path binary = prefix / "bin" / program;
        EXPECT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is missing or not executable";
    }
    std::string gzip = findTool("gzip");
    ASSERT_FALSE(gzip.empty()) << "gzip is missing";
    for (const std::string& page : sourcePages()) {
        // The section is what follows the last dot: "mpu401.4" gives "4", so the page is expected
        // at share/man/man4/mpu401.4.gz.
        std::string section = page.substr(page.rfind('.') + 1);
        fs::path installed = prefix / "share/man" / ("man" + section) / (page + ".gz");
        // The unpacked text is compared, not the .gz bytes, which can differ with the compression
        // level or a stored time.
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
    // The examples, in the packages' doc folders, as the source has them.
    for (const auto& entry : fs::directory_iterator(fs::path(MPU_SOURCE_DIR) / "examples")) {
        // C sources belong to the development package's folder, and everything else, such as
        // tune.trk, to the tools' folder.
        bool program = entry.path().extension() == ".c";
        fs::path installed = prefix / "share/doc" / (program ? "libmpu401-dev" : "mpu401-tools") /
                             "examples" / entry.path().filename();
        ASSERT_TRUE(fs::exists(installed)) << installed << " is missing";
        EXPECT_EQ(readFile(installed.string()), readFile(entry.path().string()))
            << installed << " is not the example of the source";
    }
}

// Takes the names from the header's text: "mpu", a capital, further letters, then an opening
// parenthesis at once. A name with a digit would not match, and one written that way twice, even
// in a comment, is listed twice.
std::vector<std::string> libraryCalls() {
    std::string header = readFile(std::string(MPU_SOURCE_DIR) + "/lib/mpu/mpu.h");
    std::regex call(R"(\b(mpu[A-Z][A-Za-z]*)\()");
    std::vector<std::string> calls;
    for (std::sregex_iterator at(header.begin(), header.end(), call), end; at != end; ++at) {
        calls.push_back((*at)[1]);
    }
    return calls;
}

// `prefix` is where the files lie now, `installedPrefix` the path they are configured for. With
// DESTDIR the two differ, and only the .pc check uses the second.
void expectLibrary(const fs::path& prefix, const std::string& installedPrefix) {
    for (const char* header : {"lib/mpu/mpu.h", "base/mpu401/codes.h"}) {
        fs::path installed = prefix / "include/mpu401" / fs::path(header).filename();
        EXPECT_EQ(readFile(installed.string()),
                  readFile(std::string(MPU_SOURCE_DIR) + "/" + header))
            << installed << " is not the header of the source";
    }
    std::vector<std::string> calls = libraryCalls();
    // Eleven calls of the first release and the six in laterCalls. A new call changes this number
    // and needs its version node in that map.
    EXPECT_EQ(calls.size(), 17u);
    std::vector<std::string> sortedCalls = calls;
    std::sort(sortedCalls.begin(), sortedCalls.end());

    // The development link names the library by its SONAME, which names the file.
    fs::path lib = prefix / MPU_INSTALL_LIBDIR;
    ASSERT_TRUE(fs::is_symlink(lib / "libmpu401.so")) << lib / "libmpu401.so";
    // The link's own text is compared, so it must be the bare file name; an absolute path would
    // not match.
    EXPECT_EQ(fs::read_symlink(lib / "libmpu401.so"), "libmpu401.so.1");
    ASSERT_TRUE(fs::is_regular_file(lib / "libmpu401.so.1")) << lib / "libmpu401.so.1";
    RunResult dynamic = runProgram(findTool("objdump"), {"-p", (lib / "libmpu401.so.1").string()});
    // The blanks are objdump's column layout and must match exactly. The line end keeps a name
    // such as libmpu401.so.10 from passing.
    EXPECT_NE(dynamic.out.find("SONAME               libmpu401.so.1\n"), std::string::npos)
        << dynamic.out << dynamic.err;
    // The shared library exports the calls, each in the version node of the
    // release that brought it (the eleven of the first, MPU401_1); the archive
    // defines no other global symbol either.
    RunResult exported =
        runProgram(findTool("nm"), {"-D", "--defined-only", (lib / "libmpu401.so.1").string()});
    const std::map<std::string, std::string> laterCalls = {
        {"mpuLibraryVersion", "MPU401_1.1"}, {"mpuReadTimeout", "MPU401_1.1"},
        {"mpuPollDescriptor", "MPU401_1.1"}, {"mpuConfigure", "MPU401_1.1"},
        {"mpuOpenFailure", "MPU401_1.1"},    {"mpuSetMessageHandler", "MPU401_1.1"}};
    std::vector<std::string> functions;
    for (const std::string& line : lines(exported.out)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Type T is a global function. The version nodes, which nm lists as absolute symbols, are
        // passed over here.
        if (fields >> address >> type >> name && type == "T") {
            std::string call = name.substr(0, name.find('@'));
            functions.push_back(call);
            auto later = laterCalls.find(call);
            // "mpuOpen@@MPU401_1" is cut to "mpuOpen" and rebuilt with the expected node. The
            // double @ marks the default version, the one new programs link to, so a single @
            // fails.
            EXPECT_EQ(name, call + "@@" + (later != laterCalls.end() ? later->second : "MPU401_1"));
        }
    }
    std::sort(functions.begin(), functions.end());
    EXPECT_EQ(functions, sortedCalls) << exported.out;
    RunResult archived =
        runProgram(findTool("nm"), {"-g", "--defined-only", (lib / "libmpu401.a").string()});
    std::vector<std::string> globals;
    for (const std::string& line : lines(archived.out)) {
        std::vector<std::string> fields = words(line);
        // For an archive nm also prints member names and empty lines; only symbol lines have three
        // fields. Symbols of every type are kept here.
        if (fields.size() == 3) {
            globals.push_back(fields[2]);
        }
    }
    std::sort(globals.begin(), globals.end());
    EXPECT_EQ(globals, sortedCalls) << archived.out << archived.err;

    EXPECT_TRUE(fs::exists(lib / "cmake/mpu401/mpu401Config.cmake"));
    EXPECT_TRUE(fs::exists(lib / "cmake/mpu401/mpu401ConfigVersion.cmake"));
    for (const char* name : {"mpu401.pc", "mpu401-static.pc"}) {
        std::string pc = readFile((lib / "pkgconfig" / name).string());
        // rfind from position 0 tests only the start of the text, so the first line must be
        // exactly the prefix, without DESTDIR.
        EXPECT_EQ(pc.rfind("prefix=" + installedPrefix + "\n", 0), 0u) << name << ": " << pc;
    }

    std::string man = findTool("man");
    // A missing man ends the function quietly, which is why the page lookups come last.
    if (man.empty()) {
        return;
    }
    for (const std::string& page : calls) {
        // -M confines the search to the installed tree, so a page elsewhere on the system cannot
        // stand in; -w prints the path of the page found.
        RunResult found = runProgram(man, {"-M", (prefix / "share/man").string(), "-w", "3", page});
        ASSERT_EQ(found.exitCode, 0) << page << ": " << found.err;
        RunResult text = runProgram(findTool("gzip"), {"-dc", lines(found.out).at(0)});
        EXPECT_NE(text.out.find(".Nm " + page), std::string::npos) << page << " in " << found.out;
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
    // The function returns a string, so ASSERT_ cannot be used; after a failure it still goes on
    // to read the log.
    EXPECT_EQ(run.exitCode, 0) << torvane << ": " << run.out << run.err;
    EXPECT_NE(run.out.find(texts::torvane::playing), std::string::npos) << run.out;
    return readFile(dir.file("out.log"));
}

} // namespace

void expectTorvanePlaysLikeTheBuild(const fs::path& prefix) {
    std::string built = playTune(programPath("torvane"));
    std::string installed = playTune((prefix / "bin/torvane").string());
    // Two empty logs would compare equal, so the build's log must first show that something was
    // played.
    EXPECT_GT(lines(built).size(), 100u) << "the build's torvane played next to nothing";
    EXPECT_EQ(installed, built);
}

// Paths come back relative to the root, such as "opt/mpu/bin/torvane", and sorted. Directories are
// left out, so an empty one does not show.
std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.push_back(entry.path().lexically_relative(root).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace packaging
