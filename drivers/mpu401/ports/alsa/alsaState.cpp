// The channels' state of an ALSA output and its replay to a new subscriber.
#include "alsaState.h"

#include "alsaQueue.h"

#include <algorithm>

namespace mpu401 {

namespace {

// Messages on the queue that are kept for the state before the queue is
// asked what it has sent: a tenth of a second of dense controllers.
constexpr std::size_t departingBound = 64;
// A replay is dated at the queue's time as it is read; the kernel may send
// what is due within its timer's next tick before the replay is on the
// queue, so that is taken into the replay too (sent early by that much).
constexpr std::int64_t tickNs = 1'000'000;
// How far ahead of the queue's time a replay is dated: longer than placing
// it takes, on a loaded or emulated machine too.
constexpr std::int64_t stateAhead = 5'000'000;

// The messages that set a channel's state; notes and the rest are moments.
bool setsState(std::span<const std::uint8_t> message) {
    if (message.empty() || !midi::isChannelStatus(message[0])) {
        return false;
    }
    std::uint8_t kind = message[0] & 0xF0;
    return kind == MIDI_CONTROL_CHANGE || kind == 0xC0 || kind == 0xD0 || kind == 0xE0;
}

// The sequencer's event for one of the replay's messages.
snd_seq_event_t stateEvent(std::span<const std::uint8_t> message) {
    snd_seq_event_t event{};
    auto channel = static_cast<unsigned char>(message[0] & 0x0F);
    switch (message[0] & 0xF0) {
    case MIDI_CONTROL_CHANGE:
        snd_seq_ev_set_controller(&event, channel, message[1], message[2]);
        break;
    case 0xC0:
        snd_seq_ev_set_pgmchange(&event, channel, message[1]);
        break;
    case 0xD0:
        snd_seq_ev_set_chanpress(&event, channel, message[1]);
        break;
    default:
        snd_seq_ev_set_pitchbend(&event, channel, (message[1] | message[2] << 7) - 8192);
        break;
    }
    return event;
}

bool sameAddress(const snd_seq_addr_t& a, const snd_seq_addr_t& b) {
    return a.client == b.client && a.port == b.port;
}

} // namespace

std::vector<snd_seq_addr_t> alsaSubscribers(snd_seq_t* seq, int port, bool output) {
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_addr_t ours{static_cast<unsigned char>(snd_seq_client_id(seq)),
                        static_cast<unsigned char>(port)};
    snd_seq_query_subscribe_set_root(query, &ours);
    snd_seq_query_subscribe_set_type(query,
                                     output ? SND_SEQ_QUERY_SUBS_READ : SND_SEQ_QUERY_SUBS_WRITE);
    std::vector<snd_seq_addr_t> found;
    for (int index = 0;; ++index) {
        snd_seq_query_subscribe_set_index(query, index);
        if (snd_seq_query_port_subscribers(seq, query) < 0) {
            return found;
        }
        const snd_seq_addr_t* address = snd_seq_query_subscribe_get_addr(query);
        if (address->client != SND_SEQ_CLIENT_SYSTEM) {
            found.push_back(*address);
        }
    }
}

AlsaState::AlsaState(snd_seq_t* seq, int port, int queue)
    : seq_(seq), port_(port), queue_(queue), known_(alsaSubscribers(seq, port, true)) {
    framer_.sysexLimit = 64; // system exclusive sets nothing here: it is passed over in pieces
}

void AlsaState::sent(std::span<const std::uint8_t> bytes, std::optional<std::int64_t> departure) {
    midi::frameMidi(framer_, bytes, [&](std::span<const std::uint8_t> message) {
        if (!setsState(message)) {
            return;
        }
        if (!departure) {
            played_.take(message);
            return;
        }
        Departing d{*departure, {}, static_cast<std::uint8_t>(message.size())};
        std::copy(message.begin(), message.end(), d.bytes.begin());
        auto after = std::upper_bound(
            departing_.begin(), departing_.end(), *departure,
            [](std::int64_t time, const Departing& other) { return time < other.departure; });
        departing_.insert(after, d);
    });
    if (departing_.size() > departingBound) {
        if (std::optional<std::int64_t> now = alsaQueueTime(seq_, queue_)) {
            settle(*now);
        }
    }
}

void AlsaState::withdrawn(std::int64_t from) {
    std::erase_if(departing_, [from](const Departing& d) { return d.departure > from; });
}

void AlsaState::lookAtSubscribers(std::vector<snd_seq_event_t>& replay) {
    std::vector<snd_seq_addr_t> now = alsaSubscribers(seq_, port_, true);
    bool added = std::any_of(now.begin(), now.end(), [&](const snd_seq_addr_t& address) {
        return std::none_of(known_.begin(), known_.end(), [&](const snd_seq_addr_t& known) {
            return sameAddress(known, address);
        });
    });
    known_ = std::move(now);
    if (added) {
        replayInto(replay);
    }
}

void AlsaState::settle(std::int64_t now) {
    while (!departing_.empty() && departing_.front().departure <= now) {
        played_.take({departing_.front().bytes.data(), departing_.front().size});
        departing_.pop_front();
    }
}

void AlsaState::replayInto(std::vector<snd_seq_event_t>& replay) {
    // The state is dated a little ahead, so that it is on the queue whole
    // before anything dated after it falls due: an event dated in the past
    // leaves as it arrives, and what fell due between two would go between.
    std::optional<std::int64_t> now = alsaQueueTime(seq_, queue_);
    if (now) {
        *now += stateAhead;
        settle(*now + tickNs);
    }
    midi::ChannelState state = played_;
    state.replay([&](std::span<const std::uint8_t> message) {
        snd_seq_event_t event = stateEvent(message);
        snd_seq_ev_set_source(&event, static_cast<unsigned char>(port_));
        snd_seq_ev_set_subs(&event);
        if (now) {
            // Before everything still on the queue, which is dated later.
            snd_seq_real_time_t at{static_cast<unsigned>(*now / 1'000'000'000),
                                   static_cast<unsigned>(*now % 1'000'000'000)};
            snd_seq_ev_schedule_real(&event, static_cast<unsigned char>(queue_), 0, &at);
        } else {
            snd_seq_ev_set_direct(&event);
        }
        replay.push_back(event);
        played_.take(message);
    });
}

} // namespace mpu401
