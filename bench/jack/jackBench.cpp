// The JACK ports measured on two private servers in one run, jackd (dummy
// backend) and a headless PipeWire through its libjack, both at 48 kHz and
// the same period; each in a process of its own (the libjack a process runs
// on is chosen when it starts), their figures then side by side:
//
// 1. Play timing: TORVANE plays a track of a few thousand messages to an
//    independent monitor client, and beside it, in the same run, a baseline
//    client sends the same schedule through RtMidi's JACK output (a ring
//    drained at the start of the next cycle) to a second monitor. Each
//    message's error is its time at the monitor (the server's time of the
//    frame it arrived at) less its ideal time, both counted from the first
//    message; median, 99th percentile and maximum of the error's size.
// 2. From the first message: five runs of a short track, each program
//    started afresh, RtMidi's client beside it: each run's worst message.
// 3. Echo round trip: VARNISTO /e under jack_midi_latency_test, against a
//    direct loopback client that echoes each event at the frame it came.
// 4. Processor time per second of wall time of TORVANE playing, KESTOL
//    recording and VARNISTO monitoring an echo.
//
// Usage: jack_bench [period] (default 1024 frames, PipeWire's default);
// jack_bench --one jackd|pipewire [period] measures on one server only.
#include "benchPrograms.h"
#include "jackTestClient.h"
#include "launch.h"
#include "timingArrivals.h"

#include <rtmidi/RtMidi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using jack_support::FrameEvent;
using jack_support::JackServer;
using jack_support::MidiClient;

constexpr int tempo = bench_support::timingTempo;
constexpr int messages = 2400;

std::string binDir;
// Messages of jack_midi_latency_test, which sends each after the last one's
// echo: fewer at long periods.
int latencySamples = 2000;

// The sections to measure (play, first, echo, record, startup); none named: all.
std::vector<std::string> sections;

// The figures of a run, in the order measured, for the table of both servers.
std::vector<std::pair<std::string, std::string>> runFigures;

void note(const std::string& key, const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    runFigures.emplace_back(key, text);
}

struct Child {
    pid_t pid = -1;
    timespec started{};
};

double secondsOf(const timespec& t) {
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return secondsOf(now);
}

Child spawn(const std::vector<std::string>& args, const std::string& settings,
            const std::string& outFile = "/dev/null", const std::string& workDir = "") {
    testing_support::Launch what;
    what.argv = args;
    what.env = {{"MPU401", settings}};
    what.workDir = workDir;
    what.in = testing_support::ChildStream::null();
    what.out = testing_support::ChildStream::file(outFile);
    what.err = testing_support::ChildStream::null();
    Child child;
    clock_gettime(CLOCK_MONOTONIC, &child.started);
    child.pid = testing_support::launch(what);
    return child;
}

// Waits for the child; its processor time as a share of its wall time.
double cpuShare(const Child& child) {
    int status = 0;
    rusage usage{};
    wait4(child.pid, &status, 0, &usage);
    double wall = monotonicNow() - secondsOf(child.started);
    double cpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
                 double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    return wall > 0 ? cpu / wall : 0;
}

struct Summary {
    std::size_t count = 0;               // different messages that arrived
    std::size_t repeated = 0;            // arrivals of a message already counted
    double median = 0, p99 = 0, max = 0; // milliseconds
};

// The size of each message's error from its ideal time, from the first message;
// a message that arrives a second time is counted once, at its first arrival,
// and reported as a repeat.
Summary timingErrors(const std::vector<FrameEvent>& arrived,
                     const std::vector<std::int64_t>& ideal) {
    Summary summary;
    std::vector<bench_support::Arrival> known =
        bench_support::timingArrivals(arrived, ideal.size(), &summary.repeated);
    bench_support::Spread spread =
        bench_support::spreadOf(bench_support::errorsFromFirst(known, ideal));
    summary.count = spread.count;
    summary.median = spread.median;
    summary.p99 = spread.p99;
    summary.max = spread.max;
    return summary;
}

void printSummary(const char* name, const Summary& s, std::size_t expected) {
    std::printf("  %-28s %5zu of %zu  median %.3f ms  p99 %.3f ms  max %.3f ms", name, s.count,
                expected, s.median, s.p99, s.max);
    if (s.repeated > 0) {
        std::printf("  (%zu arrived twice)", s.repeated);
    }
    std::printf("\n");
    std::string key = std::string("play error, ") + name;
    note(key + ": arrived", "%.0f", double(s.count));
    note(key + ": median ms", "%.3f", s.median);
    note(key + ": p99 ms", "%.3f", s.p99);
    note(key + ": p99 frames", "%.1f", s.p99 * 48);
    note(key + ": max ms", "%.3f", s.max);
}

// The baseline: RtMidi's JACK output sending the track's messages on the
// system clock from `start` (seconds of CLOCK_MONOTONIC) on.
std::thread sendOnTheClock(RtMidiOut& baseline, const bench_support::TimingTrack& timing,
                           double start) {
    return std::thread([&baseline, &timing, start] {
        for (std::size_t i = 0; i < timing.messages.size(); ++i) {
            double due = start + double(timing.dueMicros[i]) / 1e6;
            timespec at{static_cast<time_t>(due), static_cast<long>((due - std::floor(due)) * 1e9)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            baseline.sendMessage(timing.messages[i].data(), timing.messages[i].size());
        }
    });
}

std::string playSettings(const MidiClient& monitor) {
    return "out=jack:" + monitor.inName() + " in=none tempo=" + std::to_string(tempo);
}

void playTiming(MidiClient& watcher) {
    bench_support::TimingTrack timing = bench_support::timingTrack(messages);
    const std::vector<std::int64_t>& ideal = timing.dueMicros;
    // The player takes a file name that starts with a letter: a name in /tmp.
    std::string trackName = "jack_bench_track_" + std::to_string(getpid()) + ".trk";
    std::string trackPath = "/tmp/" + trackName;
    std::ofstream(trackPath) << timing.text;

    MidiClient oursMonitor("monitor_mpu401");
    MidiClient baseMonitor("monitor_rtmidi");
    RtMidiOut baseline(RtMidi::UNIX_JACK, "baseline");
    baseline.openVirtualPort("out");
    watcher.connect("baseline:out", baseMonitor.inName());

    std::thread sender = sendOnTheClock(baseline, timing, monotonicNow() + 0.5);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(450));
    Child player =
        spawn({binDir + "/torvane", trackName}, playSettings(oursMonitor), "/dev/null", "/tmp");
    double playing = cpuShare(player);
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::remove(trackPath.c_str());

    std::printf("Play timing, %d messages, gaps of 2 to 10 ms:\n", messages);
    Summary ours = timingErrors(oursMonitor.recorded(), ideal);
    Summary base = timingErrors(baseMonitor.recorded(), ideal);
    printSummary("TORVANE through mpu401", ours, ideal.size());
    printSummary("baseline through RtMidi", base, ideal.size());
    // Errors are measured to the microsecond: a p99 below that counts as one.
    note("play error p99: RtMidi's over ours", ours.p99 >= 0.001 ? "%.0f x" : "> %.0f x",
         base.p99 / std::max(ours.p99, 0.001));
    std::printf("TORVANE processor time while playing: %.3f %% of a core\n", playing * 100);
    note("TORVANE processor time, playing", "%.2f %%", playing * 100);
}

// Play from the first message: five runs, each TORVANE started afresh on a
// short track and RtMidi's client opened afresh beside it with the same
// schedule; of each run the worst message's error counted from the first, in
// frames, and how many runs had every message within one frame.
void firstMessages(MidiClient& watcher, double framesPerMs) {
    constexpr int runs = 5;
    // Times are whole microseconds: a message a frame off (20.8 us) may read 21.
    const double withinAFrame = 1 + 1e-3 * framesPerMs;
    bench_support::TimingTrack timing = bench_support::timingTrack(100);
    std::string trackName = "jack_bench_first_" + std::to_string(getpid()) + ".trk";
    std::ofstream("/tmp/" + trackName) << timing.text;
    MidiClient oursMonitor("first_mpu401");
    MidiClient baseMonitor("first_rtmidi");
    std::vector<double> ours, base; // frames
    for (int run = 0; run < runs; ++run) {
        std::size_t oursBefore = oursMonitor.recorded().size();
        std::size_t baseBefore = baseMonitor.recorded().size();
        RtMidiOut baseline(RtMidi::UNIX_JACK, "first_baseline");
        baseline.openVirtualPort("out");
        watcher.connect("first_baseline:out", baseMonitor.inName());
        Child player =
            spawn({binDir + "/torvane", trackName}, playSettings(oursMonitor), "/dev/null", "/tmp");
        std::thread sender = sendOnTheClock(baseline, timing, monotonicNow());
        waitpid(player.pid, nullptr, 0);
        sender.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto worst = [&](MidiClient& monitor, std::size_t before) {
            std::vector<FrameEvent> all = monitor.recorded();
            std::vector<FrameEvent> got(all.begin() + static_cast<std::ptrdiff_t>(before),
                                        all.end());
            bench_support::Spread spread = bench_support::spreadOf(bench_support::errorsFromFirst(
                bench_support::timingArrivals(got, timing.dueMicros.size()), timing.dueMicros));
            return spread.count == timing.dueMicros.size() ? spread.max * framesPerMs : -1.0;
        };
        ours.push_back(worst(oursMonitor, oursBefore));
        base.push_back(worst(baseMonitor, baseBefore));
    }
    std::remove(("/tmp/" + trackName).c_str());
    std::printf("From the first message, %d runs of %zu messages each started afresh (the worst "
                "message of each run, in frames from where the first says; -1: one was lost):\n",
                runs, timing.dueMicros.size());
    for (const auto& [name, worsts] : {std::pair{"TORVANE through mpu401", &ours},
                                       std::pair{"baseline through RtMidi", &base}}) {
        std::string list;
        int exact = 0;
        for (double frames : *worsts) {
            char item[16];
            std::snprintf(item, sizeof item, "%s%.2f", list.empty() ? "" : " / ", frames);
            list += item;
            exact += frames >= 0 && frames <= withinAFrame ? 1 : 0;
        }
        std::printf("  %-28s %s; %d of %d runs within a frame\n", name, list.c_str(), exact, runs);
        runFigures.emplace_back(std::string("first message, ") + name + ": worst frames", list);
        note(std::string("first message, ") + name + ": runs within a frame", "%.0f of 5",
             double(exact));
    }
}

// The figures of jack_midi_latency_test, in frames.
std::map<std::string, double> latencyFigures(const std::string& text) {
    std::map<std::string, double> figures;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t colon = line.find(':');
        std::size_t open = line.find('(');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        if (open != std::string::npos && line.find("frames") != std::string::npos) {
            figures[key] = std::atof(line.c_str() + open + 1);
        } else if (key.rfind("Messages", 0) == 0) {
            figures[key] = std::atof(line.c_str() + colon + 1);
        }
    }
    return figures;
}

std::string runLatencyTest(const std::string& outPort, const std::string& inPort) {
    std::string outFile = "/tmp/jack_bench_latency_" + std::to_string(getpid()) + ".txt";
    std::string tool = testing_support::findTool("jack_midi_latency_test");
    Child test = spawn({tool, "-s", std::to_string(latencySamples), "-t", "5", outPort, inPort}, "",
                       outFile);
    int status = 0;
    waitpid(test.pid, &status, 0);
    std::ifstream in(outFile);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(outFile.c_str());
    return text.str();
}

// A prober that sends a numbered message every 10 ms and takes the echoes:
// each echo's frame less its message's frame.
struct RoundTrip {
    std::size_t sent = 0, echoed = 0;
    double lowest = 0, average = 0, highest = 0, jitter = 0; // milliseconds
};

RoundTrip probeRoundTrip(MidiClient& prober, const std::string& into, const std::string& from,
                         double framesPerMs) {
    constexpr std::uint32_t count = 1000;
    constexpr std::uint32_t spacing = 480;
    prober.connect(prober.outName(), into);
    prober.connect(from, prober.inName());
    std::vector<FrameEvent> probes;
    for (std::uint32_t i = 0; i < count; ++i) {
        probes.push_back(
            {i * spacing,
             {0x90, static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(1 + i / 128)},
             0});
    }
    std::uint32_t start = prober.frameNow() + 4800;
    prober.play(start, probes);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + count * spacing / 48));
    std::vector<double> trips;
    for (const FrameEvent& echo : prober.recorded()) {
        if (echo.bytes.size() != 3 || echo.bytes[0] != 0x90 || echo.bytes[2] == 0) {
            continue;
        }
        std::uint32_t index = echo.bytes[1] + 128u * (echo.bytes[2] - 1u);
        trips.push_back(double(echo.frame - (start + index * spacing)) / framesPerMs);
    }
    RoundTrip result;
    result.sent = count;
    result.echoed = trips.size();
    if (trips.empty()) {
        return result;
    }
    double sum = 0;
    for (double trip : trips) {
        sum += trip;
    }
    result.average = sum / double(trips.size());
    for (double trip : trips) {
        result.jitter += std::fabs(trip - result.average) / double(trips.size());
    }
    result.lowest = *std::min_element(trips.begin(), trips.end());
    result.highest = *std::max_element(trips.begin(), trips.end());
    return result;
}

void printRoundTrip(const char* name, const RoundTrip& r) {
    std::printf("  %-24s %4zu of %zu echoes  lowest %.2f ms  average %.2f ms  highest %.2f ms  "
                "mean jitter %.3f ms\n",
                name, r.echoed, r.sent, r.lowest, r.average, r.highest, r.jitter);
    std::string key = std::string("echo (own prober), ") + name;
    note(key + ": lowest ms", "%.2f", r.lowest);
    note(key + ": average ms", "%.2f", r.average);
    note(key + ": highest ms", "%.2f", r.highest);
    note(key + ": mean jitter ms", "%.3f", r.jitter);
}

void printLatency(const char* name, const std::string& text, double framesPerMs) {
    std::map<std::string, double> f = latencyFigures(text);
    if (text.find("timed out") != std::string::npos) {
        std::printf("  %-24s stopped after %.0f echoes: one message was lost (an xrun)\n", name,
                    f["Messages received"]);
        return;
    }
    // A run that ended early (a message lost or unexpected) prints its counts
    // but no latencies: those are not zero, they are missing.
    if (f.count("Average latency") == 0 || f.count("Lowest latency") == 0) {
        std::string reason = "no reason given";
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("jack_midi_latency_test:", 0) == 0) {
                reason = line;
            }
        }
        std::printf("  %-24s stopped after %.0f echoes without its latency figures (%s)\n", name,
                    f["Messages received"], reason.c_str());
        return;
    }
    std::printf("  %-24s %4.0f echoes  lowest %.2f ms  average %.2f ms  highest %.2f ms  "
                "average jitter %.3f ms\n",
                name, f["Messages received"], f["Lowest latency"] / framesPerMs,
                f["Average latency"] / framesPerMs, f["Highest latency"] / framesPerMs,
                f["Average MIDI jitter"] / framesPerMs);
    std::string key = std::string("echo (latency test), ") + name;
    note(key + ": lowest ms", "%.2f", f["Lowest latency"] / framesPerMs);
    note(key + ": average ms", "%.2f", f["Average latency"] / framesPerMs);
    note(key + ": highest ms", "%.2f", f["Highest latency"] / framesPerMs);
}

// Which of our programs a round trip goes through.
struct Through {
    const char* name;
    std::vector<std::string> argv;
    std::string settings;
};

void echoRoundTrip(MidiClient& watcher, double framesPerMs) {
    MidiClient loopback("loopback");
    loopback.echo();
    std::string keys = "/tmp/jack_bench_keys_" + std::to_string(getpid());
    std::ofstream(keys) << "120000 key esc\n";
    std::string take = "jack_bench_thru_" + std::to_string(getpid());
    // VARNISTO echoing every block it reads; KESTOL recording while the
    // card's thru passes its input on.
    const std::vector<Through> programs = {
        {"VARNISTO /e", {binDir + "/varnisto", "/e"}, "out=jack in=jack script=" + keys},
        {"KESTOL thru", {binDir + "/kestol", take}, "out=jack in=jack script=" + keys}};
    std::printf("Round trip, jack_midi_latency_test (%d messages):\n", latencySamples);
    printLatency("direct loopback", runLatencyTest(loopback.inName(), loopback.outName()),
                 framesPerMs);
    for (const Through& program : programs) {
        Child child = spawn(program.argv, program.settings, "/dev/null", "/tmp");
        watcher.waitForPort("mpu401:midi_out", std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        printLatency(program.name, runLatencyTest("mpu401:midi_in", "mpu401:midi_out"),
                     framesPerMs);
        kill(child.pid, SIGTERM);
        waitpid(child.pid, nullptr, 0);
    }

    std::printf("Round trip, a prober of our own (1000 messages, 10 ms apart):\n");
    {
        MidiClient prober("prober_loopback");
        printRoundTrip("direct loopback",
                       probeRoundTrip(prober, loopback.inName(), loopback.outName(), framesPerMs));
    }
    for (const Through& program : programs) {
        Child child = spawn(program.argv, program.settings, "/dev/null", "/tmp");
        watcher.waitForPort("mpu401:midi_out", std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        MidiClient prober("prober_ours");
        printRoundTrip(program.name,
                       probeRoundTrip(prober, "mpu401:midi_in", "mpu401:midi_out", framesPerMs));
        kill(child.pid, SIGTERM);
        double share = cpuShare(child);
        std::printf("%s processor time: %.3f %% of a core\n", program.name, share * 100);
        note(std::string(program.name) + " processor time", "%.2f %%", share * 100);
    }
    std::remove(keys.c_str());
    std::remove(("/tmp/" + take).c_str());
}

void recordingLoad(MidiClient& watcher) {
    std::string keys = "/tmp/jack_bench_keys_" + std::to_string(getpid());
    std::ofstream(keys) << "6000 key esc\n";
    std::string take = "jack_bench_take_" + std::to_string(getpid());
    Child recorder =
        spawn({binDir + "/kestol", take}, "in=jack out=none script=" + keys, "/dev/null", "/tmp");
    watcher.waitForPort("mpu401:midi_in", std::chrono::seconds(20));
    watcher.connect(watcher.outName(), "mpu401:midi_in");
    std::vector<FrameEvent> performance;
    for (std::uint32_t i = 0; i < 250; ++i) { // one message every 20 ms for 5 s
        auto note = static_cast<std::uint8_t>(0x30 + (i / 2) % 32);
        performance.push_back(
            {i * 960, {static_cast<std::uint8_t>(i % 2 == 0 ? 0x90 : 0x80), note, 0x40}, 0});
    }
    watcher.play(watcher.frameNow() + 4800, performance);
    double recording = cpuShare(recorder);
    std::remove(keys.c_str());
    std::remove(("/tmp/" + take).c_str());
    std::printf("Recording 50 messages a second: KESTOL processor time %.3f %% of a core\n",
                recording * 100);
    note("KESTOL processor time, recording", "%.2f %%", recording * 100);
}

// The microseconds of JACK's clock less those of CLOCK_MONOTONIC, in this process.
double jackClockAhead(MidiClient& client) {
    double before = monotonicNow();
    auto jackNow = static_cast<double>(jack_get_time());
    double after = monotonicNow();
    (void)client;
    return jackNow - (before + after) / 2 * 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Start-up: from a process's start to its first message at a monitor (the
// server's time of the frame it came at), TORVANE beside a bare client that
// opens, registers, activates, connects and writes, the kinds taking turns.
void startUp(MidiClient& watcher, double framesPerMs) {
    constexpr int rounds = 7;
    MidiClient monitor("start_monitor");
    std::string track = "jack_bench_start_" + std::to_string(getpid()) + ".trk";
    std::ofstream("/tmp/" + track) << "00903c400a803c4000fc";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::string out = "out=jack:" + monitor.inName();
    const std::vector<Through> starters = {
        {"bare client", {self + "/jack_bare_client", monitor.inName()}, ""},
        {"TORVANE", {binDir + "/torvane", track}, out},
        {"TORVANE in=none", {binDir + "/torvane", track}, out + " in=none"},
    };
    double ahead = jackClockAhead(watcher);
    std::vector<std::vector<double>> times(starters.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t which = 0; which < starters.size(); ++which) {
            const Through& starter = starters[which];
            std::size_t before = monitor.recorded().size();
            Child child = spawn(starter.argv, starter.settings, "/dev/null", "/tmp");
            double started = secondsOf(child.started) * 1e6;
            double guard = monotonicNow() + 10;
            while (monitor.recorded().size() <= before && monotonicNow() < guard) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            std::vector<FrameEvent> got = monitor.recorded();
            if (got.size() > before) {
                times[which].push_back((double(got[before].usecs) - ahead - started) / 1000);
            }
            waitpid(child.pid, nullptr, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::remove(("/tmp/" + track).c_str());
    double period = jack_get_buffer_size(watcher.client()) / framesPerMs;
    std::printf("Start-up, from the process start to its first message at a monitor (%d rounds, "
                "the kinds taking turns):\n",
                rounds);
    for (std::size_t which = 0; which < starters.size(); ++which) {
        const std::vector<double>& t = times[which];
        if (t.empty()) {
            std::printf("  %-24s no message came\n", starters[which].name);
            continue;
        }
        double over = median(t) - median(times[0]);
        std::printf("  %-24s median %.1f ms  lowest %.1f ms  highest %.1f ms  "
                    "median over the bare client's %.1f ms (%.2f periods)\n",
                    starters[which].name, median(t), *std::min_element(t.begin(), t.end()),
                    *std::max_element(t.begin(), t.end()), over, over / period);
        note(std::string("start-up, ") + starters[which].name + ": median ms", "%.1f", median(t));
        if (which > 0) {
            note(std::string("start-up, ") + starters[which].name + " over bare: periods", "%.2f",
                 over / period);
        }
    }
}

// Measures on this process's server; the figures follow the report, after
// a line "figures", one "key<TAB>value" a line.
int measureOne(jack_support::ServerKind kind, unsigned period) {
    latencySamples = period > 256 ? 500 : 2000;
    JackServer server(period, kind);
    if (!server.running()) {
        std::printf("jack_bench: %s\n", server.problem().c_str());
        return 1;
    }
    MidiClient watcher("watcher");
    // PipeWire's graph takes the period a client asks for some cycles after
    // the client joins it; until then a client sees the period it had.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double framesPerMs = double(jack_get_sample_rate(watcher.client())) / 1000.0;
    std::printf("%s, %.0f Hz, %u frames per period (%.3f ms)\n",
                kind == jack_support::ServerKind::pipewire
                    ? "PipeWire (headless) through its libjack"
                    : "jackd, dummy backend",
                framesPerMs * 1000, jack_get_buffer_size(watcher.client()),
                jack_get_buffer_size(watcher.client()) / framesPerMs);
    auto wanted = [](const char* section) {
        return sections.empty() ||
               std::find(sections.begin(), sections.end(), section) != sections.end();
    };
    if (wanted("play")) {
        playTiming(watcher);
    }
    if (wanted("first")) {
        firstMessages(watcher, framesPerMs);
    }
    if (wanted("echo")) {
        echoRoundTrip(watcher, framesPerMs);
    }
    if (wanted("record")) {
        recordingLoad(watcher);
    }
    if (wanted("startup")) {
        startUp(watcher, framesPerMs);
    }
    std::printf("figures\n");
    for (const auto& [key, value] : runFigures) {
        std::printf("%s\t%s\n", key.c_str(), value.c_str());
    }
    return 0;
}

// One server's run in a process of its own: its report, and its figures.
struct Half {
    std::string name;
    std::string report;
    std::map<std::string, std::string> figures;
    std::vector<std::string> order;
};

Half measureIn(const std::string& kind, unsigned period) {
    Half half;
    half.name = kind;
    std::string outFile = "/tmp/jack_bench_" + kind + "_" + std::to_string(getpid()) + ".txt";
    testing_support::Launch what;
    what.argv = {"/proc/self/exe", "--one", kind, std::to_string(period)};
    what.argv.insert(what.argv.end(), sections.begin(), sections.end());
    what.env = {{"MPU_TEST_SERVER", kind}};
    if (kind == "pipewire") {
        std::string folder = jack_support::pipewireJackFolder();
        const char* path = std::getenv("LD_LIBRARY_PATH");
        // As pw-jack does: PipeWire's libjack first on the loader's path.
        what.env["LD_LIBRARY_PATH"] =
            folder + (path != nullptr && *path ? std::string(":") + path : "");
    }
    what.out = testing_support::ChildStream::file(outFile);
    pid_t pid = testing_support::launch(what);
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    std::ifstream in(outFile);
    std::string line;
    bool inFigures = false;
    while (std::getline(in, line)) {
        if (line == "figures") {
            inFigures = true;
        } else if (inFigures) {
            std::size_t tab = line.find('\t');
            if (tab != std::string::npos) {
                half.order.push_back(line.substr(0, tab));
                half.figures[line.substr(0, tab)] = line.substr(tab + 1);
            }
        } else {
            half.report += line + "\n";
        }
    }
    std::remove(outFile.c_str());
    return half;
}

} // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // MPU_BENCH_BIN: the programs of another build, to compare with this one's.
    const char* otherBuild = std::getenv("MPU_BENCH_BIN");
    binDir = otherBuild != nullptr && *otherBuild != '\0' ? otherBuild : MPU_BIN_DIR;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool one = !args.empty() && args[0] == "--one";
    std::string kind = one && args.size() > 1 ? args[1] : "";
    std::size_t at = one ? 2 : 0;
    unsigned period = 1024;
    if (at < args.size() && std::isdigit(static_cast<unsigned char>(args[at][0]))) {
        period = static_cast<unsigned>(std::atoi(args[at++].c_str()));
    }
    sections.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(at, args.size())),
                    args.end());
    if (one) {
        return measureOne(kind == "pipewire" ? jack_support::ServerKind::pipewire
                                             : jack_support::ServerKind::jackd,
                          period);
    }
    std::vector<Half> halves = {measureIn("jackd", period), measureIn("pipewire", period)};
    for (const Half& half : halves) {
        std::printf("=== %s ===\n%s\n", half.name.c_str(), half.report.c_str());
    }
    std::printf("=== side by side, %u frames per period ===\n", period);
    std::printf("%-62s %12s %12s\n", "", "jackd", "PipeWire");
    const std::vector<std::string>& order =
        halves[0].order.size() >= halves[1].order.size() ? halves[0].order : halves[1].order;
    for (const std::string& key : order) {
        auto value = [&](const Half& half) {
            auto found = half.figures.find(key);
            return found != half.figures.end() ? found->second : std::string("-");
        };
        std::printf("%-62s %12s %12s\n", key.c_str(), value(halves[0]).c_str(),
                    value(halves[1]).c_str());
    }
    return halves[0].figures.empty() && halves[1].figures.empty() ? 1 : 0;
}
