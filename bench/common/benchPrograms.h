// What the benchmarks share: starting a program quietly with the driver's
// settings, and the play-timing track of the JACK benchmarks (every message
// different, gaps of 1 to 5 ticks of 2 ms) with the times it is due at.
#pragma once

#include "launch.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_support {

/// A program with its three standard streams on /dev/null, MPU401 set to
/// `settings` when they are given; its pid, or -1.
inline pid_t startQuiet(const std::vector<std::string>& argv, const std::string& settings = "",
                        const std::string& workDir = "") {
    testing_support::Launch what;
    what.argv = argv;
    if (!settings.empty()) {
        what.env = {{"MPU401", settings}};
    }
    what.workDir = workDir;
    what.in = testing_support::ChildStream::null();
    what.out = testing_support::ChildStream::null();
    what.err = testing_support::ChildStream::null();
    return testing_support::launch(what);
}

/// The card's tempo for the timing track: a tick of 2 ms at timebase 120.
inline constexpr int timingTempo = 250;
inline constexpr std::int64_t timingTickMicroseconds = 2000; // 60 s / (250 x 120)

struct TimingTrack {
    std::string text;                                 // the track file's text
    std::vector<std::int64_t> dueMicros;              // each message's time from the first
    std::vector<std::vector<unsigned char>> messages; // the messages, in order
};

/// `count` note-ons, each different so that one lost cannot shift the others,
/// with gaps that cycle through 1 to 5 ticks, then the track's end.
inline TimingTrack timingTrack(int count) {
    static const std::vector<int> gaps = {1, 2, 3, 1, 4, 2, 5, 1};
    TimingTrack track;
    std::int64_t ticks = 0;
    char hex[16];
    for (int i = 0; i < count; ++i) {
        int gap = i == 0 ? 0 : gaps[static_cast<std::size_t>(i) % gaps.size()];
        ticks += gap;
        std::vector<unsigned char> message = {0x90, static_cast<unsigned char>(i % 128),
                                              static_cast<unsigned char>(1 + i / 128)};
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", gap, message[0], message[1], message[2]);
        track.text += hex;
        track.dueMicros.push_back(ticks * timingTickMicroseconds);
        track.messages.push_back(message);
    }
    track.text += "00fc";
    return track;
}

} // namespace bench_support
