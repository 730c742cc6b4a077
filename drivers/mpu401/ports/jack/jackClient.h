// What the JACK port's files share: the one client of a process, which the
// output and the input stand on, and the process callback it runs.
//
// The driver's thread and JACK's process thread meet only in the client's
// rings and atomics; the fields that are neither are set before the client
// is activated, or are the driver's thread's alone.
#pragma once

#include "jackRing.h"
#include "port.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace mpu401::jackport {

// One of the client's ports: it stays registered until the client closes, and
// `active` says whether it is in use.
struct PortSlot {
    std::atomic<jack_port_t*> port{nullptr};
    std::atomic<bool> active{false};
};

// A time on JACK's clock, which counts microseconds.
inline Time usecs(std::int64_t jackTime) {
    return std::chrono::microseconds(jackTime);
}

struct JackClient {
    jack_client_t* client = nullptr;
    PortSlot out;
    PortSlot in;
    RecordRing outRing;
    RecordRing aheadRing; // play handed ahead of its time
    RecordRing inRing;
    int wakeFd = -1;     // input has come
    int progressFd = -1; // a cycle has ended while someone waits for one
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> cycles{0};
    // Output records written into a buffer, those that never could be, and
    // those a stop withdrew: together, every record that has left the rings.
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> undeliverable{0};
    std::atomic<std::uint64_t> withdrawn{0};
    // A stop's withdrawal: ahead records up to `withdrawnSeq` that are due
    // after `withdrawnAfter` (JACK microseconds) are dropped.
    std::atomic<std::int64_t> withdrawnAfter{0};
    std::atomic<std::uint64_t> withdrawnSeq{0};
    // Output records put into the rings (the driver's thread only).
    std::uint64_t queued = 0;
    // The cycle count at the end of the cycle that last wrote a record.
    std::atomic<std::uint64_t> deliveredInCycle{0};
    std::atomic<int> waiters{0};
    // The largest event the output buffer takes (0: not known yet).
    std::atomic<std::size_t> outEventLimit{0};
    // JACK's clock against CLOCK_MONOTONIC.
    ClockPairing jackClock;
    PortContext context;

    JackClient() = default;
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    std::uint64_t recordsGone() const {
        return delivered.load(std::memory_order_acquire) +
               undeliverable.load(std::memory_order_acquire) +
               withdrawn.load(std::memory_order_acquire);
    }

    // Writes an eventfd: safe on the process thread.
    static void signal(int fd);

    // JACK's time, in microseconds, of a driver time, and back.
    std::int64_t jackTimeOf(Time driverTime) const {
        Time jack = jackClock.otherOf(context.monotonicOf(driverTime));
        return std::chrono::duration_cast<std::chrono::microseconds>(jack).count();
    }
    Time driverTimeOf(std::int64_t jackTime) const {
        return context.driverTimeOf(jackClock.monotonicOf(usecs(jackTime)));
    }

    // Waits until `done` holds, the server fails or stalls, or `limit` has
    // passed; whether `done` held. Woken by the process thread at the end of
    // each cycle. The driver's thread only.
    bool waitForCycles(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::hours(24));
};

/// The process callback (jackProcess.cpp).
int process(jack_nframes_t frames, void* client);

/// The process's client, opened and activated on the first call and shared
/// while it lives; null with the line for a person in `error`.
std::shared_ptr<JackClient> connectClient(const PortContext& context, std::string& error);
/// Registers one of our ports (`flags`: its direction) and connects it to
/// `target` when one is named; null with the line in `error`.
jack_port_t* registerPort(JackClient& jack, const char* name, unsigned long flags,
                          const std::string& target, std::string& error);
/// The line for a port that is open but connected to nothing.
std::string waitingMessage(jack_port_t* port, bool output);

} // namespace mpu401::jackport
