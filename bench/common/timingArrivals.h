// The timing track's messages as a JACK monitor took them: each known by its
// bytes (key and velocity number it), so that a lost one is left out rather
// than shifting the rest, and the sizes of their errors summed up.
#pragma once

#include "jackTestClient.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace bench_support {

/// A track message that arrived: its number in the track and the server's
/// time of the frame it came at.
struct Arrival {
    std::size_t index = 0;
    std::int64_t usecs = 0;
};

/// The first arrival of each of the track's `count` messages, in the order
/// they came; `repeated`, when given, counts the arrivals of a message again.
inline std::vector<Arrival> timingArrivals(const std::vector<jack_support::FrameEvent>& arrived,
                                           std::size_t count, std::size_t* repeated = nullptr) {
    std::vector<Arrival> known;
    std::vector<bool> seen(count, false);
    for (const jack_support::FrameEvent& event : arrived) {
        if (event.bytes.size() != 3 || event.bytes[0] != 0x90 || event.bytes[2] == 0) {
            continue;
        }
        std::size_t index = event.bytes[1] + 128u * (event.bytes[2] - 1u);
        if (index >= count) {
            continue;
        }
        if (seen[index]) {
            if (repeated != nullptr) {
                ++*repeated;
            }
            continue;
        }
        seen[index] = true;
        known.push_back({index, static_cast<std::int64_t>(event.usecs)});
    }
    return known;
}

/// Each arrival's error in milliseconds, as a size: its time less its ideal
/// time (`ideal`, microseconds), both counted from the first arrival.
inline std::vector<double> errorsFromFirst(const std::vector<Arrival>& known,
                                           const std::vector<std::int64_t>& ideal) {
    std::vector<double> errors;
    for (const Arrival& a : known) {
        std::int64_t actual = a.usecs - known[0].usecs;
        std::int64_t wanted = ideal[a.index] - ideal[known[0].index];
        errors.push_back(std::fabs(double(actual - wanted)) / 1000.0);
    }
    return errors;
}

/// How many values, and their median, 99th percentile and largest.
struct Spread {
    std::size_t count = 0;
    double median = 0, p99 = 0, max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    s.count = values.size();
    s.median = values[s.count / 2];
    s.p99 = values[std::min(s.count - 1, s.count * 99 / 100)];
    s.max = values.back();
    return s;
}

} // namespace bench_support
