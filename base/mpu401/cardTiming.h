// The numbers of the card's timing that track data depends on: the timebases
// the card can be set to (0xC2-0xC8), its tempo range (0xE0), and the tempo and
// timebase of a reset. A track counts the card's ticks, which last
// 60 / (tempo x timebase) seconds, so the card, the driver's settings and the
// converter that writes tracks for the card all take them from here.
#pragma once

#include <algorithm>
#include <array>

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

constexpr bool isCardTempo(unsigned tempo) {
    return tempo >= cardMinTempo && tempo <= cardMaxTempo;
}

} // namespace mpu401
