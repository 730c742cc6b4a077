// Starting a program as a child process, for the tests and the benchmarks: its
// arguments, additions to its environment, its folder, where each of its three
// standard streams goes, or a terminal that it takes as its own.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

/// Where one of the child's standard streams goes.
struct ChildStream {
    enum class Kind { inherit, null, file, descriptor };
    Kind kind = Kind::inherit;
    std::string path; // Kind::file: created or emptied, for writing
    int fd = -1;      // Kind::descriptor: one of the caller's, left open in the caller

    static ChildStream inherit() { return {}; }
    static ChildStream null() { return {Kind::null, {}, -1}; }
    static ChildStream file(std::string path) { return {Kind::file, std::move(path), -1}; }
    static ChildStream descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
};

struct Launch {
    std::vector<std::string> argv;          // argv[0] is the program's path
    std::map<std::string, std::string> env; // added to, or replacing in, this process's own
    std::string workDir;                    // empty: this process's own
    ChildStream in, out, err;
    bool ownProcessGroup = false; // so that a signal to -pid reaches all it starts
    int terminal = -1;            // a pseudo-terminal's slave side: taken as the controlling
                                  // terminal and as all three streams (the streams are then unused)
};

/// The path of a program on PATH, or "" when there is none.
std::string findTool(const std::string& name);

/// Starts the child; its process id, or -1 when it could not be started. A
/// child that cannot enter its folder ends with 126, one whose program cannot
/// be run with 127.
pid_t launch(const Launch& what);

/// How a child that ran to its end went.
struct Finished {
    int status = -1;  // its exit status; -1 when a signal ended it or it could not start
    long peakKib = 0; // its largest resident size, in KiB
    double seconds = 0;
};

/// Starts the child and waits for its end, measuring it.
Finished runToEnd(const Launch& what);

/// Ends a child that launch started: SIGTERM, unless `terminate` is false (it
/// ends by itself), then waits for it. Does nothing for a pid of -1.
void stopChild(pid_t pid, bool terminate = true);

} // namespace testing_support
