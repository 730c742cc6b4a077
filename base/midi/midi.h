// The bytes of MIDI itself, as the card, its ports and the file tools take them
// apart: status and data bytes, the kinds of status, and how many data bytes
// each status takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The bytes by name, as the card's own bytes are named (MPU_*).
inline constexpr std::uint8_t MIDI_NOTE_OFF = 0x80;
inline constexpr std::uint8_t MIDI_NOTE_ON = 0x90;
inline constexpr std::uint8_t MIDI_POLY_PRESSURE = 0xA0;
inline constexpr std::uint8_t MIDI_CONTROL_CHANGE = 0xB0;
inline constexpr std::uint8_t MIDI_SYSEX = 0xF0;
inline constexpr std::uint8_t MIDI_SONG_POSITION = 0xF2;
inline constexpr std::uint8_t MIDI_SYSEX_END = 0xF7;
inline constexpr std::uint8_t MIDI_FIRST_REAL_TIME = 0xF8;
inline constexpr std::uint8_t MIDI_CLOCK = 0xF8;
inline constexpr std::uint8_t MIDI_START = 0xFA;
inline constexpr std::uint8_t MIDI_CONTINUE = 0xFB;
inline constexpr std::uint8_t MIDI_STOP = 0xFC;
inline constexpr std::uint8_t MIDI_ACTIVE_SENSING = 0xFE;
/// Controllers 120-127 are the channel mode messages.
inline constexpr std::uint8_t MIDI_FIRST_MODE_CONTROLLER = 120;
/// The controllers of the pedals that are let up when a performance ends with
/// them pressed: sustain, sostenuto and soft; a value from 64 up presses one.
inline constexpr std::array<std::uint8_t, 3> MIDI_PEDALS = {64, 66, 67};
inline constexpr std::uint8_t MIDI_PEDAL_DOWN_FROM = 64;
/// The release velocity of a note-off that stands for none in particular.
inline constexpr std::uint8_t MIDI_PLAIN_RELEASE = 0x40;

namespace midi {

/// A status byte (bit 7 set); any other byte is a data byte.
constexpr bool isStatus(std::uint8_t byte) {
    return byte >= 0x80;
}

/// A channel message's status 0x80-0xEF: the only status that running status repeats.
constexpr bool isChannelStatus(std::uint8_t byte) {
    return byte >= 0x80 && byte <= 0xEF;
}

/// A system common status 0xF0-0xF7 (system exclusive and its end among them).
constexpr bool isSystemCommon(std::uint8_t byte) {
    return byte >= 0xF0 && byte < MIDI_FIRST_REAL_TIME;
}

/// A real-time byte 0xF8-0xFF: a message of one byte that may stand anywhere,
/// even between the bytes of another message.
constexpr bool isRealTime(std::uint8_t byte) {
    return byte >= MIDI_FIRST_REAL_TIME;
}

/// The number of data bytes a status byte takes: 1 for program change, channel
/// pressure, time code quarter frame and song select, 2 for the other channel
/// messages and song position, 0 for the rest (system exclusive runs to its end).
constexpr std::size_t midiDataLength(std::uint8_t status) {
    if (isChannelStatus(status)) {
        std::uint8_t kind = status & 0xF0;
        return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
    }
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    default:
        return 0;
    }
}

} // namespace midi
