// A piece drawn as a piano roll: every note a bar on a time axis, one row a
// key, one colour a channel, higher and darker the harder it was struck (a key
// beside the channels' colours shows the scale), with the beats and bars of the
// piece's own tempo map behind them. Notes of several channels that sound on
// one key at once share its row in lanes; each onset is marked, so a note struck
// again stands apart. Channel 10 is General MIDI's percussion: its notes lie in
// rows of their own below the keys, one a drum, named. The picture is SVG text.
#pragma once

#include "smf/smf.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pianoroll {

/// One sounding note, from its note-on to its note-off, in seconds.
struct Note {
    double start = 0;
    double end = 0;
    std::uint8_t channel = 0; // 0 to 15
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
};

struct Roll {
    std::vector<Note> notes;   // by start time
    std::vector<double> beats; // the times of the beats, in seconds
    std::vector<double> bars;  // the times of the bars' first beats
    double end = 0;            // where the piece ends
};

/// The notes of a file in the order they start. A note-on with velocity 0 ends
/// a note like a note-off; of several notes on one key and channel, a note-off
/// ends the one that began first; a note still sounding at the end lasts to the
/// end of the piece. Beats are quarter notes under the tempo map, bars follow
/// the time signatures (4/4 until the first); an SMPTE file has neither.
Roll rollOf(const smf::SmfFile& file);

/// The SVG text of the roll, headed by `title`.
std::string drawRoll(const Roll& roll, const std::string& title);

} // namespace pianoroll
