// The rings' records: how a header and its message are laid into libjack's
// ring and taken out again.
#include "jackRing.h"

#include <algorithm>
#include <cstring>

namespace mpu401::jackport {
namespace {

// Copies `count` bytes to `at` bytes into the free space that `parts` gives
// (its two pieces, the second after the ring's wrap).
void copyInto(const jack_ringbuffer_data_t (&parts)[2], std::size_t at, const void* from,
              std::size_t count) {
    auto source = static_cast<const char*>(from);
    for (const jack_ringbuffer_data_t& part : parts) {
        if (count == 0) {
            return;
        }
        // An offset beyond the first piece carries over into the second: with 10 bytes left before
        // the wrap, a message placed at 24 skips that piece and starts at 14 in the next.
        if (at >= part.len) {
            at -= part.len;
            continue;
        }
        std::size_t piece = std::min(count, part.len - at);
        std::memcpy(part.buf + at, source, piece);
        source += piece;
        count -= piece;
        // What remains continues at the start of the next piece.
        at = 0;
    }
}

} // namespace

RecordRing::~RecordRing() {
    // Null when `create` was never called or failed; libjack's free would dereference it.
    if (ring_ != nullptr) {
        jack_ringbuffer_free(ring_);
    }
}

bool RecordRing::create(std::size_t bytes) {
    // libjack rounds the size up to a power of two and keeps one byte unused, so 4096 gives room
    // for 4095.
    ring_ = jack_ringbuffer_create(bytes);
    if (ring_ == nullptr) {
        return false;
    }
    jack_ringbuffer_mlock(ring_);
    return true;
}

bool RecordRing::fits(std::size_t size) const {
    return jack_ringbuffer_write_space(ring_) >= sizeof(RingHeader) + size;
}

void RecordRing::put(const RingHeader& header, std::span<const std::uint8_t> message) {
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_write_vector(ring_, parts);
    copyInto(parts, 0, &header, sizeof header);
    // The write pointer has not moved yet, so `parts` still describes the same space and the
    // message lands right behind the header.
    copyInto(parts, sizeof header, message.data(), message.size());
    jack_ringbuffer_write_advance(ring_, sizeof header + message.size());
}

bool RecordRing::head(RingHeader& header) const {
    if (jack_ringbuffer_read_space(ring_) < sizeof header) {
        return false;
    }
    // Peeking leaves the read pointer on the header, which is why `take` and `drop` must step over
    // it. `header` is filled in even when the result is false.
    jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&header), sizeof header);
    return jack_ringbuffer_read_space(ring_) >= sizeof header + header.size;
}

void RecordRing::take(const RingHeader& header, void* into) {
    jack_ringbuffer_read_advance(ring_, sizeof header);
    // `into` needs room for `header.size` bytes.
    jack_ringbuffer_read(ring_, static_cast<char*>(into), header.size);
}

void RecordRing::drop(const RingHeader& header) {
    jack_ringbuffer_read_advance(ring_, sizeof header + header.size);
}

std::uint64_t RecordRing::dropAll() {
    std::uint64_t count = 0;
    RingHeader header{};
    // Records put while this runs are dropped and counted too.
    while (head(header)) {
        drop(header);
        ++count;
    }
    return count;
}

} // namespace mpu401::jackport
