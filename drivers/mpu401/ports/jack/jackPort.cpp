// The JACK ports "midi_out" and "midi_in" of the process's one client, on the
// driver's thread: registered as the settings ask and connected to a named
// port (jackPeer.cpp connects it again when it comes back); output handed to
// the process thread through the rings, play ahead of its time, and taken back
// by a withdrawal; input taken from it. What they promise is in mpu401(4).
#include "jackClient.h"
#include "midi/midiFramer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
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

// Takes what an eventfd counted, so that it no longer reads as readable.
void emptyWake(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(fd, &count, sizeof count);
}

// The port's peer, when it was named to one.
std::optional<jackport::JackPeer> peerOf(JackClient& jack, jackport::PortSlot& slot,
                                         unsigned long flags, const std::string& target,
                                         const std::string& connected) {
    if (target.empty()) {
        return std::nullopt;
    }
    return std::optional<jackport::JackPeer>(std::in_place, jack, slot, flags, target, connected);
}

class JackOutput final : public OutputPort {
  public:
    JackOutput(std::shared_ptr<JackClient> jack, const std::string& target,
               const std::string& connected)
        : jack_(std::move(jack)),
          peer_(peerOf(*jack_, jack_->out, JackPortIsOutput, target, connected)) {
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
        midi::frameMidi(framer_, bytes, [&](std::span<const std::uint8_t> message) {
            written = written && queue(message, due, now);
        });
        return written && !jack_->failed.load();
    }

    Time playLead() const override { return lead_; }

    // The process thread passes thru from our input by this route, in the
    // cycle the input came in.
    void setThru(midi::ThruRoute route) override {
        if (jack_ != nullptr) {
            jack_->thru.store(jackport::thruWord(route), std::memory_order_release);
        }
    }

    // The records of the ahead ring due after `after` are claimed, latest
    // first, and withdrawn, but for those due no later than the first one
    // found taken (or than what went by the output ring), which go as sent.
    Time withdraw(Time after) override {
        if (jack_ == nullptr || lead_ == Time(0)) {
            return after;
        }
        forgetTaken();
        Time horizon = std::max(after, presentDue_);
        // Latest due first, of equal times the last put first.
        std::vector<std::size_t> latestFirst;
        for (std::size_t i = handed_.size(); i-- > 0;) {
            if (handed_[i].due > horizon) {
                latestFirst.push_back(i);
            }
        }
        std::stable_sort(latestFirst.begin(), latestFirst.end(), [&](std::size_t a, std::size_t b) {
            return handed_[a].due > handed_[b].due;
        });
        std::vector<std::size_t> claimed;
        for (std::size_t i : latestFirst) {
            if (jackport::claimAhead(stateOf(handed_[i].seq))) {
                claimed.push_back(i);
                continue;
            }
            // Taken: on its way, and so is everything before it in the ring.
            horizon = std::max(horizon, handed_[i].due);
            break;
        }
        for (std::size_t i : claimed) {
            bool back = handed_[i].due > horizon;
            stateOf(handed_[i].seq)
                .store(back ? jackport::aheadWithdrawn : jackport::aheadPending,
                       std::memory_order_release);
            if (back) {
                handed_[i].seq = 0; // forgotten below
            }
        }
        std::erase_if(handed_, [](const Handed& h) { return h.seq == 0; });
        return horizon;
    }

    bool drain(Time) override { return jack_ != nullptr && allLeft() && !jack_->failed.load(); }

    LateOutput takeLate() override {
        if (jack_ == nullptr) {
            return {};
        }
        std::uint64_t skipped = jack_->skipped.load(std::memory_order_acquire);
        LateOutput late{skipped - skippedTold_,
                        jackport::usecs(jack_->longestLate.exchange(0, std::memory_order_relaxed))};
        skippedTold_ = skipped;
        return late;
    }

    // Written when the server goes away or its graph changes.
    int wakeFd() const override { return jack_ != nullptr ? jack_->outWakeFd : -1; }
    bool failed() const override { return jack_ != nullptr && jack_->failed.load(); }

    void takeNotices(Time now, std::vector<PortNotice>& notices) override {
        if (jack_ == nullptr) {
            return;
        }
        emptyWake(jack_->outWakeFd);
        if (peer_) {
            peer_->look(now, notices);
        }
        if (std::uint64_t held = jack_->heldUp.load(std::memory_order_acquire); held != heldTold_) {
            heldTold_ = held;
            if (std::string line = stalledLine(); !line.empty()) {
                notices.push_back({PortNotice::Kind::peerStalled, line});
            }
        }
    }

    void pause() override {
        if (jack_ != nullptr) {
            jackport::leaveGraph(*jack_);
        }
    }
    void resume() override {
        if (jack_ != nullptr) {
            jackport::joinGraph(*jack_);
        }
    }

    Time peerAbsence(Time now) const override { return peer_ ? peer_->absence(now) : Time(0); }

    std::string unconnectedLine() const override {
        jack_port_t* port = jack_ != nullptr ? jack_->out.port.load() : nullptr;
        return port != nullptr && jack_port_connected(port) == 0
                   ? mpu401::unconnectedLine(jackport::ourPort(port, true))
                   : "";
    }

    PortClosed close(Time) override {
        if (jack_ == nullptr) {
            return PortClosed::done();
        }
        JackClient& jack = *jack_;
        bool left = allLeft();
        bool failed = jack.failed.load();
        std::uint64_t tooLarge = jack.undeliverable.load(std::memory_order_acquire);
        jack.thru.store(0, std::memory_order_release);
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
    // The graph is held up while we run: by the ports that our output is
    // connected to, as far as we can tell, and none when there is none.
    std::string stalledLine() const {
        std::vector<std::string> peers = jackport::peersOf(jack_->out.port.load());
        if (peers.empty()) {
            return "";
        }
        std::string names = peers.front();
        for (std::size_t i = 1; i < peers.size(); ++i) {
            names += (i + 1 == peers.size() ? " or " : ", ") + peers[i];
        }
        // FluidSynth with its shell on the terminal is stopped by it in the background.
        bool fluidsynth = std::any_of(peers.begin(), peers.end(), [](const std::string& peer) {
            return peer.rfind("fluidsynth", 0) == 0;
        });
        return "MPU401: JACK port " + names +
               " is connected but not running, and holds the server's cycles up (stopped? 'fg' "
               "it" +
               (fluidsynth ? ", or start FluidSynth in the background with -is" : "") + ")";
    }

    // A record of the ahead ring not yet known to be gone.
    struct Handed {
        std::uint64_t seq;
        Time due;
    };

    std::atomic<std::uint8_t>& stateOf(std::uint64_t seq) {
        return jack_->aheadStates[seq % jackport::aheadSlots];
    }

    // Forgets the records that the process thread has taken, oldest first.
    void forgetTaken() {
        while (!handed_.empty() && stateOf(handed_.front().seq).load(std::memory_order_acquire) ==
                                       jackport::aheadTaken) {
            handed_.pop_front();
        }
    }

    // Everything sent has left: written into a buffer in a cycle that has
    // ended, and one cycle more for the ports that read ours (or withdrawn,
    // or skipped as too late). Bounded only by a server that fails or stalls.
    bool allLeft() {
        JackClient& jack = *jack_;
        std::uint64_t last = jack.queued;
        return jack.waitForCycles([&] {
            if (jack.recordsGone() < last) {
                return false;
            }
            return jack.cycles.load(std::memory_order_acquire) >
                   jack.deliveredInCycle.load(std::memory_order_acquire);
        });
    }

    bool queue(std::span<const std::uint8_t> message, Time due, Time now) {
        RingHeader header{0, static_cast<std::uint32_t>(message.size()), 0, 0};
        // Handed ahead: due later than a period from now (as far as an answer
        // to input dated by its frame can be). The rest (UART writes, a
        // stop's note-offs, thru that the card sends) goes by the output ring.
        bool ahead = lead_ > Time(0) && due > now + period_ + std::chrono::milliseconds(1);
        if (jack_->context.realClock) {
            header.time = jack_->jackTimeOf(due);
        } else {
            header.flags = jackport::ringNextCycle; // a virtual time has no relation to JACK's
        }
        jackport::RecordRing& ring = ahead ? jack_->aheadRing : jack_->outRing;
        if (!ring.fits(message.size()) &&
            !jack_->waitForCycles([&] { return ring.fits(message.size()); })) {
            return false;
        }
        if (ahead) {
            header.seq = ++aheadSeq_;
            // The slot's last record has left the ring, which never holds
            // aheadSlots of them, and is forgotten.
            forgetTaken();
            while (!handed_.empty() && handed_.front().seq + jackport::aheadSlots <= header.seq) {
                handed_.pop_front();
            }
            stateOf(header.seq).store(jackport::aheadPending, std::memory_order_release);
            handed_.push_back({header.seq, due});
        } else {
            presentDue_ = std::max(presentDue_, due);
        }
        ring.put(header, message);
        ++jack_->queued;
        return true;
    }

    std::shared_ptr<JackClient> jack_;
    std::optional<jackport::JackPeer> peer_;
    midi::MidiFramer framer_;
    Time period_{0};
    Time lead_{0};               // 0 on the virtual clock
    std::uint64_t aheadSeq_ = 0; // the last record put into the ahead ring
    std::deque<Handed> handed_;  // the ahead ring's records, oldest first
    Time presentDue_{0};         // the latest due time put into the output ring
    std::uint64_t skippedTold_ = 0;
    std::uint64_t heldTold_ = 0;
};

class JackInput final : public InputPort {
  public:
    JackInput(std::shared_ptr<JackClient> jack, const std::string& target,
              const std::string& connected)
        : jack_(std::move(jack)),
          peer_(peerOf(*jack_, jack_->in, JackPortIsInput, target, connected)),
          rate_(jack_get_sample_rate(jack_->client)),
          missedSaid_(jack_->missedFrames.load(std::memory_order_acquire)) {}

    // Each event's time is its own frame's, so that an answer dated by its
    // input leaves exactly one period after it; it can lie up to a period
    // after the moment of reading. The virtual clock's has no relation to
    // JACK's: input arrives now.
    bool receive(std::vector<TimedMidi>& arrived) override {
        if (jack_ == nullptr) {
            return false;
        }
        jack_->takeArrivals(jack_->inRing, arrived);
        return !jack_->failed.load();
    }

    int wakeFd() const override { return jack_ != nullptr ? jack_->wakeFd : -1; }

    // What came in a cycle is read once the cycle has run.
    Time delay() const override {
        if (jack_ == nullptr || !jack_->context.realClock || rate_ == 0) {
            return Time(0);
        }
        return Time(std::int64_t{jack_get_buffer_size(jack_->client)} * 1'000'000'000 / rate_);
    }

    void close() override {
        if (jack_ != nullptr) {
            jack_->in.active.store(false, std::memory_order_release);
            jack_.reset();
        }
    }

    void pause() override {
        if (jack_ != nullptr) {
            jackport::leaveGraph(*jack_);
        }
    }
    void resume() override {
        if (jack_ != nullptr) {
            jackport::joinGraph(*jack_);
        }
    }

    // The wake-up descriptor was emptied by receive.
    void takeNotices(Time now, std::vector<PortNotice>& notices) override {
        if (jack_ == nullptr) {
            return;
        }
        // Lost only when something was connected to give it.
        std::uint64_t missed = jack_->missedFrames.load(std::memory_order_acquire);
        if (missed > missedSaid_ && rate_ > 0) {
            jack_port_t* port = jack_->in.port.load();
            if (port != nullptr && jack_port_connected(port) > 0) {
                notices.push_back(
                    {PortNotice::Kind::inputMissed, missedLine(missed - missedSaid_)});
            }
            missedSaid_ = missed;
        }
        if (peer_) {
            peer_->look(now, notices);
        }
    }

    Time peerAbsence(Time now) const override { return peer_ ? peer_->absence(now) : Time(0); }

    std::string unconnectedLine() const override {
        jack_port_t* port = jack_ != nullptr ? jack_->in.port.load() : nullptr;
        return port != nullptr && jack_port_connected(port) == 0
                   ? mpu401::unconnectedLine(jackport::ourPort(port, false))
                   : "";
    }

  private:
    std::string missedLine(std::uint64_t frames) const {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(frames) / rate_);
        jack_port_t* port = jack_->in.port.load();
        return std::string("MPU401: the program did not run for ") + seconds +
               " s and the JACK server skipped its cycles: what arrived at " +
               (port != nullptr ? jack_port_name(port) : "MIDI IN") + " then is lost";
    }

    std::shared_ptr<JackClient> jack_;
    std::optional<jackport::JackPeer> peer_;
    jack_nframes_t rate_;
    std::uint64_t missedSaid_;
};

// What the output and the input differ in, for the one open path.
struct Direction {
    const char* name;
    unsigned long flags;
    jackport::PortSlot JackClient::*slot;
};
constexpr Direction outward{"midi_out", JackPortIsOutput, &JackClient::out};
constexpr Direction inward{"midi_in", JackPortIsInput, &JackClient::in};

// Opens our port of one direction on the shared client: registered on its
// first open, connected to `target` when one is named, in use until its close.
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
    bool registeredNow = registered == nullptr;
    if (registeredNow) {
        registered = jackport::registerPort(*jack, direction.name, direction.flags, error);
        if (registered == nullptr) {
            return Opened::failed(error);
        }
    }
    std::string connected;
    if (!target.empty()) {
        connected = jackport::connectNamed(*jack, registered, direction.flags, target, error);
        if (connected.empty()) {
            if (registeredNow) {
                jack_port_unregister(jack->client, registered);
            }
            return Opened::failed(error);
        }
    }
    slot.port.store(registered, std::memory_order_release);
    // A port registered just now has no connection but the one it asked
    // for. (Asking the server costs a period with some: it waits for the
    // graph change the registration made.)
    std::string notice;
    if (target.empty() && (registeredNow || jack_port_connected(registered) == 0)) {
        notice = waitingLine(jackport::ourPort(registered, direction.flags == JackPortIsOutput));
    }
    slot.active.store(true, std::memory_order_release);
    jackport::awaitProcessing(*jack);
    Opened opened = Opened::opened(std::make_unique<Port>(std::move(jack), target, connected));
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
