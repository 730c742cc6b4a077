// What the messages that left an ALSA output made of each channel, and its
// replay to a port subscribed to the output while it runs (a named peer
// back, or one connected by hand), on the driver's thread.
//
// The queue sends each message at its time, so the state is that of what
// the queue had sent when the new subscriber is seen; the replay goes on the
// queue at that moment, before everything still on it. Without a queue
// (the virtual clock) every message has left as it was sent.
#pragma once

#include "midi/channelState.h"
#include "midi/midiFramer.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace mpu401 {

/// The ports subscribed to our `port` of that direction (reading from an
/// output, writing to an input), but for the system's announcements.
std::vector<snd_seq_addr_t> alsaSubscribers(snd_seq_t* seq, int port, bool output);

class AlsaState {
  public:
    /// Our output `port` of `seq`, with its `queue` (-1: none); the ports
    /// subscribed to it now need nothing.
    AlsaState(snd_seq_t* seq, int port, int queue);

    /// Bytes handed to the sequencer: on the queue at `departure` (its real
    /// time, in nanoseconds), or sent at once.
    void sent(std::span<const std::uint8_t> bytes, std::optional<std::int64_t> departure);
    /// The queue dropped every message of ours dated after `from`.
    void withdrawn(std::int64_t from);
    /// Looks at the ports subscribed to the output: when one was not there at
    /// the last look, the events that give the state are appended to `replay`
    /// (from the output's port, to its subscribers), for the output to send.
    void lookAtSubscribers(std::vector<snd_seq_event_t>& replay);

  private:
    struct Departing {
        std::int64_t departure;
        std::array<std::uint8_t, 3> bytes;
        std::uint8_t size;
    };

    std::vector<snd_seq_addr_t> subscribers() const;
    /// Takes what the queue has sent by `now` (its real time) into the state.
    void settle(std::int64_t now);
    void replayInto(std::vector<snd_seq_event_t>& replay);

    snd_seq_t* seq_;
    int port_;
    int queue_;
    midi::MidiFramer framer_;
    midi::ChannelState played_;
    std::deque<Departing> departing_; // by departure, of equal ones in the order sent
    std::vector<snd_seq_addr_t> known_;
};

} // namespace mpu401
