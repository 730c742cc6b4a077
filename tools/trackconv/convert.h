// The conversions of trackconv: a Standard MIDI File to a track file and a
// track file to a Standard MIDI File. Each reads IN, which is held whole, and
// writes OUT as it goes, whole or not at all.
#pragma once

#include "smf/smf.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

/// The card's timing that the track file is written for or played at.
struct CardTiming {
    unsigned tempo = 100;    // beats per minute, 8 to 250
    unsigned timebase = 120; // ticks per beat
};

/// What a conversion says besides its result, each a line for a person that
/// names the file it speaks of: notes (what was mended or left out) when it
/// succeeded, the reason when it failed.
struct ConversionReport {
    std::vector<std::string> notes;
    std::string error;
    bool wroteTrack = false; // OUT is a track file
};

/// Converts IN to OUT by what IN holds (a Standard MIDI File begins with
/// "MThd"). False on failure, with OUT untouched.
bool convertFile(const std::string& in, const std::string& out, const CardTiming& timing,
                 ConversionReport& report);

/// Reads IN, either kind, as a Standard MIDI File (a track as trackToSmf would
/// write it). False with the reason in `report.error`.
bool readAsSmf(const std::string& in, const CardTiming& timing, smf::SmfFile& file,
               ConversionReport& report);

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

/// Music longer than this is taken for a broken file, both ways: its timing
/// bytes alone would run to megabytes.
inline constexpr long double longestSeconds = 24 * 3600;
inline constexpr const char* tooLong = "the music lasts longer than 24 hours";
