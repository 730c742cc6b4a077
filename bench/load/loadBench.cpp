// Play timing with every core busy, side by side in one run: TORVANE through
// the mpu401 JACK output, a baseline client that sends the same schedule
// through RtMidi's JACK output on the system clock, and jack_midiseq, which
// schedules its notes in the process callback itself. Each goes to a monitor
// client of its own on one private JACK server (dummy backend, 48 kHz, 128
// frames a period). The schedule is played once on a quiet machine and once
// under `stress-ng --cpu N` (N: the cores), one after the other.
//
// A spacing's error is the time between two messages that follow each other
// at the monitor less the time between them in the schedule: for TORVANE and
// the baseline by the server's time of the frames they arrived at (their
// schedules follow the system clock), for jack_midiseq by their frames (its
// schedule counts frames). Spacings rather than times from the first message,
// because a server without real-time scheduling skips cycles under load, and
// jack_midiseq's loop, which counts the cycles it runs, shifts at each.
//
// Usage: load_bench [messages] (default 1200, about 6 s of play).
#include "benchPrograms.h"
#include "jackTestClient.h"
#include "launch.h"
#include "timingArrivals.h"

#include <rtmidi/RtMidi.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using jack_support::FrameEvent;
using jack_support::MidiClient;

constexpr int tempo = bench_support::timingTempo;
constexpr std::uint32_t seqSpacing = 4800; // jack_midiseq: a note every 100 ms
constexpr int seqNotes = 10;               // in a loop of one second

std::string binDir;

double monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Summary {
    std::size_t count = 0;
    double median = 0, p99 = 0, max = 0; // milliseconds
    std::size_t late = 0;                // more than one period off
};

Summary summarize(std::vector<double> errors, double periodMs) {
    bench_support::Spread spread = bench_support::spreadOf(errors);
    Summary s;
    s.count = spread.count;
    s.median = spread.median;
    s.p99 = spread.p99;
    s.max = spread.max;
    s.late = static_cast<std::size_t>(
        std::count_if(errors.begin(), errors.end(), [&](double e) { return e > periodMs; }));
    return s;
}

// Errors of the numbered messages of a schedule, each counted once.
std::vector<double> scheduleErrors(const std::vector<FrameEvent>& arrived,
                                   const std::vector<std::int64_t>& ideal) {
    std::vector<bench_support::Arrival> known =
        bench_support::timingArrivals(arrived, ideal.size());
    std::sort(known.begin(), known.end(),
              [](const bench_support::Arrival& a, const bench_support::Arrival& b) {
                  return a.index < b.index;
              });
    std::vector<double> errors;
    for (std::size_t i = 1; i < known.size(); ++i) {
        std::int64_t actual = known[i].usecs - known[i - 1].usecs;
        std::int64_t wanted = ideal[known[i].index] - ideal[known[i - 1].index];
        errors.push_back(std::fabs(double(actual - wanted)) / 1000.0);
    }
    return errors;
}

// jack_midiseq's note-ons, seqSpacing frames apart.
std::vector<double> sequencerErrors(const std::vector<FrameEvent>& arrived, double framesPerMs) {
    std::vector<double> errors;
    bool any = false;
    std::uint32_t last = 0;
    for (const FrameEvent& event : arrived) {
        if (event.bytes.size() != 3 || (event.bytes[0] & 0xF0) != 0x90 || event.bytes[2] == 0) {
            continue;
        }
        if (any) {
            std::int64_t actual = static_cast<std::int32_t>(event.frame - last);
            errors.push_back(std::fabs(double(actual - seqSpacing)) / framesPerMs);
        }
        any = true;
        last = event.frame;
    }
    return errors;
}

void print(const char* name, const Summary& s, std::size_t expected) {
    if (s.count == 0) {
        std::printf("  %-24s nothing arrived (a client the server dropped, or never started)\n",
                    name);
        return;
    }
    std::printf("  %-24s %5zu of %-5zu spacings  median %.3f  p99 %.3f  max %.3f ms  "
                "over a period: %zu\n",
                name, s.count, expected, s.median, s.p99, s.max, s.late);
}

// One pass of the three side by side.
void playPass(MidiClient& watcher, const std::string& trackName,
              const std::vector<std::int64_t>& ideal,
              const std::vector<std::vector<unsigned char>>& schedule, double framesPerMs,
              double periodMs, const std::string& pass) {
    // Names of each pass's own: a client that went may linger in the server.
    MidiClient oursMonitor("monitor_mpu401_" + pass);
    MidiClient baseMonitor("monitor_rtmidi_" + pass);
    MidiClient seqMonitor("monitor_midiseq_" + pass);
    RtMidiOut baseline(RtMidi::UNIX_JACK, "baseline_" + pass);
    baseline.openVirtualPort("out");
    watcher.connect("baseline_" + pass + ":out", baseMonitor.inName());

    std::string seqName = "loadseq_" + pass;
    std::vector<std::string> seqArgs = {testing_support::findTool("jack_midiseq"), seqName,
                                        std::to_string(seqSpacing * seqNotes)};
    for (int i = 0; i < seqNotes; ++i) {
        seqArgs.insert(seqArgs.end(),
                       {std::to_string(i * seqSpacing), std::to_string(60 + i), "240"});
    }
    pid_t sequencer = seqArgs[0].empty() ? -1 : bench_support::startQuiet(seqArgs);
    if (sequencer > 0) {
        watcher.waitForPort(seqName + ":out", std::chrono::seconds(20));
        watcher.connect(seqName + ":out", seqMonitor.inName());
    }

    double begin = monotonicNow() + 0.5;
    std::thread sender([&] {
        for (std::size_t i = 0; i < schedule.size(); ++i) {
            double due = begin + double(ideal[i]) / 1e6;
            timespec at{static_cast<time_t>(due), static_cast<long>((due - std::floor(due)) * 1e9)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            baseline.sendMessage(schedule[i].data(), schedule[i].size());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    pid_t player = bench_support::startQuiet(
        {binDir + "/torvane", trackName},
        "out=jack:" + oursMonitor.inName() + " in=none tempo=" + std::to_string(tempo), "/tmp");
    testing_support::stopChild(player, false);
    sender.join();
    testing_support::stopChild(sequencer);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    print("TORVANE through mpu401",
          summarize(scheduleErrors(oursMonitor.recorded(), ideal), periodMs), ideal.size() - 1);
    print("baseline through RtMidi",
          summarize(scheduleErrors(baseMonitor.recorded(), ideal), periodMs), ideal.size() - 1);
    if (sequencer > 0) {
        std::vector<double> errors = sequencerErrors(seqMonitor.recorded(), framesPerMs);
        print("jack_midiseq", summarize(errors, periodMs), errors.size());
    } else {
        std::printf("  %-30s (not installed)\n", "jack_midiseq");
    }
}

} // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int messages = argc > 1 ? std::atoi(argv[1]) : 1200;
    binDir = MPU_BIN_DIR;
    std::string stress = testing_support::findTool("stress-ng");
    if (stress.empty()) {
        std::printf("load_bench: stress-ng is not installed (scripts/install-deps.sh)\n");
        return 1;
    }
    jack_support::JackServer server(128);
    if (!server.running()) {
        std::printf("load_bench: could not start a JACK server (is jackd installed?)\n");
        return 1;
    }
    MidiClient watcher("watcher");
    double framesPerMs = double(jack_get_sample_rate(watcher.client())) / 1000.0;
    double periodMs = jack_get_buffer_size(watcher.client()) / framesPerMs;

    bench_support::TimingTrack timing = bench_support::timingTrack(messages);
    const std::vector<std::int64_t>& ideal = timing.dueMicros;
    const std::vector<std::vector<unsigned char>>& schedule = timing.messages;
    std::string trackName = "load_bench_track_" + std::to_string(getpid()) + ".trk";
    std::ofstream("/tmp/" + trackName) << timing.text;

    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("Play timing, %d messages 2 to 10 ms apart; JACK dummy backend, 48 kHz, %.0f "
                "frames a period (%.3f ms); errors in ms\n",
                messages, periodMs * framesPerMs, periodMs);
    std::printf("Quiet:\n");
    playPass(watcher, trackName, ideal, schedule, framesPerMs, periodMs, "quiet");
    std::printf("Every core busy (stress-ng --cpu %u):\n", cores);
    pid_t load = bench_support::startQuiet(
        {stress, "--cpu", std::to_string(cores), "--timeout", "120s", "--quiet"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    playPass(watcher, trackName, ideal, schedule, framesPerMs, periodMs, "loaded");
    testing_support::stopChild(load);
    std::remove(("/tmp/" + trackName).c_str());
    return 0;
}
