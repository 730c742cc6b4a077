// The sequencer's client and its queues: each port of ours runs a queue of
// its own, on the finest timer the kernel offers, whose real time is paired
// with CLOCK_MONOTONIC so that driver times and queue times convert.
#pragma once

#include "machine/clock.h"

#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mpu401 {

inline constexpr const char* clientName = "mpu401";

/// Opens the sequencer for `streams` as our client, without blocking, with
/// the library's own messages silenced; null when it cannot be opened.
snd_seq_t* openSequencer(int streams);

/// A queue's real time in nanoseconds, and back (times before 0 are 0).
std::int64_t nsOf(const snd_seq_real_time_t& time);
snd_seq_real_time_t realTimeOf(std::int64_t ns);

// A running queue and where its real time stands against CLOCK_MONOTONIC.
struct Queue {
    int id = -1;
    machine::ClockPairing clock; // the queue's real time against CLOCK_MONOTONIC
};

/// A queue's real time in nanoseconds, as the sequencer tells it: the time
/// of its last timer tick carried on to the moment asked, so never behind
/// what the queue has sent by; none when it cannot be asked.
std::optional<std::int64_t> alsaQueueTime(snd_seq_t* seq, int queue);

/// A running queue's real time against CLOCK_MONOTONIC.
std::optional<machine::ClockPairing> pairQueue(snd_seq_t* seq, int queue);

/// Makes and starts a queue on the finest timer the kernel offers (the line
/// that says so when that is not the high-resolution timer, for the output,
/// in `timerLine`); false when the sequencer refused.
bool startQueue(snd_seq_t* seq, Queue& queue, std::string* timerLine);

} // namespace mpu401
