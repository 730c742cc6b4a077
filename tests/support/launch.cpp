// Every argument, environment entry and file is made ready before the fork, so
// that the child does no more than move descriptors and run the program.
#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

// Starts child processes and reaps them. launch turns a Launch into plain arrays and open
// descriptors, forks, and lets the child wire its streams or terminal, change folder and exec; the
// parent keeps only the pid. runToEnd and stopChild each wait for such a pid, which also clears
// its process table entry, so a pid should go to one of them once.
extern char** environ;

namespace testing_support {

namespace {

// Merging through a map leaves one entry per name, with extra winning over the inherited value.
// The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            all[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : extra) {
        all[key] = value;
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : all) {
        out.push_back(key + "=" + value);
    }
    return out;
}

// The result points into the strings' own buffers, so the vector must outlive it unchanged. execve
// finds the end of the list by the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// The descriptor the child's stream `target` gets: -1 to keep its own. Files
// opened here are noted in `opened`, to be closed once the child has them.
int descriptorFor(const ChildStream& stream, int target, std::vector<int>& opened) {
    int fd = -1;
    switch (stream.kind) {
    case ChildStream::Kind::inherit:
        return -1;
    case ChildStream::Kind::descriptor:
        return stream.fd;
    case ChildStream::Kind::null:
        // O_CLOEXEC keeps this descriptor out of the program; the copy that dup2 makes in the
        // child does not inherit the flag.
        fd = open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        break;
    case ChildStream::Kind::file:
        fd = open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
    }
    if (fd >= 0) {
        opened.push_back(fd);
    }
    return fd;
}

} // namespace

std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        // An empty folder, as in "/usr/bin::/bin", is skipped rather than taken as the current
        // one.
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

pid_t launch(const Launch& what) {
    if (what.argv.empty()) {
        return -1;
    }
    std::vector<std::string> argStrings = what.argv;
    std::vector<std::string> envStrings = environmentWith(what.env);
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);
    std::vector<int> opened;
    int streams[3] = {-1, -1, -1};
    if (what.terminal < 0) {
        streams[0] = descriptorFor(what.in, 0, opened);
        streams[1] = descriptorFor(what.out, 1, opened);
        streams[2] = descriptorFor(what.err, 2, opened);
    }
    // A stream of -1 means either inherit or a failed open; only the kind tells them apart. After
    // a failed open nothing is forked and pid stays -1.
    bool ready = (what.in.kind == ChildStream::Kind::inherit || streams[0] >= 0) &&
                 (what.out.kind == ChildStream::Kind::inherit || streams[1] >= 0) &&
                 (what.err.kind == ChildStream::Kind::inherit || streams[2] >= 0);
    pid_t pid = -1;
    if (what.terminal >= 0 || ready) {
        pid = fork();
    }
    if (pid == 0) {
        if (what.terminal >= 0) {
            if (login_tty(what.terminal) != 0) {
                _exit(125);
            }
        } else {
            for (int target = 0; target < 3; ++target) {
                // dup2 of a descriptor onto itself changes nothing, so close-on-exec would stay
                // set and the stream would vanish at the exec.
                if (streams[target] == target) {
                    fcntl(target, F_SETFD, 0); // kept across the exec
                } else if (streams[target] >= 0 && dup2(streams[target], target) < 0) {
                    _exit(125);
                }
            }
        }
        if (what.ownProcessGroup) {
            setpgid(0, 0);
        }
        // A relative argv[0] is resolved from this folder, but relative stream files were already
        // opened from the caller's.
        if (!what.workDir.empty() && chdir(what.workDir.c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    for (int fd : opened) {
        close(fd);
    }
    return pid;
}

Finished runToEnd(const Launch& what) {
    auto start = std::chrono::steady_clock::now();
    Finished finished;
    pid_t pid = launch(what);
    if (pid < 0) {
        return finished;
    }
    int status = 0;
    rusage usage{};
    // wait4 reports this child's usage rather than a maximum over all children waited for.
    wait4(pid, &status, 0, &usage);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished.peakKib = usage.ru_maxrss;
    finished.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return finished;
}

void stopChild(pid_t pid, bool terminate) {
    // To kill and waitpid, 0 and negative values mean groups or many processes, not one child.
    if (pid <= 0) {
        return;
    }
    if (terminate) {
        kill(pid, SIGTERM);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace testing_support
