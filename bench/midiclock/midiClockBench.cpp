// Play timing under an incoming MIDI clock, beside the internal clock's, on a
// private jackd (dummy backend, 48 kHz): TORVANE plays the timing track (gaps
// of 1 to 5 ticks) to a monitor client, once on the card's own clock at tempo
// 250 (2 ms a tick), once with sync=midi while a master client sends 0xF8 on
// exact frames every 10 ms (250 beats a minute, 5 ticks a clock) into the
// card's MIDI IN, and once with sync=jack while the JACK transport rolls from
// its start without a timebase master (the card's own tempo, 250: clocks
// every 10 ms on the transport's frames). Beside the MIDI clock run, in the
// same run, a baseline client sends the same schedule on the system clock
// through RtMidi's JACK output, as in the JACK benchmark. Each message's error
// is its time at the monitor less its ideal time, both from the first
// message; median, 99th percentile, maximum (the latest message, or the
// earliest); under the transport also in the frames themselves, which the
// transport's clocks keep (the dummy backend's frames run a little off the
// system clock).
//
// Usage: midiclock_bench [period] (default 256 frames).
#include "benchPrograms.h"
#include "jackTestClient.h"
#include "timingArrivals.h"

#include <rtmidi/RtMidi.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using jack_support::FrameEvent;
using jack_support::MidiClient;

constexpr int messages = 1200;
constexpr std::uint32_t framesPerClock = 480; // 10 ms at 48 kHz

using Summary = bench_support::Spread;

Summary errors(const std::vector<FrameEvent>& arrived, const std::vector<std::int64_t>& ideal) {
    return bench_support::spreadOf(bench_support::errorsFromFirst(
        bench_support::timingArrivals(arrived, ideal.size()), ideal));
}

// The errors in frames: each arrival's frame as a time at the nominal rate.
Summary frameErrors(std::vector<FrameEvent> arrived, const std::vector<std::int64_t>& ideal,
                    std::uint32_t rate) {
    for (FrameEvent& event : arrived) {
        event.usecs = static_cast<jack_time_t>(double(event.frame) * 1e6 / rate);
    }
    return errors(arrived, ideal);
}

// Under MIDI clock each message's ideal time is on the master's clocks as the
// monitor took them (the dummy backend's frames run a little off the system
// clock, and a follower keeps to the frames): its clock's time, plus its
// ticks' share of the interval to the next. Tick 0 stands on the last clock
// before the first message, which comes a period after it (the first clock
// after the player's start, which a loaded machine may make the master's
// second). Signed, late positive, in milliseconds.
std::vector<double> clockErrors(const std::vector<FrameEvent>& arrived, unsigned period) {
    std::vector<double> clocks;
    for (const FrameEvent& event : arrived) {
        if (event.bytes.size() == 1 && event.bytes[0] == 0xF8) {
            clocks.push_back(double(event.usecs));
        }
    }
    bench_support::TimingTrack timing = bench_support::timingTrack(messages);
    std::vector<bench_support::Arrival> arrivals =
        bench_support::timingArrivals(arrived, timing.dueMicros.size());
    std::vector<double> errors;
    if (arrivals.empty()) {
        return errors;
    }
    // A period at 48 kHz, less 2 ms for a first message a little early.
    double lag = double(period) / 48.0 * 1000 - 2000;
    auto first =
        std::upper_bound(clocks.begin(), clocks.end(), double(arrivals.front().usecs) - lag);
    if (first == clocks.begin()) {
        return errors;
    }
    auto zero = std::size_t(first - clocks.begin()) - 1;
    for (const bench_support::Arrival& a : arrivals) {
        std::int64_t tick = timing.dueMicros[a.index] / bench_support::timingTickMicroseconds;
        auto k = zero + std::size_t(tick / 5);
        if (k + 1 >= clocks.size()) {
            continue;
        }
        double ideal = clocks[k] + double(tick % 5) / 5 * (clocks[k + 1] - clocks[k]);
        errors.push_back((double(a.usecs) - ideal) / 1000);
    }
    return errors;
}

// The errors on the clocks less their median (JACK's period, by which any
// client's answer to its input comes after it), and that median.
void printClock(const char* name, std::vector<double> errors) {
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    double behind = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    std::vector<double> sizes;
    double latest = 0;
    for (double e : errors) {
        sizes.push_back(std::fabs(e - behind));
        latest = std::max(latest, e - behind);
    }
    Summary s = bench_support::spreadOf(sizes);
    std::printf("  %-34s %5zu of %d  median %.3f ms  p99 %.3f ms  max %.3f ms  latest %+.3f ms"
                " (%.3f ms behind them)\n",
                name, s.count, messages, s.median, s.p99, s.max, latest, behind);
}

void print(const char* name, const Summary& s) {
    std::printf("  %-34s %5zu of %d  median %.3f ms  p99 %.3f ms  max %.3f ms\n", name, s.count,
                messages, s.median, s.p99, s.max);
}

// The schedule of the track sent on the system clock through RtMidi from
// `start` (CLOCK_MONOTONIC seconds) into a monitor of its own.
void sendBaseline(RtMidiOut& baseline, const bench_support::TimingTrack& timing, double start) {
    for (std::size_t i = 0; i < timing.messages.size(); ++i) {
        double due = start + double(timing.dueMicros[i]) / 1e6;
        timespec at{static_cast<time_t>(due), static_cast<long>((due - std::floor(due)) * 1e9)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        baseline.sendMessage(timing.messages[i].data(), timing.messages[i].size());
    }
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Played {
    Summary ours;
    std::vector<double> onClocks; // under MIDI clock: against the master's clocks
    std::optional<Summary> baseline;
    std::optional<Summary> inFrames; // under the transport
};

enum class Clock { internal, midi, transport };

Played playOnce(const std::string& bin, MidiClient& watcher, Clock clock, unsigned period) {
    bool midiClock = clock == Clock::midi;
    bench_support::TimingTrack timing = bench_support::timingTrack(messages);
    std::string name = "midiclock_bench_" + std::to_string(getpid()) + ".trk";
    std::ofstream("/tmp/" + name) << timing.text;
    MidiClient monitor(clock == Clock::midi        ? "monitor_clock"
                       : clock == Clock::transport ? "monitor_transport"
                                                   : "monitor_internal");
    std::string settings =
        "out=jack:" + monitor.inName() + " tempo=" + std::to_string(bench_support::timingTempo);
    settings += midiClock ? " in=jack sync=midi" : " in=none";
    if (clock == Clock::transport) {
        settings += " sync=jack";
        jack_transport_stop(watcher.client());
        jack_transport_locate(watcher.client(), 0);
    }
    pid_t player = bench_support::startQuiet({bin + "/torvane", name}, settings, "/tmp");
    Played played;
    if (midiClock) {
        MidiClient master("master");
        MidiClient baseMonitor("monitor_rtmidi");
        RtMidiOut baseline(RtMidi::UNIX_JACK, "baseline");
        baseline.openVirtualPort("out");
        watcher.connect("baseline:out", baseMonitor.inName());
        watcher.waitForPort("mpu401:midi_in", std::chrono::seconds(20));
        master.connect(master.outName(), "mpu401:midi_in");
        master.connect(master.outName(), monitor.inName());
        // Clocks for the whole track and a second more, from 200 ms on.
        std::int64_t ticks = timing.dueMicros.back() / bench_support::timingTickMicroseconds;
        std::vector<FrameEvent> clocks;
        for (std::uint32_t i = 0; i < ticks / 5 + 100; ++i) {
            clocks.push_back({i * framesPerClock, {0xF8}, 0});
        }
        master.play(master.frameNow() + 9600, clocks);
        // The baseline from about when the first clock comes.
        std::thread sender(sendBaseline, std::ref(baseline), std::cref(timing),
                           monotonicSeconds() + 0.2);
        int status = 0;
        waitpid(player, &status, 0);
        sender.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        played.baseline = errors(baseMonitor.recorded(), timing.dueMicros);
    } else if (clock == Clock::transport) {
        watcher.waitForPort("mpu401:midi_out", std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        jack_transport_start(watcher.client());
        int status = 0;
        waitpid(player, &status, 0);
        jack_transport_stop(watcher.client());
    } else {
        int status = 0;
        waitpid(player, &status, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::remove(("/tmp/" + name).c_str());
    played.ours = errors(monitor.recorded(), timing.dueMicros);
    if (midiClock) {
        played.onClocks = clockErrors(monitor.recorded(), period);
    }
    if (clock == Clock::transport) {
        played.inFrames = frameErrors(monitor.recorded(), timing.dueMicros,
                                      jack_get_sample_rate(watcher.client()));
    }
    return played;
}

} // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    unsigned period = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 256;
    const char* otherBuild = std::getenv("MPU_BENCH_BIN");
    std::string bin = otherBuild != nullptr && *otherBuild != '\0' ? otherBuild : MPU_BIN_DIR;
    jack_support::JackServer server(period, jack_support::ServerKind::jackd);
    if (!server.running()) {
        std::printf("midiclock_bench: %s\n", server.problem().c_str());
        return 1;
    }
    MidiClient watcher("watcher");
    std::printf("jackd, dummy backend, %u frames per period; %d messages, gaps of 2 to 10 ms\n",
                period, messages);
    Played internal = playOnce(bin, watcher, Clock::internal, period);
    print("internal clock, tempo 250", internal.ours);
    Played following = playOnce(bin, watcher, Clock::midi, period);
    print("MIDI clock at 250, every 10 ms", following.ours);
    printClock("  the same, on the master's clocks", following.onClocks);
    if (following.baseline) {
        print("RtMidi baseline beside it", *following.baseline);
    }
    Played transport = playOnce(bin, watcher, Clock::transport, period);
    print("JACK transport, card's tempo 250", transport.ours);
    if (transport.inFrames) {
        print("  the same, in frames", *transport.inFrames);
    }
    return 0;
}
