// The rings between the driver's thread and JACK's process thread: libjack's
// lock-free ring, one writer and one reader each, carrying records of one MIDI
// message: a RingHeader, then the message's `size` bytes. A record is
// published whole, in one advance of the write pointer, and a reader takes
// only a whole record, so neither side ever sees half of one. Nothing here
// allocates or locks once the ring is made: the process thread uses every
// call but create.
#pragma once

#include <jack/ringbuffer.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace mpu401::jackport {

struct RingHeader {
    std::int64_t time;   // JACK microseconds: due for output, arrival for input
    std::uint32_t size;  // of the message that follows
    std::uint32_t flags; // output: ringNextCycle; input: how thru took it (a midi::ThruBy)
    std::uint64_t seq;   // the ahead ring only: counts its records from 1
};
// The message goes at the next cycle, whatever its time (the virtual clock).
constexpr std::uint32_t ringNextCycle = 1;

class RecordRing {
  public:
    RecordRing() = default;
    ~RecordRing();
    RecordRing(const RecordRing&) = delete;
    RecordRing& operator=(const RecordRing&) = delete;

    /// Makes a ring of `bytes`, locked into memory so that the process thread
    /// faults no page in; false when it could not be made.
    bool create(std::size_t bytes);

    /// Whether a whole record of a message of `size` bytes has room now.
    bool fits(std::size_t size) const;
    /// Publishes a record; the caller has made sure that it fits.
    void put(const RingHeader& header, std::span<const std::uint8_t> message);

    /// Whether a whole record heads the ring; its header into `header`.
    bool head(RingHeader& header) const;
    /// Copies the first bytes of the head record's message (up to `into`'s
    /// size) without taking it; how many.
    std::size_t peek(const RingHeader& header, std::span<std::uint8_t> into) const;
    /// Takes the head record that `head` gave: its message into `into`.
    void take(const RingHeader& header, void* into);
    /// Drops the head record that `head` gave.
    void drop(const RingHeader& header);
    /// Drops every whole record; how many.
    std::uint64_t dropAll();

  private:
    jack_ringbuffer_t* ring_ = nullptr;
};

} // namespace mpu401::jackport
