// The JACK ports: one client of the driver per process, "mpu401", with a MIDI
// output port "midi_out" and an input port "midi_in", registered as the
// settings ask and connected to a named port when one is given.
//
// Times. Every conversion between JACK microseconds and frames is done here,
// in signed 64-bit arithmetic, from the figures of the cycle at hand
// (jack_get_cycle_times: its first frame, its start in microseconds and the
// start of the next one). The server's own conversions are not used: some
// servers give nonsense for times before the current cycle, and a due time
// that has just passed is the common case on output.
//
// Output is sample-accurate: a message goes at the frame of its due time
// plus one period, a constant latency, so the spacing between messages is
// kept to the frame instead of every message landing on a period boundary.
// Messages go in the order they were sent, each no earlier in the cycle than
// the one before it; one that reaches the process thread after its frame has
// passed goes at the earliest frame still free in the cycle at hand. When a
// cycle's buffer is full, the rest waits in the ring for the next cycles, in
// order; nothing is dropped except a message too large for any buffer of the
// port, which counts as undelivered. A cycle carries no more than its empty
// buffer holds, counted with a header for each event: a server that copies
// the events into a buffer of its own (PipeWire) drops all of a cycle's
// events when they overflow that copy. Closing the output waits until the last
// message has left (written in a cycle that has ended, and one cycle more),
// and reports failure when it could not. The output buffer is cleared in
// every cycle while the port is registered, in use or not, so nothing stale
// is ever repeated.
//
// Input takes each event's own frame as its arrival time, so that an answer
// dated by its input leaves exactly one period after it; the frame's time can
// lie up to a period after the moment the driver reads it, and the driver
// takes input no later than its own present.
//
// The driver's thread and JACK's process thread meet in two lock-free
// single-reader single-writer rings and a few atomic counters; the process
// callback never allocates or locks. It writes an eventfd when input came
// and, while the driver waits for the output to drain or for room in the
// ring, another one at the end of every cycle. A server that goes away marks
// the ports failed: sends and receives report it, and closing neither waits
// for it nor hangs.
//
// Play runs ahead: on the real clock the card hands each played message to
// the port a lead of some periods before it is due, so that the process
// thread places it on its frame whenever the driver's thread runs, even when
// that thread wakes late on a loaded machine. Those messages travel in a ring
// of their own (the ahead ring); everything else (thru, UART writes, the
// note-offs of a stop) in the output ring, and the process thread takes from
// both by time. A stop withdraws what was handed ahead and is due after it:
// the process thread drops those records instead of sending them (they count
// as gone for a close).
//
// On the virtual clock due times have no relation to JACK's clock, so each
// message simply goes at the next cycle, and input arrives "now".
//
// Opening says what a person needs, for the driver to report: no server (and,
// where plain libjack finds none but a PipeWire socket is there, how to reach
// it); a named port that cannot be had, why, and the MIDI ports of the right
// direction that exist; a port registered without a connection, how to make
// one. A named connection is waited for until the server reports it made
// (PipeWire makes it some cycles later). libjack's own lines never reach
// standard error: its error functions are silenced, and standard error is
// sent to /dev/null while a client opens or closes.
#include "midi/midiFramer.h"
#include "port.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace mpu401 {
namespace {

constexpr const char* clientName = "mpu401";
constexpr std::size_t ringBytes = 1 << 16;
// Longer sysex is carried in pieces of this size (or of the largest event
// the port's buffer takes, when that is smaller).
constexpr std::size_t largestEvent = 4096;
// A wait for the process thread gives up when no cycle has ended for this
// long: the server has stalled.
constexpr int stallMilliseconds = 2000;
// A list of ports in a message stops after this many names.
constexpr std::size_t listedPorts = 20;

// The lead that play is handed ahead by: some periods, and at least enough
// for the driver's thread to wake late on a loaded machine (with every core
// busy it was seen to wake up to 20 ms late, now and then 30 ms).
constexpr int leadPeriods = 4;
constexpr std::chrono::milliseconds shortestLead{50};
constexpr std::chrono::milliseconds longestLead{150};

// A record in a ring: this header, then `size` bytes of one MIDI message.
struct RingHeader {
    std::int64_t time;   // JACK microseconds: due for output, arrival for input
    std::uint32_t size;  // of the message that follows
    std::uint32_t flags; // output only: ringNextCycle
    std::uint64_t seq;   // the ahead ring only: counts its records from 1
};
// The message goes at the next cycle, whatever its time (the virtual clock).
constexpr std::uint32_t ringNextCycle = 1;

void ignoreMessage(const char*) {}

void silenceLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(ignoreMessage);
        jack_set_info_function(ignoreMessage);
    });
}

// Standard error sent to /dev/null while it lives. Some of what libjack uses
// writes there itself, past its error function (its metadata database, about
// a /dev/shm it cannot use): the driver's own line is the only one a person
// sees. Only the driver's thread opens and closes clients.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            ::dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_ = -1;
};

jack_client_t* openClient(const char* name) {
    silenceLibrary();
    QuietStderr quiet;
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

void closeClient(jack_client_t* client) {
    QuietStderr quiet;
    jack_client_close(client);
}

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

struct JackClient {
    jack_client_t* client = nullptr;
    // Ports stay registered until the client closes; `outActive` and
    // `inActive` say which are in use.
    std::atomic<jack_port_t*> outPort{nullptr};
    std::atomic<jack_port_t*> inPort{nullptr};
    std::atomic<bool> outActive{false};
    std::atomic<bool> inActive{false};
    jack_ringbuffer_t* outRing = nullptr;
    jack_ringbuffer_t* aheadRing = nullptr; // play handed ahead of its time
    jack_ringbuffer_t* inRing = nullptr;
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

    ~JackClient() {
        if (client != nullptr) {
            if (!failed.load()) {
                jack_deactivate(client);
            }
            closeClient(client);
        }
        if (outRing != nullptr) {
            jack_ringbuffer_free(outRing);
        }
        if (aheadRing != nullptr) {
            jack_ringbuffer_free(aheadRing);
        }
        if (inRing != nullptr) {
            jack_ringbuffer_free(inRing);
        }
        for (int fd : {wakeFd, progressFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    std::uint64_t recordsGone() const {
        return delivered.load(std::memory_order_acquire) +
               undeliverable.load(std::memory_order_acquire) +
               withdrawn.load(std::memory_order_acquire);
    }

    static void signal(int fd) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    }

    // JACK's time, in microseconds, of a driver time, and back.
    std::int64_t jackTimeOf(Time driverTime) const {
        return jackClock.otherOf(context.monotonicOf(driverTime)).count() / 1000;
    }

    Time driverTimeOf(std::int64_t jackTime) const {
        return context.driverTimeOf(jackClock.monotonicOf(Time(jackTime * 1000)));
    }

    // Waits until `done` holds, the server fails or stalls, or `limit` has
    // passed; whether `done` held. Woken by the process thread at the end of
    // each cycle, no polling.
    template <typename Done>
    bool waitForCycles(Done&& done, std::chrono::milliseconds limit = std::chrono::hours(24)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        waiters.fetch_add(1);
        std::uint64_t seen = cycles.load(std::memory_order_acquire);
        int quiet = 0; // milliseconds without a cycle
        bool result = false;
        while (true) {
            if (done()) {
                result = true;
                break;
            }
            if (failed.load() || quiet >= stallMilliseconds ||
                std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            pollfd ready{progressFd, POLLIN, 0};
            constexpr int slice = 100;
            int got = ::poll(&ready, 1, slice);
            std::uint64_t count = 0;
            if (got > 0) {
                [[maybe_unused]] ssize_t read = ::read(progressFd, &count, sizeof count);
            }
            std::uint64_t now = cycles.load(std::memory_order_acquire);
            quiet = now != seen ? 0 : quiet + (got > 0 ? 0 : slice);
            seen = now;
        }
        waiters.fetch_sub(1);
        return result;
    }
};

// --- The process thread ------------------------------------------------------

// Drops every complete record of a ring; how many.
std::uint64_t skipRecords(jack_ringbuffer_t* ring) {
    std::uint64_t count = 0;
    RingHeader header{};
    while (jack_ringbuffer_read_space(ring) >= sizeof header) {
        jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&header), sizeof header);
        if (jack_ringbuffer_read_space(ring) < sizeof header + header.size) {
            break;
        }
        jack_ringbuffer_read_advance(ring, sizeof header + header.size);
        ++count;
    }
    return count;
}

// What an event takes of a cycle's budget: its bytes in 8-byte words and a
// header, as servers that carry MIDI in a buffer of their own lay it out.
std::size_t eventCost(std::size_t size) {
    return 16 + (size + 7) / 8 * 8;
}

// Whether a complete record heads the ring; its header into `header`.
bool headRecord(jack_ringbuffer_t* ring, RingHeader& header) {
    if (jack_ringbuffer_read_space(ring) < sizeof header) {
        return false;
    }
    jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&header), sizeof header);
    return jack_ringbuffer_read_space(ring) >= sizeof header + header.size;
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
        bool hasPresent = headRecord(jack.outRing, present);
        bool hasAhead = headRecord(jack.aheadRing, ahead);
        if (hasAhead && withdrawnRecord(jack, ahead)) {
            jack_ringbuffer_read_advance(jack.aheadRing, sizeof ahead + ahead.size);
            ++dropped;
            continue;
        }
        if (!hasPresent && !hasAhead) {
            break;
        }
        bool fromAhead =
            hasAhead &&
            (!hasPresent || ((present.flags & ringNextCycle) == 0 && ahead.time < present.time));
        jack_ringbuffer_t* ring = fromAhead ? jack.aheadRing : jack.outRing;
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
            jack_ringbuffer_read_advance(ring, sizeof header + header.size);
            jack.undeliverable.fetch_add(1, std::memory_order_release);
            continue;
        }
        jack_ringbuffer_read_advance(ring, sizeof header);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(event), header.size);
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
        RingHeader header{cycle.usecsAt(event.time), static_cast<std::uint32_t>(event.size), 0, 0};
        if (jack_ringbuffer_write_space(jack.inRing) < sizeof header + event.size) {
            continue; // the driver has not read for a long time: this one is lost
        }
        jack_ringbuffer_write(jack.inRing, reinterpret_cast<const char*>(&header), sizeof header);
        jack_ringbuffer_write(jack.inRing, reinterpret_cast<const char*>(event.buffer), event.size);
        any = true;
    }
    if (any) {
        JackClient::signal(jack.wakeFd);
    }
}

int process(jack_nframes_t frames, void* argument) {
    auto& jack = *static_cast<JackClient*>(argument);
    Cycle cycle = cycleOf(jack.client, frames);
    if (jack_port_t* out = jack.outPort.load(std::memory_order_acquire)) {
        void* buffer = jack_port_get_buffer(out, frames);
        jack_midi_clear_buffer(buffer);
        if (jack.outEventLimit.load(std::memory_order_relaxed) == 0) {
            jack.outEventLimit.store(jack_midi_max_event_size(buffer), std::memory_order_release);
        }
        if (jack.outActive.load(std::memory_order_acquire)) {
            writeOutput(jack, buffer, cycle);
        } else {
            // Left by a close that gave up: they count as gone.
            std::uint64_t skipped = skipRecords(jack.outRing) + skipRecords(jack.aheadRing);
            if (skipped > 0) {
                jack.withdrawn.fetch_add(skipped, std::memory_order_release);
            }
        }
    }
    if (jack_port_t* in = jack.inPort.load(std::memory_order_acquire)) {
        if (jack.inActive.load(std::memory_order_acquire)) {
            readInput(jack, in, cycle);
        }
    }
    jack.cycles.fetch_add(1, std::memory_order_release);
    if (jack.waiters.load(std::memory_order_acquire) > 0) {
        JackClient::signal(jack.progressFd);
    }
    return 0;
}

void serverGone(void* argument) {
    auto& jack = *static_cast<JackClient*>(argument);
    jack.failed.store(true);
    JackClient::signal(jack.wakeFd);
    JackClient::signal(jack.progressFd);
}

void serverGoneWithReason(jack_status_t, const char*, void* argument) {
    serverGone(argument);
}

// --- Messages ------------------------------------------------------------------

// The folder of PipeWire's libjack on this machine, empty when it is not installed.
std::string pipewireJackFolder() {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack",
                               "/usr/lib/aarch64-linux-gnu/pipewire-0.3/jack",
                               "/usr/lib/i386-linux-gnu/pipewire-0.3/jack",
                               "/usr/lib64/pipewire-0.3/jack", "/usr/lib/pipewire-0.3/jack"}) {
        std::error_code ignored;
        if (std::filesystem::exists(std::string(folder) + "/libjack.so.0", ignored)) {
            return folder;
        }
    }
    return "";
}

// Whether the libjack this process runs on is PipeWire's.
bool onPipewireLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    return std::string(info.dli_fname).find("pipewire") != std::string::npos;
}

// Whether a PipeWire server's socket is where PipeWire's clients look for it.
bool pipewireSocketPresent() {
    const char* folder = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (folder == nullptr || *folder == '\0') {
        folder = std::getenv("XDG_RUNTIME_DIR");
    }
    if (folder == nullptr || *folder == '\0') {
        return false;
    }
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    std::error_code ignored;
    std::filesystem::path socket =
        name.front() == '/' ? std::filesystem::path(name) : std::filesystem::path(folder) / name;
    return std::filesystem::is_socket(socket, ignored);
}

std::string noServerMessage() {
    if (!onPipewireLibrary() && pipewireSocketPresent()) {
        std::string folder = pipewireJackFolder();
        if (folder.empty()) {
            return "MPU401: no JACK server is running, but a PipeWire server is: install "
                   "pipewire-jack and run the program under pw-jack";
        }
        return "MPU401: no JACK server is running, but a PipeWire server is: run the program "
               "under pw-jack, or with " +
               folder + " on LD_LIBRARY_PATH";
    }
    return "MPU401: no JACK server is running";
}

// Why `target` cannot be connected to our port of direction `ours` (one of
// JackPortIsOutput, JackPortIsInput), and the MIDI ports that could.
std::string unconnectableMessage(jack_client_t* client, const std::string& target,
                                 unsigned long ours) {
    // Our output connects to an input, our input to an output.
    unsigned long wanted = ours == JackPortIsOutput ? JackPortIsInput : JackPortIsOutput;
    const char* wantedName = wanted == JackPortIsInput ? "input" : "output";
    std::string reason;
    jack_port_t* port = jack_port_by_name(client, target.c_str());
    if (port == nullptr) {
        reason = "there is no such port";
    } else if (const char* type = jack_port_type(port);
               type == nullptr || std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) != 0) {
        reason = std::strcmp(type != nullptr ? type : "", JACK_DEFAULT_AUDIO_TYPE) == 0
                     ? "it is an audio port"
                     : "it is not a MIDI port";
    } else if ((jack_port_flags(port) & wanted) == 0) {
        reason = std::string("it is not a MIDI ") + wantedName;
    } else {
        reason = "the server refused the connection";
    }
    std::string message = "MPU401: cannot connect to JACK port '" + target + "': " + reason;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, wanted);
    std::vector<std::string> others;
    for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        if (std::strncmp(names[i], "mpu401:", 7) != 0) {
            others.emplace_back(names[i]);
        }
    }
    if (names != nullptr) {
        jack_free(names);
    }
    if (others.empty()) {
        return message + "\nMPU401: there are no JACK MIDI " + wantedName + "s to connect to";
    }
    message += std::string("\nMPU401: the JACK MIDI ") + wantedName + "s are:";
    for (std::size_t i = 0; i < others.size() && i < listedPorts; ++i) {
        message += "\n  " + others[i];
    }
    if (others.size() > listedPorts) {
        message += "\n  ... and " + std::to_string(others.size() - listedPorts) +
                   " more (jack_lsp -t lists them all)";
    }
    return message;
}

// --- The client, shared by the output and the input ----------------------------

std::mutex clientMutex;
std::weak_ptr<JackClient> sharedClient;

std::shared_ptr<JackClient> connectClient(const PortContext& context, std::string& error) {
    std::lock_guard<std::mutex> lock(clientMutex);
    if (auto existing = sharedClient.lock(); existing != nullptr && !existing->failed.load()) {
        return existing;
    }
    auto jack = std::make_shared<JackClient>();
    jack->context = context;
    jack->client = openClient(clientName);
    if (jack->client == nullptr) {
        error = noServerMessage();
        return nullptr;
    }
    jack->outRing = jack_ringbuffer_create(ringBytes);
    jack->aheadRing = jack_ringbuffer_create(ringBytes);
    jack->inRing = jack_ringbuffer_create(ringBytes);
    jack->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    jack->progressFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (jack->outRing == nullptr || jack->aheadRing == nullptr || jack->inRing == nullptr ||
        jack->wakeFd < 0 || jack->progressFd < 0) {
        error = "MPU401: cannot set up the JACK client";
        return nullptr;
    }
    // The process thread must not fault pages in.
    jack_ringbuffer_mlock(jack->outRing);
    jack_ringbuffer_mlock(jack->aheadRing);
    jack_ringbuffer_mlock(jack->inRing);
    jack->jackClock = *pairWithMonotonic([] {
        return std::optional<Time>(Time(static_cast<std::int64_t>(jack_get_time()) * 1000));
    });
    jack_set_process_callback(jack->client, process, jack.get());
    // Servers call one or the other when they go away (PipeWire's libjack
    // only the plain one).
    jack_on_info_shutdown(jack->client, serverGoneWithReason, jack.get());
    jack_on_shutdown(jack->client, serverGone, jack.get());
    if (jack_activate(jack->client) != 0) {
        error = "MPU401: cannot activate the JACK client";
        return nullptr;
    }
    sharedClient = jack;
    return jack;
}

// Registers one of our ports and connects it to `target` when one is named.
jack_port_t* registerPort(JackClient& jack, const char* name, unsigned long flags,
                          const std::string& target, std::string& error) {
    jack_port_t* port = jack_port_register(jack.client, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (port == nullptr) {
        error = std::string("MPU401: cannot register the JACK port '") + name + "'";
        return nullptr;
    }
    if (!target.empty()) {
        bool output = (flags & JackPortIsOutput) != 0;
        const char* ours = jack_port_name(port);
        int result = output ? jack_connect(jack.client, ours, target.c_str())
                            : jack_connect(jack.client, target.c_str(), ours);
        if (result != 0 && result != EEXIST) {
            error = unconnectableMessage(jack.client, target, flags);
            jack_port_unregister(jack.client, port);
            return nullptr;
        }
        // Some servers make the connection some cycles after the call: wait
        // until it is there, so that the first messages reach it.
        jack.waitForCycles([&] { return jack_port_connected_to(port, target.c_str()) != 0; },
                           std::chrono::seconds(1));
    }
    return port;
}

// The line for a port that is open but connected to nothing.
std::string waitingMessage(jack_port_t* port, bool output) {
    std::string name = jack_port_name(port);
    return "MPU401: JACK port " + name + " waits for a connection; make one with 'jack_connect " +
           (output ? name + " CLIENT:PORT" : "CLIENT:PORT " + name) +
           "' or a patchbay ('jack_lsp -t' lists the ports)";
}

class JackOutput final : public OutputPort {
  public:
    explicit JackOutput(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {
        framer_.sysexLimit = largestEvent;
        jack_nframes_t rate = jack_get_sample_rate(jack_->client);
        jack_nframes_t frames = jack_get_buffer_size(jack_->client);
        period_ = rate > 0 ? Time(std::int64_t{frames} * 1'000'000'000 / rate) : Time(0);
        if (jack_->context.realClock) {
            lead_ = std::clamp<Time>(leadPeriods * period_, shortestLead, longestLead);
        }
    }

    bool send(std::span<const std::uint8_t> bytes, Time due, Time now) override {
        if (jack_ == nullptr) {
            return false; // closed
        }
        // Sysex goes in pieces that the port's buffer takes, once a cycle has
        // told how large an event that is.
        std::size_t limit = jack_->outEventLimit.load(std::memory_order_acquire);
        framer_.sysexLimit = limit > 0 ? std::min(limit, largestEvent) : largestEvent;
        bool written = true;
        frameMidi(framer_, bytes, [&](std::span<const std::uint8_t> message) {
            written = written && queue(message, due, now);
        });
        return written && !jack_->failed.load();
    }

    Time playLead() const override { return lead_; }

    // What was handed ahead and is due after `after` does not leave; the
    // note-offs of the stop that follow go by the output ring.
    void withdraw(Time after) override {
        if (jack_ == nullptr || lead_ == Time(0)) {
            return;
        }
        jack_->withdrawnAfter.store(jack_->jackTimeOf(after), std::memory_order_release);
        jack_->withdrawnSeq.store(aheadSeq_, std::memory_order_release);
    }

    // The client's wake-up descriptor: written when the server goes away (and
    // when input arrives, which the input port takes).
    int wakeFd() const override { return jack_ != nullptr ? jack_->wakeFd : -1; }
    bool failed() const override { return jack_ != nullptr && jack_->failed.load(); }

    PortClosed close(Time) override {
        if (jack_ == nullptr) {
            return PortClosed::done();
        }
        // Everything sent leaves before the port closes: written into a
        // buffer in a cycle that has ended, and one cycle more for the ports
        // that read ours (or withdrawn by a stop). Bounded only by a server
        // that fails or stalls.
        JackClient& jack = *jack_;
        std::uint64_t last = jack.queued;
        bool left = jack.waitForCycles([&] {
            if (jack.recordsGone() < last) {
                return false;
            }
            return jack.cycles.load(std::memory_order_acquire) >
                   jack.deliveredInCycle.load(std::memory_order_acquire);
        });
        bool failed = jack.failed.load();
        std::uint64_t tooLarge = jack.undeliverable.load(std::memory_order_acquire);
        jack.outActive.store(false, std::memory_order_release);
        jack_.reset();
        if (failed) {
            return PortClosed::failed("MPU401: the JACK server stopped before MIDI OUT was sent");
        }
        if (!left) {
            return PortClosed::failed(
                "MPU401: the JACK server stopped processing before MIDI OUT was sent");
        }
        if (tooLarge > 0) {
            return PortClosed::failed("MPU401: " + std::to_string(tooLarge) +
                                      " MIDI OUT messages were too large for the JACK port");
        }
        return PortClosed::done();
    }

  private:
    bool queue(std::span<const std::uint8_t> message, Time due, Time now) {
        RingHeader header{0, static_cast<std::uint32_t>(message.size()), 0, 0};
        // Handed ahead: due later than a period from now (as far as an answer
        // to input dated by its frame can be).
        bool ahead = lead_ > Time(0) && due > now + period_ + std::chrono::milliseconds(1);
        if (jack_->context.realClock) {
            header.time = jack_->jackTimeOf(due);
        } else {
            header.flags = ringNextCycle;
        }
        if (ahead) {
            header.seq = ++aheadSeq_;
        }
        jack_ringbuffer_t* ring = ahead ? jack_->aheadRing : jack_->outRing;
        record_.resize(sizeof header + message.size());
        std::memcpy(record_.data(), &header, sizeof header);
        std::memcpy(record_.data() + sizeof header, message.data(), message.size());
        if (jack_ringbuffer_write_space(ring) < record_.size() && !jack_->waitForCycles([&] {
                return jack_ringbuffer_write_space(ring) >= record_.size();
            })) {
            return false;
        }
        // One write, so the process thread sees the whole record or none of it.
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(record_.data()), record_.size());
        ++jack_->queued;
        return true;
    }

    std::shared_ptr<JackClient> jack_;
    MidiFramer framer_;
    std::vector<std::uint8_t> record_;
    Time period_{0};
    Time lead_{0};               // 0 on the virtual clock
    std::uint64_t aheadSeq_ = 0; // the last record put into the ahead ring
};

class JackInput final : public InputPort {
  public:
    explicit JackInput(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {}

    bool receive(std::vector<TimedMidi>& arrived) override {
        if (jack_ == nullptr) {
            return false;
        }
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(jack_->wakeFd, &count, sizeof count);
        jack_ringbuffer_t* ring = jack_->inRing;
        while (jack_ringbuffer_read_space(ring) >= sizeof(RingHeader)) {
            RingHeader header{};
            jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&header), sizeof header);
            if (jack_ringbuffer_read_space(ring) < sizeof header + header.size) {
                break;
            }
            jack_ringbuffer_read_advance(ring, sizeof header);
            TimedMidi midi;
            midi.time =
                jack_->context.realClock ? jack_->driverTimeOf(header.time) : jack_->context.now();
            midi.bytes.resize(header.size);
            jack_ringbuffer_read(ring, reinterpret_cast<char*>(midi.bytes.data()), header.size);
            arrived.push_back(std::move(midi));
        }
        return !jack_->failed.load();
    }

    int wakeFd() const override { return jack_ != nullptr ? jack_->wakeFd : -1; }

    void close() override {
        if (jack_ != nullptr) {
            jack_->inActive.store(false, std::memory_order_release);
            jack_.reset();
        }
    }

  private:
    std::shared_ptr<JackClient> jack_;
};

} // namespace

OutputOpened openJackOutput(const std::string& port, const PortContext& context) {
    std::string error;
    std::shared_ptr<JackClient> jack = connectClient(context, error);
    if (jack == nullptr) {
        return OutputOpened::failed(error);
    }
    jack_port_t* registered = jack->outPort.load();
    if (registered == nullptr) {
        registered = registerPort(*jack, "midi_out", JackPortIsOutput, port, error);
        if (registered == nullptr) {
            return OutputOpened::failed(error);
        }
        jack->outPort.store(registered, std::memory_order_release);
    }
    std::string notice;
    if (port.empty() && jack_port_connected(registered) == 0) {
        notice = waitingMessage(registered, true);
    }
    jack->outActive.store(true, std::memory_order_release);
    OutputOpened opened = OutputOpened::opened(std::make_unique<JackOutput>(std::move(jack)));
    opened.notice = notice;
    return opened;
}

InputOpened openJackInput(const std::string& port, const PortContext& context) {
    std::string error;
    std::shared_ptr<JackClient> jack = connectClient(context, error);
    if (jack == nullptr) {
        return InputOpened::failed(error);
    }
    jack_port_t* registered = jack->inPort.load();
    if (registered == nullptr) {
        registered = registerPort(*jack, "midi_in", JackPortIsInput, port, error);
        if (registered == nullptr) {
            return InputOpened::failed(error);
        }
        jack->inPort.store(registered, std::memory_order_release);
    }
    std::string notice;
    if (port.empty() && jack_port_connected(registered) == 0) {
        notice = waitingMessage(registered, false);
    }
    jack->inActive.store(true, std::memory_order_release);
    InputOpened opened = InputOpened::opened(std::make_unique<JackInput>(std::move(jack)));
    opened.notice = notice;
    return opened;
}

bool jackServerRunning() {
    jack_client_t* probe = openClient("mpu401-probe");
    if (probe == nullptr) {
        return false;
    }
    closeClient(probe);
    return true;
}

} // namespace mpu401
