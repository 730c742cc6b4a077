// The ALSA sequencer ports: a client "mpu401" with a port "midi_out" that
// others subscribe to for our output, and one with a port "midi_in" that they
// write to, each connected to a named port when one is given (alsaPeer.cpp
// subscribes it again when it comes back); a port subscribed to the output
// while it runs gets the channels' state first (alsaState.cpp). On the real
// clock each port runs a queue of its own, which keeps the time: output is
// placed on it at its due time, input is stamped with it as it arrives. What
// they promise is in mpu401(4).
#include "alsaPeer.h"
#include "alsaQueue.h"
#include "alsaState.h"
#include "port.h"
#include "portHints.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace mpu401 {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t codecBuffer = 4096;
/// How far ahead of its due time play hands a message to the sequencer: well
/// above how late the driver wakes on a loaded machine (a few milliseconds at
/// worst on real hardware, tens in an emulated one). It adds no latency: the
/// message still leaves at its due time.
constexpr Time playAhead = 100ms;
/// How long a close waits beyond the last message's time for the queue to
/// deliver it; a hang guard.
constexpr Time closeBound = 2s;
/// How far past the queue's time a withdrawal begins to take messages back,
/// in nanoseconds: the queue runs on meanwhile, and the few system calls of
/// a withdrawal take microseconds, so a message dated that far ahead is still
/// on the queue when it is taken back unless the driver was held up longer.
constexpr std::int64_t withdrawMargin = 3'000'000;

// "14:0 'Midi Through Port-0'" for every port, but ours and the system's,
// that has all of `capabilities`.
std::vector<std::string> portLabels(snd_seq_t* seq, unsigned capabilities) {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    std::vector<std::string> labels;
    int own = snd_seq_client_id(seq);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        int id = snd_seq_client_info_get_client(client);
        if (id == own || id == SND_SEQ_CLIENT_SYSTEM ||
            std::strcmp(snd_seq_client_info_get_name(client), clientName) == 0) {
            continue;
        }
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            if ((snd_seq_port_info_get_capability(port) & capabilities) != capabilities) {
                continue;
            }
            labels.push_back(std::to_string(id) + ":" +
                             std::to_string(snd_seq_port_info_get_port(port)) + " '" +
                             snd_seq_port_info_get_name(port) + "'");
        }
    }
    return labels;
}

// Connects our port to or from `target` (into `address`); an empty string
// when it did, else the line that says why not.
std::string connect(snd_seq_t* seq, int port, const std::string& target, bool output,
                    snd_seq_addr_t& address) {
    unsigned wanted = output ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                             : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    const char* direction = output ? "to play into" : "to record from";
    std::optional<snd_seq_addr_t> named = alsaNamedPort(seq, target, output);
    if (!named) {
        return "MPU401: no ALSA port '" + target + "' " + direction +
               portChoices(alsaServer, output, portLabels(seq, wanted));
    }
    address = *named;
    int result = output ? snd_seq_connect_to(seq, port, address.client, address.port)
                        : snd_seq_connect_from(seq, port, address.client, address.port);
    if (result < 0) {
        return "MPU401: cannot connect to ALSA port '" + target + "': " + snd_strerror(result);
    }
    return "";
}

// The name of our port of that direction.
const char* portName(bool output) {
    return output ? "midi_out" : "midi_in";
}

// Our port as the lines that say how to connect it name it.
OurPort ourPort(snd_seq_t* seq, int port, bool output) {
    std::string address = std::to_string(snd_seq_client_id(seq)) + ":" + std::to_string(port);
    std::string name = std::string(clientName) + ":" + portName(output);
    return {alsaServer, name + " (" + address + ")", address, output};
}

// The line for a port that `auto` chose, when it is first used, if nothing is
// subscribed to it; empty when something is.
std::string unconnected(snd_seq_t* seq, int port, bool output) {
    return !alsaSubscribers(seq, port, output).empty()
               ? ""
               : unconnectedLine(ourPort(seq, port, output));
}

// Why there is no sequencer, and the remedy: the kernel gives it as
// /dev/snd/seq through its module snd-seq.
std::string noSequencerLine() {
    const char* device = "/dev/snd/seq";
    std::string line = "MPU401: no ALSA sequencer: ";
    if (access(device, F_OK) != 0) {
        return line + device +
               " is missing; load the kernel's sequencer module snd-seq (sudo modprobe snd-seq)";
    }
    if (access(device, R_OK | W_OK) != 0) {
        return line + "cannot open " + device + ": " + std::strerror(errno) +
               "; join the group that owns it (sudo adduser $USER audio) and log in again";
    }
    return line + device + " (module snd-seq) is there but does not open";
}

// The sequencer, its port and its queue, made and connected; the line that
// says why not in `error` when that failed (everything is closed then).
struct Opened {
    snd_seq_t* seq = nullptr;
    int port = -1;
    Queue queue;
    std::string target;    // the peer's name, as the setting gave it; empty: none
    snd_seq_addr_t peer{}; // what it named at the open
    std::string error;
    std::string notice;
    std::string timerLine; // the output's timer, when it is not the finest
};

Opened openPort(const std::string& target, bool output, const PortContext& context) {
    Opened opened;
    // An output hears the system's announcements too.
    opened.seq = openSequencer(SND_SEQ_OPEN_DUPLEX);
    if (opened.seq == nullptr) {
        opened.error = noSequencerLine();
        return opened;
    }
    auto fail = [&](std::string line) {
        snd_seq_close(opened.seq);
        opened.seq = nullptr;
        opened.error = std::move(line);
        return std::move(opened);
    };
    // Both queues run on the finest timer: the output's places every message,
    // and the input's stamps arrivals to its last tick, carried on by the
    // system clock, so that a tick that comes late skews the stamps less.
    if (context.realClock &&
        !startQueue(opened.seq, opened.queue, output ? &opened.timerLine : nullptr)) {
        return fail("MPU401: cannot start an ALSA sequencer queue");
    }
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    snd_seq_port_info_set_name(info, portName(output));
    // An output takes the system's announcements too: it can be written to,
    // but not subscribed to for writing, so that no one else does.
    unsigned capability =
        output ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE
               : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    snd_seq_port_info_set_capability(info, capability);
    snd_seq_port_info_set_type(info,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (!output && opened.queue.id >= 0) {
        // Every event that reaches the port carries its arrival time.
        snd_seq_port_info_set_timestamping(info, 1);
        snd_seq_port_info_set_timestamp_real(info, 1);
        snd_seq_port_info_set_timestamp_queue(info, opened.queue.id);
    }
    if (snd_seq_create_port(opened.seq, info) < 0) {
        return fail(std::string("MPU401: cannot make the ALSA port '") + portName(output) + "'");
    }
    opened.port = snd_seq_port_info_get_port(info);
    if (target.empty()) {
        opened.notice = waitingLine(ourPort(opened.seq, opened.port, output));
    } else if (std::string why = connect(opened.seq, opened.port, target, output, opened.peer);
               !why.empty()) {
        return fail(why);
    }
    opened.target = target;
    return opened;
}

class AlsaOutput final : public OutputPort {
  public:
    AlsaOutput(const Opened& opened, snd_midi_event_t* encoder, const PortContext& context)
        : seq_(opened.seq), port_(opened.port), queue_(opened.queue), encoder_(encoder),
          context_(context), state_(seq_, port_, queue_.id) {
        // The announcements tell of a named peer that goes and comes back,
        // and of every port subscribed to ours.
        bool listening = false;
        if (!opened.target.empty()) {
            peer_.emplace(seq_, port_, true, opened.target, opened.peer);
            listening = peer_->listening();
        } else {
            listening = snd_seq_connect_from(seq_, port_, SND_SEQ_CLIENT_SYSTEM,
                                             SND_SEQ_PORT_SYSTEM_ANNOUNCE) >= 0;
        }
        pollfd descriptor{};
        if (listening && snd_seq_poll_descriptors(seq_, &descriptor, 1, POLLIN) == 1) {
            wakeFd_ = descriptor.fd;
        }
    }
    ~AlsaOutput() override { finish(); }

    bool send(std::span<const std::uint8_t> bytes, Time due, Time) override {
        if (seq_ == nullptr) {
            return false;
        }
        // Never before what a withdrawal left on the queue, so that what is
        // handed again keeps its order after it.
        std::optional<std::int64_t> departure;
        if (queue_.id >= 0) {
            departure = std::max(queueTime(due), kept_);
        }
        state_.sent(bytes, departure);
        // The sequencer's own encoder makes the events, from UART-mode runs
        // with running status too.
        for (std::uint8_t byte : bytes) {
            snd_seq_event_t event{};
            if (snd_midi_event_encode_byte(encoder_, byte, &event) != 1) {
                continue; // the message is not complete yet
            }
            snd_seq_ev_set_source(&event, static_cast<unsigned char>(port_));
            snd_seq_ev_set_subs(&event);
            if (departure) {
                last_ = std::max(last_, *departure);
                snd_seq_real_time_t at = realTimeOf(*departure);
                snd_seq_ev_schedule_real(&event, static_cast<unsigned char>(queue_.id), 0, &at);
            } else {
                snd_seq_ev_set_direct(&event);
            }
            if (!output(event)) {
                return false;
            }
        }
        return true;
    }

    Time playLead() const override { return queue_.id >= 0 ? playAhead : Time(0); }

    // Readable when the system announces a change.
    int wakeFd() const override { return seq_ != nullptr ? wakeFd_ : -1; }

    // The announcements are all that comes in to an output. After them, a
    // port subscribed to ours since the last look (the named peer connected
    // again just now among them) gets the channels' state.
    void takeNotices(Time now, std::vector<PortNotice>& notices) override {
        if (seq_ == nullptr || wakeFd_ < 0) {
            return;
        }
        bool announced = false;
        while (true) {
            snd_seq_event_t* event = nullptr;
            int result = snd_seq_event_input(seq_, &event);
            if (result == -ENOSPC) {
                continue;
            }
            if (result < 0 || event == nullptr) {
                break;
            }
            announced = true;
            if (peer_) {
                peer_->announcement(*event);
            }
        }
        if (peer_) {
            peer_->look(now, notices);
        }
        if (announced) {
            std::vector<snd_seq_event_t> replay;
            state_.lookAtSubscribers(replay);
            outputTogether(replay);
        }
    }

    Time peerAbsence(Time now) const override { return peer_ ? peer_->absence(now) : Time(0); }

    std::string unconnectedLine() const override {
        return seq_ != nullptr ? unconnected(seq_, port_, true) : "";
    }

    // Takes back from the queue every message of ours dated after `after`,
    // or after a margin past the queue's time if that is later, while the
    // queue runs on: its time stays paired with the system clock, as a queue
    // stopped and continued would not be. What is dated within the margin
    // leaves as placed. Only a driver held up between reading the queue's
    // time and taking back for longer than the margin lets the queue reach
    // what it takes back; what it sent of that then leaves twice.
    Time withdraw(Time after) override {
        if (seq_ == nullptr || queue_.id < 0) {
            return after;
        }
        std::int64_t now = alsaQueueTime(seq_, queue_.id)
                               .value_or(queue_.clock.otherOf(machine::monotonicNow()).count());
        std::int64_t from = std::max(queueTime(after), now + withdrawMargin);
        snd_seq_remove_events_t* remove = nullptr;
        snd_seq_remove_events_alloca(&remove);
        snd_seq_remove_events_set_queue(remove, queue_.id);
        // The sequencer removes what is dated at or after the time given.
        snd_seq_timestamp_t first{};
        first.time = realTimeOf(from + 1);
        snd_seq_remove_events_set_time(remove, &first);
        snd_seq_remove_events_set_condition(remove,
                                            SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_TIME_AFTER);
        snd_seq_remove_events(seq_, remove);
        state_.withdrawn(from);
        kept_ = std::max(kept_, from);
        Time horizon = context_.driverTimeOf(queue_.clock.monotonicOf(Time(from)));
        return std::max(horizon, after);
    }

    bool drain(Time) override {
        if (seq_ == nullptr) {
            return true;
        }
        return snd_seq_drain_output(seq_) >= 0 && waitUntilDelivered(false);
    }

    PortClosed close(Time) override {
        if (seq_ == nullptr) {
            return PortClosed::done();
        }
        bool ok = snd_seq_drain_output(seq_) >= 0 && waitUntilDelivered();
        finish();
        if (!ok) {
            return PortClosed::failed(
                "MPU401: the ALSA sequencer did not take the last of MIDI OUT");
        }
        return PortClosed::done();
    }

  private:
    // The queue's time of a driver time.
    std::int64_t queueTime(Time time) const {
        return queue_.clock.otherOf(context_.monotonicOf(time)).count();
    }

    // A full output pool is waited out for at most a second.
    // Events that must reach the sequencer in one write: dated in the past by
    // the time they arrive, each leaves as it is taken, so that one write at a
    // time would let what falls due on the queue meanwhile in between them.
    void outputTogether(std::vector<snd_seq_event_t>& events) {
        for (snd_seq_event_t& event : events) {
            if (snd_seq_event_output_buffer(seq_, &event) < 0) {
                snd_seq_drain_output(seq_); // a full buffer: what it holds first
                output(event);
            }
        }
        snd_seq_drain_output(seq_);
    }

    bool output(snd_seq_event_t& event) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            int result = snd_seq_event_output_direct(seq_, &event);
            if (result >= 0) {
                return true;
            }
            if (result != -EAGAIN) {
                return false;
            }
            pollfd descriptor{};
            snd_seq_poll_descriptors(seq_, &descriptor, 1, POLLOUT);
            ::poll(&descriptor, 1, 10);
        }
        return false;
    }

    // Waits until the queue has sent every message (our pool is whole again),
    // woken by the sequencer as the pool frees: closing the client earlier
    // would drop what it still holds, the last note-offs among them. A port
    // that goes on afterwards (`closing` false) has its pool's room back.
    bool waitUntilDelivered(bool closing = true) {
        if (queue_.id < 0) {
            return true;
        }
        snd_seq_client_pool_t* pool = nullptr;
        snd_seq_client_pool_alloca(&pool);
        if (snd_seq_get_client_pool(seq_, pool) < 0) {
            return false;
        }
        std::size_t room = snd_seq_client_pool_get_output_room(pool);
        // Writable again only once the whole pool is free.
        snd_seq_client_pool_set_output_room(pool, snd_seq_client_pool_get_output_pool(pool));
        if (snd_seq_set_client_pool(seq_, pool) < 0) {
            return false;
        }
        Time deadline =
            std::max(queue_.clock.monotonicOf(Time(last_)), machine::monotonicNow()) + closeBound;
        bool delivered = false;
        while (true) {
            if (snd_seq_get_client_pool(seq_, pool) < 0) {
                break;
            }
            if (snd_seq_client_pool_get_output_free(pool) >=
                snd_seq_client_pool_get_output_pool(pool)) {
                delivered = true;
                break;
            }
            std::int64_t left = (deadline - machine::monotonicNow()).count();
            if (left <= 0) {
                break;
            }
            pollfd descriptor{};
            snd_seq_poll_descriptors(seq_, &descriptor, 1, POLLOUT);
            ::poll(&descriptor, 1, static_cast<int>(left / 1000000 + 1));
        }
        if (!closing) {
            snd_seq_client_pool_set_output_room(pool, room);
            snd_seq_set_client_pool(seq_, pool);
        }
        return delivered;
    }

    void finish() {
        if (encoder_ != nullptr) {
            snd_midi_event_free(encoder_);
            encoder_ = nullptr;
        }
        if (seq_ != nullptr) {
            snd_seq_close(seq_);
            seq_ = nullptr;
        }
    }

    snd_seq_t* seq_;
    int port_;
    Queue queue_;
    snd_midi_event_t* encoder_;
    PortContext context_;
    std::int64_t last_ = 0; // the latest queue time a message was placed at
    std::int64_t kept_ = 0; // the latest queue time a withdrawal left a message at
    AlsaState state_;
    std::optional<AlsaPeer> peer_;
    int wakeFd_ = -1;
};

class AlsaInput final : public InputPort {
  public:
    AlsaInput(const Opened& opened, snd_midi_event_t* decoder, const PortContext& context)
        : seq_(opened.seq), port_(opened.port), queue_(opened.queue), decoder_(decoder),
          context_(context) {
        // Running status left out of the decoded bytes would make each message
        // depend on the one before; every message comes whole.
        snd_midi_event_no_status(decoder_, 1);
        pollfd descriptor{};
        if (snd_seq_poll_descriptors(seq_, &descriptor, 1, POLLIN) == 1) {
            wakeFd_ = descriptor.fd;
        }
        if (!opened.target.empty()) {
            peer_.emplace(seq_, port_, false, opened.target, opened.peer);
        }
    }
    ~AlsaInput() override { close(); }

    bool receive(std::vector<TimedMidi>& arrived) override {
        if (seq_ == nullptr) {
            return false;
        }
        while (true) {
            snd_seq_event_t* event = nullptr;
            int result = snd_seq_event_input(seq_, &event);
            if (result == -EAGAIN) {
                return true;
            }
            if (result == -ENOSPC) {
                continue; // the kernel's queue overran; what follows is still good
            }
            if (result < 0 || event == nullptr) {
                return false;
            }
            if (peer_ && peer_->announcement(*event)) {
                continue;
            }
            unsigned char bytes[codecBuffer];
            long length = snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
            if (length > 0) {
                TimedMidi midi;
                midi.time = arrival(*event);
                midi.bytes.assign(bytes, bytes + length);
                arrived.push_back(std::move(midi));
            }
        }
    }

    int wakeFd() const override { return wakeFd_; }

    // The announcements came with the input.
    void takeNotices(Time now, std::vector<PortNotice>& notices) override {
        if (seq_ != nullptr && peer_) {
            peer_->look(now, notices);
        }
    }

    Time peerAbsence(Time now) const override { return peer_ ? peer_->absence(now) : Time(0); }

    std::string unconnectedLine() const override {
        return seq_ != nullptr ? unconnected(seq_, port_, false) : "";
    }

    void close() override {
        if (decoder_ != nullptr) {
            snd_midi_event_free(decoder_);
            decoder_ = nullptr;
        }
        if (seq_ != nullptr) {
            snd_seq_close(seq_);
            seq_ = nullptr;
        }
        wakeFd_ = -1;
    }

  private:
    // The kernel's stamp when it carries one of our queue's real times, else
    // the moment of reading.
    Time arrival(const snd_seq_event_t& event) const {
        if (!context_.realClock) {
            return Time(0);
        }
        Time monotonic = machine::monotonicNow();
        if (queue_.id >= 0 && event.queue == queue_.id &&
            (event.flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL) {
            monotonic = std::min(monotonic, queue_.clock.monotonicOf(Time(nsOf(event.time.time))));
        }
        return context_.driverTimeOf(monotonic);
    }

    snd_seq_t* seq_;
    int port_;
    Queue queue_;
    snd_midi_event_t* decoder_;
    PortContext context_;
    int wakeFd_ = -1;
    std::optional<AlsaPeer> peer_;
};

// Opens our port of one direction with its byte codec (an encoder for the
// output, a decoder for the input) and the port over them.
template <typename Port, typename Interface>
PortOpened<Interface> openAlsaPort(const std::string& target, bool output,
                                   const PortContext& context) {
    using Result = PortOpened<Interface>;
    Opened opened = openPort(target, output, context);
    if (opened.seq == nullptr) {
        return Result::failed(opened.error);
    }
    snd_midi_event_t* codec = nullptr;
    if (snd_midi_event_new(codecBuffer, &codec) < 0) {
        snd_seq_close(opened.seq);
        return Result::failed(std::string("MPU401: cannot set up the ALSA port '") +
                              portName(output) + "'");
    }
    Result result = Result::opened(std::make_unique<Port>(opened, codec, context));
    result.notice = opened.notice;
    result.remark = opened.timerLine;
    return result;
}

} // namespace

OutputOpened openAlsaOutput(const std::string& port, const PortContext& context) {
    return openAlsaPort<AlsaOutput, OutputPort>(port, true, context);
}

InputOpened openAlsaInput(const std::string& port, const PortContext& context) {
    return openAlsaPort<AlsaInput, InputPort>(port, false, context);
}

bool alsaSequencerPresent() {
    snd_seq_t* seq = openSequencer(SND_SEQ_OPEN_DUPLEX);
    if (seq == nullptr) {
        return false;
    }
    snd_seq_close(seq);
    return true;
}

} // namespace mpu401
