// MIDI thru: which messages from MIDI IN pass on to MIDI OUT, and who passes
// them. The card's thru state comes down to a route: the channels whose
// messages pass, and whether system exclusive does. A port that passes thru
// itself as its input arrives (JACK, in the process cycle the input came in)
// takes each whole event by the route the card gave it and tells the card,
// with the event, how it took it, so that the card tracks the notes that went
// and sends none of them a second time.
#pragma once

#include "midi/midi.h"

#include <cstdint>
#include <span>

namespace midi {

/// What MIDI thru passes on: channel messages on the channels of `channels`
/// (bit 0 the first channel), and system exclusive when `sysex` is set.
struct ThruRoute {
    std::uint16_t channels = 0;
    bool sysex = false;

    bool operator==(const ThruRoute&) const = default;
    bool passesChannel(std::uint8_t channel) const {
        return (channels >> (channel & 0x0F) & 1) != 0;
    }
};

/// How a message from MIDI IN stands with thru.
enum class ThruBy : std::uint8_t {
    card,       // the card passes it on, by its own state, when it takes it
    portPassed, // the port passed it on as it arrived
    portHeld,   // the port kept it back, as the card's route said
};

/// How a port that passes thru takes one input event by `route`. Passed or
/// held: an event that is one message whole (a channel message of its full
/// length, system exclusive or a piece of it, any other system message).
/// ThruBy::card for anything else (running status, several messages in one
/// event, stray bytes): the card frames those bytes and passes them on itself.
/// `inSysex` carries system exclusive from one event to the next.
constexpr ThruBy thruOfEvent(ThruRoute route, std::span<const std::uint8_t> event, bool& inSysex) {
    if (event.empty()) {
        return ThruBy::card;
    }
    auto dataOnly = [](std::span<const std::uint8_t> bytes) {
        for (std::uint8_t byte : bytes) {
            if (isStatus(byte)) {
                return false;
            }
        }
        return true;
    };
    std::uint8_t first = event[0];
    if (isRealTime(first)) {
        // A byte of its own, which may stand inside system exclusive.
        return event.size() == 1 ? ThruBy::portHeld : ThruBy::card;
    }
    bool sysexPiece =
        first == MIDI_SYSEX || (inSysex && (!isStatus(first) || first == MIDI_SYSEX_END));
    if (sysexPiece) {
        std::span<const std::uint8_t> body = isStatus(first) ? event.subspan(1) : event;
        bool ends = first == MIDI_SYSEX_END || (!body.empty() && body.back() == MIDI_SYSEX_END);
        if (first == MIDI_SYSEX_END ? event.size() != 1
                                    : !dataOnly(ends ? body.first(body.size() - 1) : body)) {
            inSysex = false;
            return ThruBy::card;
        }
        inSysex = !ends;
        return route.sysex ? ThruBy::portPassed : ThruBy::portHeld;
    }
    inSysex = false;
    if (!isStatus(first) || first == MIDI_SYSEX_END || event.size() != 1 + midiDataLength(first) ||
        !dataOnly(event.subspan(1))) {
        return ThruBy::card;
    }
    if (isChannelStatus(first)) {
        return route.passesChannel(first & 0x0F) ? ThruBy::portPassed : ThruBy::portHeld;
    }
    return ThruBy::portHeld; // system common: the card passes none on
}

} // namespace midi
