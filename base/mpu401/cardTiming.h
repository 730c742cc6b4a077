// The numbers of the card's timing that track data depends on: the timebases
// the card can be set to (0xC2-0xC8), its tempo range (0xE0), and the tempo,
// timebase and measure of a reset. A track counts the card's ticks, which last
// 60 / (tempo x timebase) seconds, so the card, the driver's settings and the
// converter that writes tracks for the card all take them from here.
#pragma once

#include <algorithm>
#include <array>
#include <string>

namespace mpu401 {

/// The timebases the card can be set to, ticks a beat (0xC2-0xC8 in order).
inline constexpr std::array<unsigned, 7> cardTimebases = {48, 72, 96, 120, 144, 168, 192};
/// The card's tempo range, beats a minute (0xE0 and the `tempo` setting).
inline constexpr unsigned cardMinTempo = 8;
inline constexpr unsigned cardMaxTempo = 250;
/// The tempo and timebase of a reset, unless the settings give others.
inline constexpr unsigned cardDefaultTempo = 100;
inline constexpr unsigned cardDefaultTimebase = 120;
/// The metronome's beats a measure at reset (0xE6 sets others).
inline constexpr unsigned cardDefaultBeatsPerMeasure = 4;

constexpr bool isCardTimebase(unsigned timebase) {
    return std::find(cardTimebases.begin(), cardTimebases.end(), timebase) != cardTimebases.end();
}

constexpr bool isCardTempo(unsigned tempo) {
    return tempo >= cardMinTempo && tempo <= cardMaxTempo;
}

/// The timebases as a person reads them, `last` before the last one:
/// "48, 72, 96, 120, 144, 168 or 192".
inline std::string cardTimebaseList(const char* last = " or ") {
    std::string list;
    for (std::size_t i = 0; i < cardTimebases.size(); ++i) {
        list += (i == 0                          ? ""
                 : i + 1 == cardTimebases.size() ? last
                                                 : ", ") +
                std::to_string(cardTimebases[i]);
    }
    return list;
}

} // namespace mpu401
