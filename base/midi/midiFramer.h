// Framing a MIDI byte stream into complete messages, as a port that carries
// whole events (JACK, a Standard MIDI File) needs: running status is expanded, real-time
// bytes (0xF8-0xFF) become messages of their own wherever they appear, and a
// system exclusive message is collected from 0xF0 to 0xF7. Data bytes that
// belong to no message are dropped.
#pragma once

#include "midi/midi.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace midi {

struct MidiFramer {
    std::uint8_t runningStatus = 0; // 0: none
    std::vector<std::uint8_t> pending;
    std::size_t wanted = 0; // data bytes the pending message still needs
    bool inSysex = false;
    std::size_t sysexLimit = 0; // 0: unlimited; longer sysex is handed on in pieces
};

/// Feeds bytes; `message` is called with each complete message, in order.
template <typename Emit>
void frameMidi(MidiFramer& framer, std::span<const std::uint8_t> bytes, Emit&& message);

// --- Implementation ----------------------------------------------------------

template <typename Emit>
void frameMidi(MidiFramer& framer, std::span<const std::uint8_t> bytes, Emit&& message) {
    for (std::uint8_t byte : bytes) {
        if (isRealTime(byte)) {
            std::uint8_t realTime[1] = {byte};
            message(std::span<const std::uint8_t>(realTime));
            continue;
        }
        if (framer.inSysex) {
            if (!isStatus(byte) || byte == MIDI_SYSEX_END) {
                framer.pending.push_back(byte);
                if (byte == MIDI_SYSEX_END) {
                    message(std::span<const std::uint8_t>(framer.pending));
                    framer.pending.clear();
                    framer.inSysex = false;
                } else if (framer.sysexLimit != 0 && framer.pending.size() >= framer.sysexLimit) {
                    message(std::span<const std::uint8_t>(framer.pending));
                    framer.pending.clear();
                }
                continue;
            }
            // Any other status ends an unterminated sysex: hand on what came.
            if (!framer.pending.empty()) {
                message(std::span<const std::uint8_t>(framer.pending));
            }
            framer.pending.clear();
            framer.inSysex = false;
        }
        if (byte == MIDI_SYSEX) {
            framer.pending.assign(1, byte);
            framer.inSysex = true;
            framer.runningStatus = 0;
            continue;
        }
        if (isStatus(byte)) {
            framer.pending.assign(1, byte);
            framer.wanted = midiDataLength(byte);
            // System common messages cancel running status; channel ones set it.
            framer.runningStatus = isChannelStatus(byte) ? byte : 0;
        } else if (framer.pending.empty()) {
            if (framer.runningStatus == 0) {
                continue; // a data byte of no message
            }
            framer.pending.assign(1, framer.runningStatus);
            framer.wanted = midiDataLength(framer.runningStatus);
            framer.pending.push_back(byte);
            --framer.wanted;
        } else {
            framer.pending.push_back(byte);
            --framer.wanted;
        }
        if (framer.wanted == 0) {
            if (framer.pending[0] != MIDI_SYSEX_END) { // a lone end of exclusive is no message
                message(std::span<const std::uint8_t>(framer.pending));
            }
            framer.pending.clear();
        }
    }
}

} // namespace midi
