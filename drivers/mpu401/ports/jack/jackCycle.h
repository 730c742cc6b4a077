// One cycle of JACK's process thread, apart from libjack's calls: what goes
// out in the cycle and at which frame, what comes in and how thru takes it,
// the transport's messages for the card, and the cycles the server skipped.
// The port buffers reach it through two small interfaces, so that the same
// decisions run in the process callback (jackProcess.cpp) and in tests with a
// fake buffer. It stands behind the process thread's wall: nothing here
// allocates, locks or waits.
#pragma once

#include "jackClient.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mpu401::jackport {

/// a * b / c rounded to the nearest, for c > 0 and |a * b| well inside 64 bits.
constexpr std::int64_t scaled(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t product = a * b;
    return product >= 0 ? (product + c / 2) / c : -((-product + c / 2) / c);
}

/// The figures of one cycle that every conversion between JACK's microseconds
/// and frames is made from.
struct Cycle {
    jack_nframes_t frames = 0;    // in this cycle
    std::int64_t startUsecs = 0;  // JACK's time of its first frame
    std::int64_t periodUsecs = 1; // until the next cycle's first frame
    std::uint32_t firstFrame = 0; // the first frame's number (wraps)

    /// Frames from the cycle's first frame to `usecs` (negative: before it).
    constexpr std::int64_t framesTo(std::int64_t usecs) const {
        // Times are kept within an hour of the cycle, far beyond any due time.
        constexpr std::int64_t hour = 3600LL * 1000000;
        std::int64_t since = std::clamp<std::int64_t>(usecs - startUsecs, -hour, hour);
        return scaled(since, frames, periodUsecs);
    }
    /// JACK's time of the frame `offset` frames into the cycle.
    constexpr std::int64_t usecsAt(jack_nframes_t offset) const {
        return startUsecs + scaled(offset, periodUsecs, frames);
    }
};

/// The output port's buffer in one cycle, cleared at its start.
class EventSink {
  public:
    virtual ~EventSink() = default;
    /// Room for an event of `size` bytes at `offset` frames into the cycle,
    /// for the caller to fill; null when the buffer takes no more (it is
    /// full, the offset is before the last event's, or the event is larger
    /// than the buffer).
    virtual std::uint8_t* reserve(jack_nframes_t offset, std::size_t size) = 0;
    /// What the empty buffer holds: the largest event it takes, and what
    /// the cycle's events may cost in all (costs in jackCycle.cpp).
    virtual std::size_t budget() const = 0;
};

/// One event of the input port's buffer: its frame into the cycle, its bytes.
struct InputEvent {
    jack_nframes_t frame = 0;
    std::span<const std::uint8_t> bytes;
};

/// The input port's buffer in one cycle.
class EventSource {
  public:
    virtual ~EventSource() = default;
    virtual std::uint32_t count() const = 0;
    /// The event of that index, in the order of their frames; false when it
    /// cannot be had.
    virtual bool event(std::uint32_t index, InputEvent& into) const = 0;
};

/// Our output has `connected` connections in this cycle (counted where the
/// library can on the process thread): one more than in the last makes the
/// cycle replay the channels' state to it first.
void countOutputConnections(JackClient& jack, int connected);

/// Watches the graph after each cycle, with the server's load (in percent)
/// as the cycle saw it: when it was held up for two stretches in a row while
/// we ran, the driver's thread is told, once until it runs freely again.
void watchGraph(JackClient& jack, const Cycle& cycle, float load);

/// One cycle: `input` is the input port's buffer and `output` the output
/// port's, each null while that port is not registered; `transport` the
/// transport's, null while it is not followed. Whether each port is in use,
/// and the rest, the client says.
void runCycle(JackClient& jack, const Cycle& cycle, const EventSource* input, EventSink* output,
              const TransportView* transport = nullptr);

} // namespace mpu401::jackport
