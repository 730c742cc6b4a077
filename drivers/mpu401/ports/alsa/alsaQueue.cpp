// The sequencer's client and its queues: a queue on the finest timer the
// kernel offers, and its real time paired with CLOCK_MONOTONIC.
#include "alsaQueue.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace mpu401 {

using machine::Time;

namespace {

void ignoreError(const char*, int, const char*, int, const char*, ...) {}

void silenceLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(ignoreError); });
}

// The sequencer's timers, by their global numbers.
constexpr int highResolutionTimer = SND_TIMER_GLOBAL_HRTIMER;
constexpr int systemTimer = SND_TIMER_GLOBAL_SYSTEM;
/// What the high-resolution timer is asked for: the sequencer's highest
/// frequency, 6,250 Hz, so that a message leaves within 0.16 ms of its time
/// (half the time a MIDI byte takes on the wire). The kernel's default of
/// 1 kHz puts every message up to 1 ms late.
constexpr unsigned fineTimerHz = 6250;

// The resolution of a global timer of the kernel's, in nanoseconds; none when
// it has no such timer or cannot be asked.
std::optional<unsigned long> globalTimerResolution(int device) {
    snd_timer_query_t* query = nullptr;
    if (snd_timer_query_open(&query, "hw", 0) < 0) {
        return std::nullopt;
    }
    snd_timer_id_t* id = nullptr;
    snd_timer_ginfo_t* info = nullptr;
    snd_timer_id_alloca(&id);
    snd_timer_ginfo_alloca(&info);
    std::optional<unsigned long> resolution;
    snd_timer_id_set_class(id, SND_TIMER_CLASS_NONE);
    while (snd_timer_query_next_device(query, id) >= 0 &&
           snd_timer_id_get_class(id) != SND_TIMER_CLASS_NONE) {
        if (snd_timer_id_get_class(id) == SND_TIMER_CLASS_GLOBAL &&
            snd_timer_id_get_device(id) == device) {
            snd_timer_ginfo_set_tid(info, id);
            if (snd_timer_query_info(query, info) >= 0) {
                resolution = snd_timer_ginfo_get_resolution(info);
            }
            break;
        }
    }
    snd_timer_query_close(query);
    return resolution;
}

// Puts a queue on the high-resolution timer at fineTimerHz. The kernel loads
// that timer's module when it can, and takes its system timer when the
// timer is still missing: the line that says so, or an empty one.
std::string takeFinestTimer(snd_seq_t* seq, int queue) {
    snd_seq_queue_timer_t* timer = nullptr;
    snd_timer_id_t* id = nullptr;
    snd_seq_queue_timer_alloca(&timer);
    snd_timer_id_alloca(&id);
    if (snd_seq_get_queue_timer(seq, queue, timer) < 0) {
        return "";
    }
    snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
    snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
    snd_timer_id_set_card(id, -1);
    snd_timer_id_set_device(id, highResolutionTimer);
    snd_timer_id_set_subdevice(id, 0);
    snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
    snd_seq_queue_timer_set_id(timer, id);
    snd_seq_queue_timer_set_resolution(timer, fineTimerHz);
    snd_seq_set_queue_timer(seq, queue, timer);
    if (globalTimerResolution(highResolutionTimer)) {
        return "";
    }
    std::optional<unsigned long> grain = globalTimerResolution(systemTimer);
    if (!grain) {
        return ""; // the kernel's timers cannot be asked about: nothing to tell
    }
    char ms[32];
    std::snprintf(ms, sizeof ms, "%g", static_cast<double>(*grain) / 1e6);
    return std::string("MPU401: the ALSA sequencer has no high-resolution timer (kernel module "
                       "snd-hrtimer): MIDI OUT keeps to the system timer, up to ") +
           ms + " ms late (sudo modprobe snd-hrtimer)";
}

} // namespace

snd_seq_t* openSequencer(int streams) {
    silenceLibrary();
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", streams, SND_SEQ_NONBLOCK) < 0) {
        return nullptr;
    }
    snd_seq_set_client_name(seq, clientName);
    return seq;
}

std::int64_t nsOf(const snd_seq_real_time_t& time) {
    return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

snd_seq_real_time_t realTimeOf(std::int64_t ns) {
    ns = std::max<std::int64_t>(ns, 0);
    return {static_cast<unsigned>(ns / 1000000000), static_cast<unsigned>(ns % 1000000000)};
}

std::optional<std::int64_t> alsaQueueTime(snd_seq_t* seq, int queue) {
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    if (queue < 0 || snd_seq_get_queue_status(seq, queue, status) < 0) {
        return std::nullopt;
    }
    return nsOf(*snd_seq_queue_status_get_real_time(status));
}

std::optional<machine::ClockPairing> pairQueue(snd_seq_t* seq, int queue) {
    return machine::pairWithMonotonic([&]() -> std::optional<Time> {
        std::optional<std::int64_t> ns = alsaQueueTime(seq, queue);
        return ns ? std::optional<Time>(Time(*ns)) : std::nullopt;
    });
}

bool startQueue(snd_seq_t* seq, Queue& queue, std::string* timerLine) {
    queue.id = snd_seq_alloc_named_queue(seq, clientName);
    if (queue.id < 0) {
        return false;
    }
    std::string line = takeFinestTimer(seq, queue.id);
    if (timerLine != nullptr) {
        *timerLine = line;
    }
    if (snd_seq_start_queue(seq, queue.id, nullptr) < 0 || snd_seq_drain_output(seq) < 0) {
        return false;
    }
    std::optional<machine::ClockPairing> paired = pairQueue(seq, queue.id);
    if (!paired) {
        return false;
    }
    queue.clock = *paired;
    return true;
}

} // namespace mpu401
