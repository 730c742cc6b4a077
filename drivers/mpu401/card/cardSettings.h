// What the card is at reset, as the driver's settings give it; the numbers
// that bound its timing are the card's own (mpu401/cardTiming.h), shared with
// the tools that write tracks for it.
#pragma once

#include "mpu401/cardTiming.h"

#include <cstdint>

namespace mpu401 {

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
