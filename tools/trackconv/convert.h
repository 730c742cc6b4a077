// The conversions of trackconv: a Standard MIDI File to a track file, a track
// file to a Standard MIDI File, and either to a piano roll. Each reads IN, which
// is held whole, and writes OUT as it goes, whole or not at all.
#pragma once

#include "conversion.h"
#include "smf/smf.h"

#include <optional>
#include <string>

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

/// Reads IN, either kind, as a Standard MIDI File (a track as trackToSmf would
/// write it). False with the reason in `report.error`.
bool readAsSmf(const ConversionJob& job, smf::SmfFile& file, ConversionReport& report);
