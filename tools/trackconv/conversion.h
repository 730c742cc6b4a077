// What the conversions share: the card's timing that a track is written for,
// one conversion's files and bytes, what it says besides its result, and the
// conversions between the two kinds that convertFile chooses from.
#pragma once

#include "heldNotes.h"

#include "mpu401/cardTiming.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

/// The card's timing that the track file is written for or played at.
struct CardTiming {
    unsigned tempo = mpu401::cardDefaultTempo;       // beats per minute
    unsigned timebase = mpu401::cardDefaultTimebase; // ticks per beat
};

/// What a conversion says besides its result, each a line for a person that
/// names the file it speaks of: notes (what was mended or left out) when it
/// succeeded, the reason when it failed.
struct ConversionReport {
    std::vector<std::string> notes;
    std::string error;
};

/// One conversion's files and IN's bytes.
struct ConversionJob {
    std::string in;
    std::string out;
    std::span<const std::uint8_t> input;
    CardTiming timing;
};

bool smfToTrack(const ConversionJob& job, ConversionReport& report);
bool trackToSmf(const ConversionJob& job, ConversionReport& report);

/// The bytes of the file trackToSmf writes, handed on in blocks; the track
/// chunk's length (bytes 18 to 21) is left 0 and given in `trackLength`.
bool trackAsSmfBytes(const ConversionJob& job,
                     const std::function<void(std::span<const std::uint8_t>)>& out,
                     std::uint64_t& trackLength, ConversionReport& report);

/// The line for what a conversion let go at the end, naming OUT and the time
/// of its last tick.
inline std::string letGoLine(const LetGo& letGo, const std::string& out, long double seconds) {
    char time[32];
    std::snprintf(time, sizeof time, "%.2Lf s", seconds);
    return letGo.what + " at the end: " + out + " lets " + (letGo.count == 1 ? "it" : "them") +
           " go at its last tick (" + time + ")";
}

/// Music longer than this is taken for a broken file, both ways: its timing
/// bytes alone would run to megabytes.
inline constexpr long double longestSeconds = 24 * 3600;
inline constexpr const char* tooLong = "the music lasts longer than 24 hours";
