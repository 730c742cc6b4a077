// The rule that keeps a stall from becoming a burst: what becomes of a message
// that is to leave now, when it fell due longer ago than the late limit. Both
// the card and a port that places messages itself (JACK's process cycle) keep
// it, with no allocation, so that a message is judged the same wherever it is.
#pragma once

#include "midi/midi.h"

#include <array>
#include <cstdint>
#include <span>

namespace midi {

/// A note-on with a velocity above 0.
constexpr bool isNoteOn(std::span<const std::uint8_t> m) {
    return m.size() >= 3 && (m[0] & 0xF0) == MIDI_NOTE_ON && m[2] > 0;
}

/// A note-off, or a note-on with velocity 0.
constexpr bool isNoteOff(std::span<const std::uint8_t> m) {
    return m.size() >= 3 &&
           ((m[0] & 0xF0) == MIDI_NOTE_OFF || ((m[0] & 0xF0) == MIDI_NOTE_ON && m[2] == 0));
}

/// The notes whose note-on was skipped as late: their note-off goes with it.
class SkippedNotes {
  public:
    constexpr void mark(std::uint8_t channel, std::uint8_t key) { word(channel, key) |= bit(key); }
    /// Whether the note was marked; the mark goes.
    constexpr bool take(std::uint8_t channel, std::uint8_t key) {
        bool marked = (word(channel, key) & bit(key)) != 0;
        word(channel, key) &= ~bit(key);
        return marked;
    }
    constexpr void clear() { bits_ = {}; }

  private:
    constexpr std::uint64_t& word(std::uint8_t channel, std::uint8_t key) {
        return bits_[(channel & 0x0F) * 2 + ((key & 0x7F) >> 6)];
    }
    static constexpr std::uint64_t bit(std::uint8_t key) {
        return std::uint64_t{1} << (key & 0x3F);
    }

    std::array<std::uint64_t, 32> bits_{}; // 16 channels of 128 keys
};

enum class LateAction : std::uint8_t {
    send,   // it leaves now
    skip,   // it is dropped, and counted as skipped
    latest, // a channel's setting: only the last of its kind since the stall is worth sending
};

/// What becomes of `message`, which is to leave now; `late` says that it fell
/// due longer ago than the late limit. A note-off of a note that sounds always
/// goes; a late note-on is skipped and takes its note-off with it; a late
/// real-time byte (a clock) or polyphonic pressure is a moment that has passed;
/// controllers, programs, channel pressure and pitch bend set a channel's
/// state, of which the last counts; anything else (system exclusive, system
/// common) cannot be merged and goes, late.
constexpr LateAction lateAction(std::span<const std::uint8_t> message, bool late,
                                SkippedNotes& skipped) {
    if (isNoteOff(message)) {
        return skipped.take(message[0], message[1]) ? LateAction::skip : LateAction::send;
    }
    if (isNoteOn(message)) {
        if (late) {
            skipped.mark(message[0], message[1]);
            return LateAction::skip;
        }
        skipped.take(message[0], message[1]);
        return LateAction::send;
    }
    if (!late || message.empty()) {
        return LateAction::send;
    }
    std::uint8_t status = message[0];
    if (isRealTime(status) || (status & 0xF0) == MIDI_POLY_PRESSURE) {
        return LateAction::skip;
    }
    return isChannelStatus(status) ? LateAction::latest : LateAction::send;
}

} // namespace midi
