// How often the programs wake and how much processor they take while they have
// little or nothing to do, side by side in one run, beside JACK's own example
// clients on the same private server (dummy backend, 48 kHz):
//
//   TORVANE playing a sparse track (one message a second) to out=none and to JACK,
//   VARNISTO idle on JACK (in=jack out=jack),
//   KESTOL recording from JACK with nothing played,
//   jack_midiseq playing one note a second into jack_midi_dump.
//
// Each process runs for a warm-up, then is measured over a window: wakeups are
// the voluntary and involuntary context switches of every one of its threads
// (/proc/PID/task/*/status), processor time the time its threads ran
// (/proc/PID/task/*/schedstat), both per second of wall time.
//
// Usage: wakeups_bench [seconds] (the window; default 8).
#include "benchPrograms.h"
#include "jackTestClient.h"
#include "launch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto warmUp = 1500ms;

std::string binDir;

struct Sample {
    long long switches = 0; // voluntary + involuntary, every thread
    long long runNs = 0;    // time on a processor, every thread
    double wall = 0;        // seconds, CLOCK_MONOTONIC
};

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

long long fieldOf(const std::string& status, const std::string& name) {
    std::size_t at = status.find(name + ":");
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + name.size() + 1);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Sample sample(pid_t pid) {
    Sample s;
    s.wall = monotonicSeconds();
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return s;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string task = tasks + "/" + entry->d_name;
        std::string status = fileText(task + "/status");
        s.switches += fieldOf(status, "voluntary_ctxt_switches") +
                      fieldOf(status, "nonvoluntary_ctxt_switches");
        s.runNs += std::atoll(fileText(task + "/schedstat").c_str());
    }
    closedir(dir);
    return s;
}

struct Figures {
    double wakeups = 0; // a second
    double share = 0;   // of a core
};

Figures between(const Sample& a, const Sample& b) {
    double wall = b.wall - a.wall;
    if (wall <= 0) {
        return {};
    }
    return {double(b.switches - a.switches) / wall, double(b.runNs - a.runNs) / 1e9 / wall};
}

struct Row {
    std::string name;
    double played = 0; // messages a second that it plays
    Figures figures;
    bool measured = false;
};

// Measures the processes together over the window, after the warm-up.
std::vector<Figures> measure(const std::vector<pid_t>& pids, std::chrono::seconds window) {
    std::this_thread::sleep_for(warmUp);
    std::vector<Sample> first;
    for (pid_t pid : pids) {
        first.push_back(sample(pid));
    }
    std::this_thread::sleep_for(window);
    std::vector<Figures> figures;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        figures.push_back(between(first[i], sample(pids[i])));
    }
    return figures;
}

// A track of one message a second (200 ticks of 5 ms at tempo 100), long enough
// for any window: note-ons and note-offs by turns.
std::string sparseTrack(int seconds) {
    std::string track = "00903c40";
    for (int i = 1; i < seconds; ++i) {
        track += i % 2 == 1 ? "c8803c40" : "c8903c40";
    }
    return track + "00fc";
}

void print(const Row& row) {
    if (!row.measured) {
        std::printf("  %-44s (not measured)\n", row.name.c_str());
        return;
    }
    double beyond = row.figures.wakeups - row.played;
    std::printf("  %-44s %8.1f %8.1f %8.1f %9.3f %%\n", row.name.c_str(), row.figures.wakeups,
                row.played, std::fabs(beyond) < 0.05 ? 0.0 : beyond, row.figures.share * 100);
}

} // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::chrono::seconds window(argc > 1 ? std::atoi(argv[1]) : 8);
    binDir = MPU_BIN_DIR;
    int seconds = static_cast<int>(window.count()) + 30;
    std::string trackName = "wakeups_bench_track_" + std::to_string(getpid()) + ".trk";
    std::ofstream("/tmp/" + trackName) << sparseTrack(seconds);
    std::string take = "wakeups_bench_take_" + std::to_string(getpid());

    std::vector<Row> rows;
    for (auto [name, played] : {std::pair{"TORVANE sparse track, out=none", 1.0},
                                {"TORVANE sparse track, out=jack", 1.0},
                                {"VARNISTO idle, in=jack out=jack", 0.0},
                                {"KESTOL recording, in=jack, nothing played", 0.0},
                                {"jack_midiseq, one note a second", 2.0},
                                {"jack_midi_dump, taking jack_midiseq's notes", 0.0}}) {
        Row row;
        row.name = name;
        row.played = played;
        rows.push_back(row);
    }

    // Without a server at all first: nothing of JACK takes part.
    unsetenv("JACK_DEFAULT_SERVER");
    {
        pid_t player =
            bench_support::startQuiet({binDir + "/torvane", trackName}, "out=none in=none", "/tmp");
        rows[0].figures = measure({player}, window)[0];
        rows[0].measured = true;
        testing_support::stopChild(player);
    }

    std::optional<jack_support::JackServer> server;
    server.emplace(128);
    if (server->running()) {
        jack_support::MidiClient watcher("watcher");
        auto one = [&](std::size_t row, const std::vector<std::string>& args,
                       const std::string& settings, const std::string& port) {
            pid_t pid = bench_support::startQuiet(args, settings, "/tmp");
            watcher.waitForPort(port, 20s);
            rows[row].figures = measure({pid}, window)[0];
            rows[row].measured = true;
            testing_support::stopChild(pid);
        };
        one(1, {binDir + "/torvane", trackName}, "out=jack in=none", "mpu401:midi_out");
        one(2, {binDir + "/varnisto"}, "out=jack in=jack", "mpu401:midi_in");
        one(3, {binDir + "/kestol", take}, "out=none in=jack", "mpu401:midi_in");
        std::string seq = testing_support::findTool("jack_midiseq");
        std::string dump = testing_support::findTool("jack_midi_dump");
        if (!seq.empty() && !dump.empty()) {
            pid_t monitor = bench_support::startQuiet({dump}, "");
            watcher.waitForPort("midi-monitor:input", 20s);
            // A loop of one second: a note at its start, its note-off half way.
            pid_t sequencer =
                bench_support::startQuiet({seq, "seq", "48000", "0", "60", "24000"}, "");
            watcher.waitForPort("seq:out", 20s);
            watcher.connect("seq:out", "midi-monitor:input");
            std::vector<Figures> both = measure({sequencer, monitor}, window);
            rows[4].figures = both[0];
            rows[5].figures = both[1];
            rows[4].measured = rows[5].measured = true;
            testing_support::stopChild(sequencer);
            testing_support::stopChild(monitor);
        }
    } else {
        std::printf("wakeups_bench: no JACK server could be started: only out=none measured\n");
    }
    server.reset();
    std::remove(("/tmp/" + trackName).c_str());
    std::remove(("/tmp/" + take).c_str());

    std::printf("Wakeups and processor share over %lld s after %.1f s of warm-up "
                "(JACK: dummy backend, 48 kHz, 128 frames a period)\n",
                static_cast<long long>(window.count()), warmUp.count() / 1000.0);
    std::printf("  %-44s %8s %8s %8s %11s\n", "", "wakeups", "played", "beyond", "processor");
    std::printf("  %-44s %8s %8s %8s %11s\n", "", "a second", "a second", "", "of a core");
    for (const Row& row : rows) {
        print(row);
    }
    return 0;
}
