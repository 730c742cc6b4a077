// JACK's process thread: the callback that runs every cycle, and only what it
// calls.
//
//   +---------------- the wall ----------------+
//   | Nothing here allocates, locks or waits.  |
//   | The driver's thread reaches this side    |
//   | only through the client's rings and      |
//   | atomics; this side wakes it only by an   |
//   | eventfd write.                           |
//   +------------------------------------------+
//
// Times: every conversion between JACK microseconds and frames is made here,
// in signed 64-bit arithmetic, from the figures of the cycle at hand
// (jack_get_cycle_times). The server's own conversions are not used: some
// servers give nonsense for times before the current cycle, and a due time
// that has just passed is the common case on output.
//
// Output is sample-accurate: a message goes at the frame of its due time plus
// one period, a constant latency. Messages go in the order they were sent,
// each no earlier in the cycle than the one before it, taken from the output
// ring and the ahead ring by time; one that comes after its frame has passed
// goes at the earliest frame still free. A cycle carries no more than its
// empty buffer holds, counted with a header for each event: a server that
// copies the events into a buffer of its own (PipeWire) drops all of a
// cycle's events when they overflow that copy. The rest waits for the next
// cycles; only a message too large for any buffer is dropped, as undelivered.
// The output buffer is cleared in every cycle while the port is registered,
// in use or not, so nothing stale is ever repeated.
//
// Input: each event is stamped with its own frame's time.
#include "jackClient.h"

#include <jack/midiport.h>

#include <algorithm>

namespace mpu401::jackport {
namespace {

// a * b / c rounded to the nearest, for c > 0 and |a * b| well inside 64 bits.
std::int64_t scaled(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t product = a * b;
    return product >= 0 ? (product + c / 2) / c : -((-product + c / 2) / c);
}

// The figures of one cycle that every conversion is made from.
struct Cycle {
    jack_nframes_t frames = 0;    // in this cycle
    std::int64_t startUsecs = 0;  // JACK's time of its first frame
    std::int64_t periodUsecs = 1; // until the next cycle's first frame
    std::uint32_t firstFrame = 0; // the first frame's number (wraps)

    // Frames from the cycle's first frame to `usecs` (negative: before it).
    std::int64_t framesTo(std::int64_t usecs) const {
        // Times are kept within an hour of the cycle, far beyond any due time.
        constexpr std::int64_t hour = 3600LL * 1000000;
        std::int64_t since = std::clamp<std::int64_t>(usecs - startUsecs, -hour, hour);
        return scaled(since, frames, periodUsecs);
    }
    // JACK's time of the frame `offset` frames into the cycle.
    std::int64_t usecsAt(jack_nframes_t offset) const {
        return startUsecs + scaled(offset, periodUsecs, frames);
    }
};

Cycle cycleOf(jack_client_t* client, jack_nframes_t frames) {
    Cycle cycle;
    cycle.frames = frames;
    jack_nframes_t first = 0;
    jack_time_t start = 0, next = 0;
    float period = 0;
    if (jack_get_cycle_times(client, &first, &start, &next, &period) == 0 && next > start) {
        cycle.firstFrame = first;
        cycle.startUsecs = static_cast<std::int64_t>(start);
        cycle.periodUsecs = static_cast<std::int64_t>(next - start);
        return cycle;
    }
    // A server without the cycle's times: the start from the frame time, the
    // length from the sample rate.
    cycle.firstFrame = jack_last_frame_time(client);
    cycle.startUsecs = static_cast<std::int64_t>(jack_frames_to_time(client, cycle.firstFrame));
    jack_nframes_t rate = jack_get_sample_rate(client);
    cycle.periodUsecs = rate > 0 ? std::max<std::int64_t>(scaled(frames, 1000000, rate), 1) : 1;
    return cycle;
}

// What an event takes of a cycle's budget: its bytes in 8-byte words and a
// header, as servers that carry MIDI in a buffer of their own lay it out.
std::size_t eventCost(std::size_t size) {
    return 16 + (size + 7) / 8 * 8;
}

bool withdrawnRecord(const JackClient& jack, const RingHeader& header) {
    return header.seq <= jack.withdrawnSeq.load(std::memory_order_acquire) &&
           header.time > jack.withdrawnAfter.load(std::memory_order_acquire);
}

void writeOutput(JackClient& jack, void* buffer, const Cycle& cycle) {
    jack_nframes_t earliest = 0; // events go in order, never before this offset
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
    std::uint32_t events = 0;
    // A server that copies the port's events into a buffer of its own drops
    // the whole cycle when they overflow it: a cycle takes no more than the
    // empty port buffer holds, counted as that copy counts, less a margin.
    std::size_t budget = jack_midi_max_event_size(buffer);
    budget = budget > 64 ? budget - 64 : budget;
    std::size_t spent = 0;
    while (true) {
        // The earlier of the two rings' heads; a withdrawn one is dropped.
        RingHeader present{};
        RingHeader ahead{};
        bool hasPresent = jack.outRing.head(present);
        bool hasAhead = jack.aheadRing.head(ahead);
        if (hasAhead && withdrawnRecord(jack, ahead)) {
            jack.aheadRing.drop(ahead);
            ++dropped;
            continue;
        }
        if (!hasPresent && !hasAhead) {
            break;
        }
        bool fromAhead =
            hasAhead &&
            (!hasPresent || ((present.flags & ringNextCycle) == 0 && ahead.time < present.time));
        RecordRing& ring = fromAhead ? jack.aheadRing : jack.outRing;
        RingHeader header = fromAhead ? ahead : present;
        jack_nframes_t offset = earliest;
        if ((header.flags & ringNextCycle) == 0) {
            std::int64_t inCycle = cycle.framesTo(header.time) + cycle.frames;
            if (inCycle >= static_cast<std::int64_t>(cycle.frames)) {
                break; // for a later cycle, and so is the other head
            }
            if (inCycle > static_cast<std::int64_t>(earliest)) {
                offset = static_cast<jack_nframes_t>(inCycle);
            }
        }
        std::size_t cost = eventCost(header.size);
        if (events > 0 && spent + cost > budget) {
            break; // the rest in the next cycles
        }
        jack_midi_data_t* event = jack_midi_event_reserve(buffer, offset, header.size);
        if (event == nullptr) {
            if (events > 0) {
                break; // the buffer is full: the rest in the next cycles
            }
            // Not even an empty buffer takes it: it can never go.
            ring.drop(header);
            jack.undeliverable.fetch_add(1, std::memory_order_release);
            continue;
        }
        ring.take(header, event);
        earliest = offset;
        spent += cost;
        ++events;
        ++written;
    }
    if (dropped > 0) {
        jack.withdrawn.fetch_add(dropped, std::memory_order_release);
    }
    if (written > 0) {
        jack.delivered.fetch_add(written, std::memory_order_release);
        jack.deliveredInCycle.store(jack.cycles.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_release);
    }
}

void readInput(JackClient& jack, jack_port_t* port, const Cycle& cycle) {
    void* buffer = jack_port_get_buffer(port, cycle.frames);
    std::uint32_t count = jack_midi_get_event_count(buffer);
    bool any = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event{};
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) {
            continue;
        }
        if (!jack.inRing.fits(event.size)) {
            continue; // the driver has not read for a long time: this one is lost
        }
        RingHeader header{cycle.usecsAt(event.time), static_cast<std::uint32_t>(event.size), 0, 0};
        jack.inRing.put(header, {event.buffer, event.size});
        any = true;
    }
    if (any) {
        JackClient::signal(jack.wakeFd);
    }
}

} // namespace

int process(jack_nframes_t frames, void* client) {
    auto& jack = *static_cast<JackClient*>(client);
    Cycle cycle = cycleOf(jack.client, frames);
    if (jack_port_t* out = jack.out.port.load(std::memory_order_acquire)) {
        void* buffer = jack_port_get_buffer(out, frames);
        jack_midi_clear_buffer(buffer);
        if (jack.outEventLimit.load(std::memory_order_relaxed) == 0) {
            jack.outEventLimit.store(jack_midi_max_event_size(buffer), std::memory_order_release);
        }
        if (jack.out.active.load(std::memory_order_acquire)) {
            writeOutput(jack, buffer, cycle);
        } else {
            // Left by a close that gave up: they count as gone.
            std::uint64_t skipped = jack.outRing.dropAll() + jack.aheadRing.dropAll();
            if (skipped > 0) {
                jack.withdrawn.fetch_add(skipped, std::memory_order_release);
            }
        }
    }
    if (jack_port_t* in = jack.in.port.load(std::memory_order_acquire)) {
        if (jack.in.active.load(std::memory_order_acquire)) {
            readInput(jack, in, cycle);
        }
    }
    jack.cycles.fetch_add(1, std::memory_order_release);
    if (jack.waiters.load(std::memory_order_acquire) > 0) {
        JackClient::signal(jack.progressFd);
    }
    return 0;
}

} // namespace mpu401::jackport
