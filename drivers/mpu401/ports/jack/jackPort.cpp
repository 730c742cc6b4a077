// The JACK ports: the output "midi_out" and the input "midi_in" of the
// process's one client "mpu401", registered as the settings ask and connected
// to a named port when one is given.
//
// Output: what is sent goes to the process thread through the rings, each
// message at its due time; closing waits until the last message has left
// (written in a cycle that has ended, and one cycle more), and reports failure
// when it could not. On the real clock play runs ahead: the card hands each
// played message over a lead of some periods before it is due, so that the
// process thread places it on its frame however late the driver's thread
// wakes on a loaded machine. Those messages travel in the ahead ring,
// everything else (thru, UART writes, the note-offs of a stop) in the output
// ring. A stop withdraws what was handed ahead and is due after it. A server
// that goes away fails sends and receives, and a close neither waits for it
// nor hangs.
//
// Input takes each event's own frame as its arrival time, so that an answer
// dated by its input leaves exactly one period after it; the frame's time can
// lie up to a period after the moment the driver reads it.
//
// On the virtual clock due times have no relation to JACK's clock, so each
// message simply goes at the next cycle, and input arrives "now".
#include "jackClient.h"
#include "midi/midiFramer.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace mpu401 {
namespace {

using jackport::JackClient;
using jackport::RingHeader;

// Longer sysex is carried in pieces of this size (or of the largest event
// the port's buffer takes, when that is smaller).
constexpr std::size_t largestEvent = 4096;

// The lead that play is handed ahead by: some periods, and at least enough
// for the driver's thread to wake late on a loaded machine (with every core
// busy it was seen to wake up to 20 ms late, now and then 30 ms).
constexpr int leadPeriods = 4;
constexpr std::chrono::milliseconds shortestLead{50};
constexpr std::chrono::milliseconds longestLead{150};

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
        jack.out.active.store(false, std::memory_order_release);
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
            header.flags = jackport::ringNextCycle;
        }
        if (ahead) {
            header.seq = ++aheadSeq_;
        }
        jackport::RecordRing& ring = ahead ? jack_->aheadRing : jack_->outRing;
        if (!ring.fits(message.size()) &&
            !jack_->waitForCycles([&] { return ring.fits(message.size()); })) {
            return false;
        }
        ring.put(header, message);
        ++jack_->queued;
        return true;
    }

    std::shared_ptr<JackClient> jack_;
    MidiFramer framer_;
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
        RingHeader header{};
        while (jack_->inRing.head(header)) {
            TimedMidi midi;
            midi.time =
                jack_->context.realClock ? jack_->driverTimeOf(header.time) : jack_->context.now();
            midi.bytes.resize(header.size);
            jack_->inRing.take(header, midi.bytes.data());
            arrived.push_back(std::move(midi));
        }
        return !jack_->failed.load();
    }

    int wakeFd() const override { return jack_ != nullptr ? jack_->wakeFd : -1; }

    void close() override {
        if (jack_ != nullptr) {
            jack_->in.active.store(false, std::memory_order_release);
            jack_.reset();
        }
    }

  private:
    std::shared_ptr<JackClient> jack_;
};

// What the output and the input differ in, for the one open path.
struct Direction {
    const char* name;
    unsigned long flags;
    jackport::PortSlot JackClient::*slot;
};
constexpr Direction outward{"midi_out", JackPortIsOutput, &JackClient::out};
constexpr Direction inward{"midi_in", JackPortIsInput, &JackClient::in};

// Opens our port of one direction on the shared client: registered (and
// connected to `target`) on its first open, in use until its close.
template <typename Port, typename Opened>
Opened openJackPort(const std::string& target, const PortContext& context,
                    const Direction& direction) {
    std::string error;
    std::shared_ptr<JackClient> jack = jackport::connectClient(context, error);
    if (jack == nullptr) {
        return Opened::failed(error);
    }
    jackport::PortSlot& slot = (*jack).*direction.slot;
    jack_port_t* registered = slot.port.load();
    if (registered == nullptr) {
        registered = jackport::registerPort(*jack, direction.name, direction.flags, target, error);
        if (registered == nullptr) {
            return Opened::failed(error);
        }
        slot.port.store(registered, std::memory_order_release);
    }
    std::string notice;
    if (target.empty() && jack_port_connected(registered) == 0) {
        notice = jackport::waitingMessage(registered, direction.flags == JackPortIsOutput);
    }
    slot.active.store(true, std::memory_order_release);
    Opened opened = Opened::opened(std::make_unique<Port>(std::move(jack)));
    opened.notice = notice;
    return opened;
}

} // namespace

OutputOpened openJackOutput(const std::string& port, const PortContext& context) {
    return openJackPort<JackOutput, OutputOpened>(port, context, outward);
}

InputOpened openJackInput(const std::string& port, const PortContext& context) {
    return openJackPort<JackInput, InputOpened>(port, context, inward);
}

} // namespace mpu401
