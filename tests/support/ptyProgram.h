// Running a real program on a pseudo-terminal, as a user at a terminal would:
// type into it, read its screen output, signal it, and look at the terminal's
// modes before and after.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <termios.h>
#include <vector>

namespace testing_support {

class PtyProgram {
  public:
    /// Starts program with args, env entries added to the environment, in workDir
    /// when one is given.
    PtyProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& workDir = "");
    ~PtyProgram();
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    /// The terminal's modes as they were set up before the program started.
    const termios& modesBefore() const { return before_; }
    /// The terminal's modes now.
    termios modesNow() const;

    /// Reads output until it holds `text` (anywhere in all output so far) or the limit passes.
    bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));
    /// Waits until the terminal is in line mode (echo and line editing on), or
    /// with `line` false in key mode; reads output meanwhile. Typing before the
    /// program has switched would be typing ahead, which the terminal does not
    /// echo.
    bool waitForLineMode(bool line, std::chrono::seconds limit = std::chrono::seconds(60));
    /// Types bytes at the terminal.
    void type(const std::string& bytes);
    void signal(int number);
    /// Waits for the end; the exit status, or 128 + the signal; -1 when it did not end in time.
    int wait(std::chrono::seconds limit = std::chrono::seconds(30));
    const std::string& output() const { return output_; }

  private:
    void readAvailable(int timeoutMs);

    int master_ = -1;
    int pid_ = -1;
    bool ended_ = false;
    termios before_{};
    std::string output_;
};

} // namespace testing_support
