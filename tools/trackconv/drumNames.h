// General MIDI's names of the percussion sounds that the keys of channel 10
// play.
#pragma once

#include <string>

namespace pianoroll {

/// The General MIDI name of the drum on `key` ("Acoustic Snare" on 38), or
/// "drum key N" for a key that General MIDI leaves unnamed.
std::string drumName(unsigned key);

} // namespace pianoroll
