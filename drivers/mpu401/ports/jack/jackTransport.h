// The JACK transport as the card's master (sync=jack), on JACK's process
// thread: each cycle's transport turned into what a MIDI master would send,
// each message at its frame: a start (0xFA) from the song's start, a continue
// (0xFB), a stop (0xFC), a song position (0xF2) where the transport was
// located, and the timing clocks (0xF8, 24 a beat) at the timebase master's
// tempo, or at the card's own without one. It stands behind the process
// thread's wall: nothing here allocates, locks or waits.
#pragma once

#include <jack/transport.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mpu401::jackport {

/// The transport in one cycle, as jack_transport_query gives it.
struct TransportView {
    bool rolling = false;
    std::uint32_t frame = 0; // the transport's frame at the cycle's first frame
    std::uint32_t rate = 0;  // frames a second
    /// With a timebase master: the position at the cycle's first frame, in
    /// beats from the song's start, and the master's tempo.
    std::optional<double> beats;
    double beatsPerMinute = 0;
};

TransportView transportView(jack_transport_state_t state, const jack_position_t& position);

/// What the card was told, and where the transport stood in the last cycle
/// followed; the process thread's own.
struct TransportFollow {
    bool known = false; // a cycle has been followed since the following began
    bool rolling = false;
    std::uint32_t cycleFrame = 0; // the server's frame at that cycle's first frame (wraps)
    std::uint32_t frame = 0;      // the transport's frame there
    double beats = 0;             // the position there, in beats
    double beatsPerFrame = 0;
    std::int64_t nextClock = 0; // the next clock to send, counted from the song's start
    bool standing = false;      // the card stands at nextClock: stopped here, not located since
    bool afresh = false;        // out of the graph since that cycle: where it stands is located
};

/// One message for the card, `offset` frames into the cycle.
struct TransportMessage {
    std::uint32_t offset = 0;
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t size = 0;
};

/// The messages of one cycle, in the order of their offsets.
struct TransportMessages {
    // More clocks than a cycle of 8,192 frames at 22,050 Hz holds at 999
    // beats a minute; any beyond wait for the next cycle.
    static constexpr std::size_t capacity = 256;
    std::array<TransportMessage, capacity> items{};
    std::size_t count = 0;
};

/// One cycle of `frames` from the server's frame `cycleFrame` on: what the
/// card is sent for it, the card's own tempo (beats a minute) standing in for
/// a timebase master's.
void followTransport(TransportFollow& follow, const TransportView& view, std::uint32_t cycleFrame,
                     std::uint32_t frames, double ownTempo, TransportMessages& out);

} // namespace mpu401::jackport
