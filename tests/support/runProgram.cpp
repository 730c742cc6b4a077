// Runs a program with pipes on its three standard streams and collects what it
// writes while feeding its input, so that neither side can block the other.
#include "runProgram.h"

#include "launch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

std::string programPath(const std::string& name) {
    return std::string(MPU_BIN_DIR) + "/" + name;
}

// Feeding and draining share one poll loop, since a program that blocks on a full output pipe
// stops reading its input. The result is filled in only after both outputs have ended, or the
// limit has passed, and the child has been waited for.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     std::chrono::seconds limit, const std::string& workDir) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the new program: with its own copy of
    // in[1] it would never see its standard input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    Launch what;
    what.argv = {program};
    what.argv.insert(what.argv.end(), args.begin(), args.end());
    what.env = env;
    what.workDir = workDir;
    what.in = ChildStream::descriptor(in[0]);
    what.out = ChildStream::descriptor(out[1]);
    what.err = ChildStream::descriptor(err[1]);
    // A group of its own lets the kill at the deadline reach the program's children too, and not
    // the test.
    what.ownProcessGroup = true;
    pid_t pid = launch(what);
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // The parent must drop its copies of the child's ends: while it held out[1] or err[1], the
    // reads below would never meet end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // POLLOUT promises room for some bytes, not for all that remain, so a blocking write of a long
    // input could stall the loop.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t written = 0;
    // With nothing to send, closing at once gives the program end of file; -1 marks the pipe as
    // closed from here on.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        // The input pipe stands last in fds, so a count of 2 leaves it out once closed. The wait
        // is capped: with 120000 ms left, poll still returns after 1000.
        int n = poll(fds, in[1] >= 0 ? 3 : 2, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) {
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? outOpen : errOpen;
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0, which ends
            // that stream.
            if (open && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    open = false;
                }
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t put = write(in[1], input.data() + written, input.size() - written);
            if (put > 0) {
                written += static_cast<size_t>(put);
            }
            // Any other error abandons the rest of the input by counting it as written, so the
            // pipe is closed below while output is still collected.
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                written = input.size();
            }
            if (written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0) {
        close(in[1]);
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by the kill above shows signal 9 here and keeps exitCode at -1.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mpu401-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// "a\n\nb\n" gives "a", "" and "b": a final line end adds no empty line, and an empty text gives
// none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

TracedRun runWithDriver(const std::string& program, const std::string& settings) {
    TempDir dir;
    const std::string tracePath = dir.file("trace");
    TracedRun run;
    run.result = runProgram(programPath(program), {},
                            {{"MPU401", "clock=virtual out=none in=none trace=" + tracePath +
                                            (settings.empty() ? "" : " " + settings)}});
    // The trace is read before dir goes out of scope and takes the file with it.
    run.trace = lines(readFile(tracePath));
    return run;
}

} // namespace testing_support
