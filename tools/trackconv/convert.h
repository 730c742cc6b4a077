// The conversions of trackconv: a Standard MIDI File to a track file, a track
// file to a Standard MIDI File, and either to a piano roll. Each reads IN, which
// is held whole, and writes OUT as it goes, whole or not at all.
#pragma once

#include "heldNotes.h"
#include "smf/smf.h"

#include "mpu401/cardTiming.h"
#include <cstdint>
#include <functional>

#include <optional>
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

/// What a file holds.
enum class FileKind { track, smf, pianoRoll };

/// The kind that a name asks for by its extension, of either case: .mid, .midi,
/// .smf and .kar a Standard MIDI File, .trk a track file, .svg a piano roll;
/// none for any other name.
std::optional<FileKind> kindNamedBy(const std::string& path);

/// Converts IN into the kind that OUT's name asks for, or, when it asks for
/// none, into the other kind than IN's (a Standard MIDI File begins with
/// "MThd"). Refuses an OUT that is IN (the same file, by whatever path or
/// link) and a conversion into the kind that IN already is. False on failure,
/// with OUT untouched.
bool convertFile(const std::string& in, const std::string& out, const CardTiming& timing,
                 ConversionReport& report);

/// One conversion's files and IN's bytes.
struct ConversionJob {
    std::string in;
    std::string out;
    std::span<const std::uint8_t> input;
    CardTiming timing;
};

/// Reads IN, either kind, as a Standard MIDI File (a track as trackToSmf would
/// write it). False with the reason in `report.error`.
bool readAsSmf(const ConversionJob& job, smf::SmfFile& file, ConversionReport& report);

bool smfToTrack(const ConversionJob& job, ConversionReport& report);
bool trackToSmf(const ConversionJob& job, ConversionReport& report);

/// The bytes of the file trackToSmf writes, handed on in blocks; the track
/// chunk's length (bytes 18 to 21) is left 0 and given in `trackLength`.
bool trackAsSmfBytes(const ConversionJob& job,
                     const std::function<void(std::span<const std::uint8_t>)>& out,
                     std::uint64_t& trackLength, ConversionReport& report);

/// The line for what a conversion let go at the end, naming OUT and the time
/// of its last tick.
std::string letGoLine(const LetGo& letGo, const std::string& out, long double seconds);

/// Music longer than this is taken for a broken file, both ways: its timing
/// bytes alone would run to megabytes.
inline constexpr long double longestSeconds = 24 * 3600;
inline constexpr const char* tooLong = "the music lasts longer than 24 hours";
