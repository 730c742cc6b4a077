// Running the real executables from end-to-end tests: arguments, environment and
// standard input in; standard output, standard error and the exit status out.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    int exitCode = -1; // the exit status, or -1 when a signal ended the program
    int signal = 0;    // the signal that ended it, or 0
    bool timedOut = false;
    std::string out;
    std::string err;
};

/// The path of a program that the build put into its bin folder.
std::string programPath(const std::string& name);

/// Runs program with args; env entries are added to (or replace in) the test's
/// own environment. A program still running after `limit` is killed (a hang
/// guard, far above any normal run). With a workDir the program runs there.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& input = "",
                     std::chrono::seconds limit = std::chrono::seconds(120),
                     const std::string& workDir = "");

/// A run of a program with the driver traced: what the program gave, and the
/// trace's lines.
struct TracedRun {
    RunResult result;
    std::vector<std::string> trace;
};

/// Runs a program without arguments with the driver on the virtual clock, no
/// MIDI ports, and the trace in a file of its own; `settings` are added to the
/// driver's settings.
TracedRun runWithDriver(const std::string& program, const std::string& settings);

/// A fresh folder removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
/// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

} // namespace testing_support
