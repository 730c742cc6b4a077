// The General MIDI percussion map: keys 35 to 81 of channel 10.
#include "drumNames.h"

#include <array>

namespace pianoroll {

namespace {

// Turns a percussion key into its name by its distance from firstKey in a fixed table, with a
// numbered fallback for keys outside it.
constexpr unsigned firstKey = 35;
// The order is the lookup: entry i names key 35 + i, so the last, index 46, is key 81. Inserting
// or dropping a name shifts all that follow.
constexpr std::array<const char*, 47> names = {
    "Acoustic Bass Drum",
    "Bass Drum 1",
    "Side Stick",
    "Acoustic Snare",
    "Hand Clap",
    "Electric Snare",
    "Low Floor Tom",
    "Closed Hi-Hat",
    "High Floor Tom",
    "Pedal Hi-Hat",
    "Low Tom",
    "Open Hi-Hat",
    "Low-Mid Tom",
    "Hi-Mid Tom",
    "Crash Cymbal 1",
    "High Tom",
    "Ride Cymbal 1",
    "Chinese Cymbal",
    "Ride Bell",
    "Tambourine",
    "Splash Cymbal",
    "Cowbell",
    "Crash Cymbal 2",
    "Vibraslap",
    "Ride Cymbal 2",
    "Hi Bongo",
    "Low Bongo",
    "Mute Hi Conga",
    "Open Hi Conga",
    "Low Conga",
    "High Timbale",
    "Low Timbale",
    "High Agogo",
    "Low Agogo",
    "Cabasa",
    "Maracas",
    "Short Whistle",
    "Long Whistle",
    "Short Guiro",
    "Long Guiro",
    "Claves",
    "Hi Wood Block",
    "Low Wood Block",
    "Mute Cuica",
    "Open Cuica",
    "Mute Triangle",
    "Open Triangle",
};

} // namespace

std::string drumName(unsigned key) {
    // Key 82 gives index 47, one past the end, and takes the fallback.
    if (key >= firstKey && key - firstKey < names.size()) {
        return names[key - firstKey];
    }
    return "drum key " + std::to_string(key);
}

} // namespace pianoroll
