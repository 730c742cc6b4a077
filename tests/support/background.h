// Programs that run beside a test while it acts: one of ours on a thread of its
// own, whose result the test takes at the end, and a helper program (a MIDI
// monitor, a sequencer client) whose standard output goes to a file and which
// the test stops with SIGTERM.
#pragma once

#include "launch.h"
#include "runProgram.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

/// One of our programs run on a thread of its own.
class Background {
  public:
    Background(const std::string& program, std::vector<std::string> args,
               std::map<std::string, std::string> env, std::string workDir = "") {
        thread_ = std::thread([this, program, args = std::move(args), env = std::move(env),
                               workDir = std::move(workDir)] {
            result_ =
                runProgram(programPath(program), args, env, "", std::chrono::seconds(90), workDir);
        });
    }
    ~Background() { join(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    /// Waits for the program's end.
    const RunResult& join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return result_;
    }

  private:
    RunResult result_;
    std::thread thread_;
};

/// A helper program with its standard output in a file and its standard error
/// dropped, stopped with SIGTERM.
class Spawned {
  public:
    Spawned(const std::vector<std::string>& args, const std::string& outFile) {
        Launch what;
        what.argv = args;
        what.out = ChildStream::file(outFile);
        what.err = ChildStream::null();
        pid_ = launch(what);
    }
    ~Spawned() { stop(); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

} // namespace testing_support
