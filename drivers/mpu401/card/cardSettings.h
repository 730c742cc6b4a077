// What the card is at reset, and the numbers that bound it: the timebases the
// card can be set to, its tempo range, and the values a reset gives when the
// driver's settings say nothing else. The one home of these numbers: the card
// uses them, and the driver's settings parse into a CardSettings with them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace mpu401 {

/// The timebases the card can be set to, ticks a beat (0xC2-0xC8 in order).
inline constexpr std::array<unsigned, 7> cardTimebases = {48, 72, 96, 120, 144, 168, 192};
/// The card's tempo range, beats a minute (0xE0 and the `tempo` setting).
inline constexpr unsigned cardMinTempo = 8;
inline constexpr unsigned cardMaxTempo = 250;
/// The tempo and timebase of a reset, unless the settings give others.
inline constexpr unsigned cardDefaultTempo = 100;
inline constexpr unsigned cardDefaultTimebase = 120;

constexpr bool isCardTimebase(unsigned timebase) {
    return std::find(cardTimebases.begin(), cardTimebases.end(), timebase) != cardTimebases.end();
}

/// The metronome: off, on with every beat alike, or on with the first beat of
/// each measure accented.
enum class MetronomeMode : std::uint8_t { off, on, accents };

/// Where the card's ticks come from: its own clock at its tempo, or the timing
/// clocks (0xF8, 24 a beat) arriving at MIDI IN.
enum class ClockSource : std::uint8_t { internal, midi };

/// The metronome's click, a note on MIDI OUT. The defaults are General MIDI's
/// percussion channel (10) and its Metronome Click and Metronome Bell keys.
struct ClickSettings {
    std::uint8_t channel = 9; // 0-15: MIDI channel 1-16
    std::uint8_t key = 33;
    std::uint8_t velocity = 100;
    std::uint8_t accentKey = 34; // the first beat of a measure, with accents
    std::uint8_t accentVelocity = 127;
};

/// What the card is at reset, from the driver's settings.
struct CardSettings {
    std::uint8_t version = 0x15;
    std::uint8_t revision = 0x01;
    unsigned tempo = cardDefaultTempo;       // beats per minute, cardMinTempo to cardMaxTempo
    unsigned timebase = cardDefaultTimebase; // ticks a beat, one of cardTimebases
    bool thru = true;                        // MIDI IN's channel messages also to MIDI OUT
    MetronomeMode metronome = MetronomeMode::off;
    ClickSettings click;
    ClockSource sync = ClockSource::internal;
    bool realTimeOut = false; // a clock master: 0xFA/0xFB/0xFC and 0xF8 on MIDI OUT
};

} // namespace mpu401
