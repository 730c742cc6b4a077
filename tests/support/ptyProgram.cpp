// A program on a pseudo-terminal: the child takes the slave side as its
// controlling terminal; the test holds the master side.
#include "ptyProgram.h"

#include "launch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

PtyProgram::PtyProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& workDir) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("openpty failed");
    }
    // Read before the child exists, so that nothing it changes can be seen here.
    tcgetattr(slave, &before_);
    // The master side stays with the test alone.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    Launch what;
    what.argv = {program};
    what.argv.insert(what.argv.end(), args.begin(), args.end());
    what.env = env;
    what.workDir = workDir;
    what.terminal = slave;
    pid_ = launch(what);
    close(slave);
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
}

PtyProgram::~PtyProgram() {
    if (!ended_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

termios PtyProgram::modesNow() const {
    termios now{};
    tcgetattr(master_, &now);
    return now;
}

void PtyProgram::readAvailable(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    int ready = poll(&fd, 1, timeoutMs);
    if (ready > 0 && (fd.revents & POLLIN) != 0) {
        char buffer[4096];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got > 0) {
            output_.append(buffer, static_cast<std::size_t>(got));
            return;
        }
    }
    if (ready > 0 && timeoutMs > 0) {
        // The other side has hung up (the program ended): nothing will come, so
        // wait out the time rather than asking again at once.
        poll(nullptr, 0, timeoutMs);
    }
}

bool PtyProgram::waitFor(const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        readAvailable(50);
    }
    return true;
}

void PtyProgram::type(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(master_, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno != EINTR) {
            return;
        }
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        }
    }
}

void PtyProgram::signal(int number) {
    kill(pid_, number);
}

int PtyProgram::wait(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended_ = true;
            readAvailable(0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        readAvailable(20);
    }
    return -1;
}

} // namespace testing_support
