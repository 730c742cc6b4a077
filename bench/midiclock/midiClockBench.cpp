// Play timing under an incoming MIDI clock, beside the internal clock's, on a
// private jackd (dummy backend, 48 kHz): TORVANE plays the timing track (gaps
// of 1 to 5 ticks) to a monitor client, once on the card's own clock at tempo
// 250 (2 ms a tick), once with sync=midi while a master client sends 0xF8 on
// exact frames every 10 ms (250 beats a minute, 5 ticks a clock) into the
// card's MIDI IN, once with sync=jack while the JACK transport rolls from its
// start without a timebase master (the card's own tempo, 250: clocks every
// 10 ms on the transport's frames). Each message's error is its time at the
// monitor less its ideal time, both from the first message; median, 99th
// percentile, maximum; measured twice, in the server's time of each frame
// (the system clock, which the card's own clock keeps) and in the frames
// themselves (which a master's clocks keep: the dummy backend's frames run
// up to 0.3 % off the system clock).
//
// Usage: midiclock_bench [period] (default 256 frames).
#include "benchPrograms.h"
#include "jackTestClient.h"
#include "timingArrivals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// The errors in the server's time of each frame, and in frames (as times at
// the nominal rate).
struct Errors {
    Summary time, frames;
};

Errors errorsBoth(const std::vector<FrameEvent>& arrived, const std::vector<std::int64_t>& ideal,
                  std::uint32_t rate) {
    std::vector<FrameEvent> byFrame = arrived;
    for (FrameEvent& event : byFrame) {
        event.usecs = static_cast<jack_time_t>(double(event.frame) * 1e6 / rate);
    }
    return {errors(arrived, ideal), errors(byFrame, ideal)};
}

void print(const char* name, const Errors& e) {
    std::printf("  %-37s %5zu of %d  median %.3f ms  p99 %.3f ms  max %.3f ms  in frames: %.3f / "
                "%.3f / %.3f ms\n",
                name, e.time.count, messages, e.time.median, e.time.p99, e.time.max,
                e.frames.median, e.frames.p99, e.frames.max);
}

enum class Clock { internal, midi, transport };

Errors playOnce(const std::string& bin, MidiClient& watcher, Clock clock) {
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
    if (midiClock) {
        MidiClient master("master");
        watcher.waitForPort("mpu401:midi_in", std::chrono::seconds(20));
        master.connect(master.outName(), "mpu401:midi_in");
        // Clocks for the whole track and a second more, from 200 ms on.
        std::int64_t ticks = timing.dueMicros.back() / bench_support::timingTickMicroseconds;
        std::vector<FrameEvent> clocks;
        for (std::uint32_t i = 0; i < ticks / 5 + 100; ++i) {
            clocks.push_back({i * framesPerClock, {0xF8}, 0});
        }
        master.play(master.frameNow() + 9600, clocks);
        int status = 0;
        waitpid(player, &status, 0);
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
    return errorsBoth(monitor.recorded(), timing.dueMicros, jack_get_sample_rate(watcher.client()));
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
    print("internal clock, tempo 250", playOnce(bin, watcher, Clock::internal));
    print("MIDI clock at 250, every 10 ms", playOnce(bin, watcher, Clock::midi));
    print("JACK transport, the card's tempo 250", playOnce(bin, watcher, Clock::transport));
    return 0;
}
