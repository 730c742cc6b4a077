// The JACK ports: one client of the driver per process, "mpu401", with a MIDI
// output port "midi_out" and an input port "midi_in", registered as the
// settings ask and connected to a named port when one is given.
//
// Output is sample-accurate: each message is written at the frame of its due
// time plus one period, a constant latency, so the spacing between messages
// is kept to the frame instead of every message landing on a period boundary.
// A message that reaches the process thread after its frame has passed goes
// at the earliest frame still free in the cycle at hand. Input takes each
// event's own frame as its arrival time, so that an answer dated by its
// input leaves exactly one period after it; the frame's time can lie up to a
// period after the moment the driver reads it, and the driver takes input no
// later than its own present.
//
// The driver's thread and JACK's process thread meet only in two lock-free
// single-reader single-writer rings; the process callback never allocates or
// locks. A server that goes away marks the ports failed: sends and receives
// report it, and closing neither waits for it nor hangs.
//
// On the virtual clock due times have no relation to JACK's clock, so each
// message simply goes at the next cycle, and input arrives "now".
#include "midiFramer.h"
#include "port.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace mpu401 {
namespace {

constexpr const char* clientName = "mpu401";
constexpr std::size_t ringBytes = 1 << 16;
// Longer sysex is carried in pieces of this size.
constexpr std::size_t largestEvent = 4096;
// How long a send waits for room in a ring that the server does not empty.
constexpr std::chrono::milliseconds fullRingWait{1000};

// A record in a ring: this header, then `size` bytes.
struct RingHeader {
    jack_time_t time; // JACK microseconds: due for output, arrival for input
    std::uint32_t size;
    std::uint32_t asap; // output only: at the next cycle, whatever the time
};

void ignoreMessage(const char*) {}

void silenceLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(ignoreMessage);
        jack_set_info_function(ignoreMessage);
    });
}

std::int64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

jack_client_t* openClient(const char* name) {
    silenceLibrary();
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

struct JackClient {
    jack_client_t* client = nullptr;
    std::atomic<jack_port_t*> outPort{nullptr};
    std::atomic<jack_port_t*> inPort{nullptr};
    // Ports stay registered until the client closes; the atomics say which are in use.
    jack_port_t* outRegistered = nullptr;
    jack_port_t* inRegistered = nullptr;
    jack_ringbuffer_t* outRing = nullptr;
    jack_ringbuffer_t* inRing = nullptr;
    int wakeFd = -1;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> cycles{0};
    // JACK's clock minus CLOCK_MONOTONIC, in microseconds.
    std::int64_t clockOffset = 0;
    PortContext context;

    ~JackClient() {
        if (client != nullptr) {
            if (!failed.load()) {
                jack_deactivate(client);
            }
            jack_client_close(client);
        }
        if (outRing != nullptr) {
            jack_ringbuffer_free(outRing);
        }
        if (inRing != nullptr) {
            jack_ringbuffer_free(inRing);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
    }

    jack_time_t jackTimeOf(Time driverTime) const {
        std::int64_t monotonic = (context.monotonicOrigin.count() + driverTime.count()) / 1000;
        return static_cast<jack_time_t>(std::max<std::int64_t>(monotonic + clockOffset, 0));
    }

    Time driverTimeOf(jack_time_t jackTime) const {
        std::int64_t monotonic = static_cast<std::int64_t>(jackTime) - clockOffset;
        return Time(monotonic * 1000 - context.monotonicOrigin.count());
    }

    Time driverNow() const {
        return Time(monotonicMicroseconds() * 1000 - context.monotonicOrigin.count());
    }
};

// --- The process thread ------------------------------------------------------

void writeOutput(JackClient& jack, jack_port_t* port, jack_nframes_t frames,
                 jack_nframes_t cycleStart) {
    void* buffer = jack_port_get_buffer(port, frames);
    jack_midi_clear_buffer(buffer);
    jack_nframes_t earliest = 0; // events go in order, never before this offset
    while (jack_ringbuffer_read_space(jack.outRing) >= sizeof(RingHeader)) {
        RingHeader header{};
        jack_ringbuffer_peek(jack.outRing, reinterpret_cast<char*>(&header), sizeof header);
        if (jack_ringbuffer_read_space(jack.outRing) < sizeof header + header.size) {
            break;
        }
        jack_nframes_t offset = earliest;
        if (header.asap == 0) {
            jack_nframes_t target = jack_time_to_frames(jack.client, header.time) + frames;
            auto ahead = static_cast<std::int32_t>(target - cycleStart);
            if (ahead >= static_cast<std::int32_t>(frames)) {
                break; // for a later cycle
            }
            if (ahead > static_cast<std::int32_t>(earliest)) {
                offset = static_cast<jack_nframes_t>(ahead);
            }
        }
        jack_midi_data_t* event = jack_midi_event_reserve(buffer, offset, header.size);
        if (event == nullptr) {
            break; // the port's buffer is full: the rest in the next cycle
        }
        jack_ringbuffer_read_advance(jack.outRing, sizeof header);
        jack_ringbuffer_read(jack.outRing, reinterpret_cast<char*>(event), header.size);
        earliest = offset;
    }
}

void readInput(JackClient& jack, jack_port_t* port, jack_nframes_t frames,
               jack_nframes_t cycleStart) {
    void* buffer = jack_port_get_buffer(port, frames);
    std::uint32_t count = jack_midi_get_event_count(buffer);
    bool any = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event{};
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) {
            continue;
        }
        RingHeader header{jack_frames_to_time(jack.client, cycleStart + event.time),
                          static_cast<std::uint32_t>(event.size), 0};
        if (jack_ringbuffer_write_space(jack.inRing) < sizeof header + event.size) {
            continue; // the driver has not read for a long time: this one is lost
        }
        jack_ringbuffer_write(jack.inRing, reinterpret_cast<const char*>(&header), sizeof header);
        jack_ringbuffer_write(jack.inRing, reinterpret_cast<const char*>(event.buffer), event.size);
        any = true;
    }
    if (any) {
        jack.wake();
    }
}

int process(jack_nframes_t frames, void* argument) {
    auto& jack = *static_cast<JackClient*>(argument);
    jack_nframes_t cycleStart = jack_last_frame_time(jack.client);
    if (jack_port_t* out = jack.outPort.load(std::memory_order_acquire)) {
        writeOutput(jack, out, frames, cycleStart);
    }
    if (jack_port_t* in = jack.inPort.load(std::memory_order_acquire)) {
        readInput(jack, in, frames, cycleStart);
    }
    jack.cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

void serverGone(jack_status_t, const char*, void* argument) {
    auto& jack = *static_cast<JackClient*>(argument);
    jack.failed.store(true);
    jack.wake();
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
        error = "MPU401: no JACK server is running";
        return nullptr;
    }
    jack->outRing = jack_ringbuffer_create(ringBytes);
    jack->inRing = jack_ringbuffer_create(ringBytes);
    jack->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (jack->outRing == nullptr || jack->inRing == nullptr || jack->wakeFd < 0) {
        error = "MPU401: cannot set up the JACK client";
        return nullptr;
    }
    // The process thread must not fault pages in.
    jack_ringbuffer_mlock(jack->outRing);
    jack_ringbuffer_mlock(jack->inRing);
    std::int64_t before = monotonicMicroseconds();
    jack_time_t jackNow = jack_get_time();
    std::int64_t after = monotonicMicroseconds();
    jack->clockOffset = static_cast<std::int64_t>(jackNow) - (before + after) / 2;
    jack_set_process_callback(jack->client, process, jack.get());
    jack_on_info_shutdown(jack->client, serverGone, jack.get());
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
            jack_port_unregister(jack.client, port);
            error = "MPU401: cannot connect to JACK port '" + target + "'";
            return nullptr;
        }
    }
    return port;
}

class JackOutput final : public OutputPort {
  public:
    explicit JackOutput(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {
        framer_.sysexLimit = largestEvent;
    }

    bool send(std::span<const std::uint8_t> bytes, Time due, Time) override {
        if (jack_ == nullptr) {
            return false; // closed
        }
        bool written = true;
        frameMidi(framer_, bytes, [&](std::span<const std::uint8_t> message) {
            written = written && queue(message, due);
        });
        return written && !jack_->failed.load();
    }

    // The client's wake-up descriptor: written when the server goes away (and
    // when input arrives, which the input port takes).
    int wakeFd() const override { return jack_ != nullptr ? jack_->wakeFd : -1; }
    bool failed() const override { return jack_ != nullptr && jack_->failed.load(); }

    PortClosed close(Time) override {
        if (jack_ == nullptr) {
            return PortClosed::done();
        }
        // Everything queued goes out before the client goes: the ring empties
        // within a period of the last due time, and the cycle after that has
        // written it. Bounded, so that a stalled server cannot hold the close.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        bool drained = false;
        std::uint64_t cycleSeen = 0;
        while (!jack_->failed.load() && std::chrono::steady_clock::now() < deadline) {
            std::uint64_t cycle = jack_->cycles.load(std::memory_order_acquire);
            if (!drained && jack_ringbuffer_read_space(jack_->outRing) == 0) {
                drained = true;
                cycleSeen = cycle;
            } else if (drained && cycle > cycleSeen + 1) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bool ok = !jack_->failed.load();
        jack_->outPort.store(nullptr, std::memory_order_release);
        jack_.reset();
        if (!ok) {
            return PortClosed::failed("MPU401: the JACK server stopped before MIDI OUT was sent");
        }
        return PortClosed::done();
    }

  private:
    bool queue(std::span<const std::uint8_t> message, Time due) {
        RingHeader header{0, static_cast<std::uint32_t>(message.size()), 0};
        if (jack_->context.realClock) {
            header.time = jack_->jackTimeOf(due);
        } else {
            header.asap = 1;
        }
        record_.resize(sizeof header + message.size());
        std::memcpy(record_.data(), &header, sizeof header);
        std::memcpy(record_.data() + sizeof header, message.data(), message.size());
        auto deadline = std::chrono::steady_clock::now() + fullRingWait;
        while (jack_ringbuffer_write_space(jack_->outRing) < record_.size()) {
            if (jack_->failed.load() || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One write, so the process thread sees the whole record or none of it.
        jack_ringbuffer_write(jack_->outRing, reinterpret_cast<const char*>(record_.data()),
                              record_.size());
        return true;
    }

    std::shared_ptr<JackClient> jack_;
    MidiFramer framer_;
    std::vector<std::uint8_t> record_;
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
                jack_->context.realClock ? jack_->driverTimeOf(header.time) : jack_->driverNow();
            midi.bytes.resize(header.size);
            jack_ringbuffer_read(ring, reinterpret_cast<char*>(midi.bytes.data()), header.size);
            arrived.push_back(std::move(midi));
        }
        return !jack_->failed.load();
    }

    int wakeFd() const override { return jack_ != nullptr ? jack_->wakeFd : -1; }

    void close() override {
        if (jack_ != nullptr) {
            jack_->inPort.store(nullptr, std::memory_order_release);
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
    if (jack->outRegistered == nullptr) {
        jack->outRegistered = registerPort(*jack, "midi_out", JackPortIsOutput, port, error);
        if (jack->outRegistered == nullptr) {
            return OutputOpened::failed(error);
        }
    }
    jack->outPort.store(jack->outRegistered, std::memory_order_release);
    return OutputOpened::opened(std::make_unique<JackOutput>(std::move(jack)));
}

InputOpened openJackInput(const std::string& port, const PortContext& context) {
    std::string error;
    std::shared_ptr<JackClient> jack = connectClient(context, error);
    if (jack == nullptr) {
        return InputOpened::failed(error);
    }
    if (jack->inRegistered == nullptr) {
        jack->inRegistered = registerPort(*jack, "midi_in", JackPortIsInput, port, error);
        if (jack->inRegistered == nullptr) {
            return InputOpened::failed(error);
        }
    }
    jack->inPort.store(jack->inRegistered, std::memory_order_release);
    return InputOpened::opened(std::make_unique<JackInput>(std::move(jack)));
}

bool jackServerRunning() {
    jack_client_t* probe = openClient("mpu401-probe");
    if (probe == nullptr) {
        return false;
    }
    jack_client_close(probe);
    return true;
}

} // namespace mpu401
