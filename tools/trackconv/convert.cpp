// Choosing what a conversion writes: OUT's name says the kind, or else it is
// the other kind than IN's. Nothing is written over IN, and a conversion into
// the kind IN already is, which the name would belie, is refused; so is an IN
// of neither kind, named for what it is.
#include "convert.h"

#include "files/files.h"
#include "pianoRoll.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

// The one test that tells the two kinds apart; neitherKind, convertFile and readAsSmf share it so
// that they agree. The size comes first, so memcmp never reads past an input shorter than four
// bytes. A damaged file that still begins this way counts as a Standard MIDI File.
bool isSmf(std::span<const std::uint8_t> input) {
    return input.size() >= 4 && std::memcmp(input.data(), "MThd", 4) == 0;
}

bool startsWith(std::span<const std::uint8_t> input, std::size_t at, std::string_view magic) {
    return input.size() >= at + magic.size() &&
           std::memcmp(input.data() + at, magic.data(), magic.size()) == 0;
}

// The kinds of file most often taken for music by mistake, by their first bytes.
const char* knownKind(std::span<const std::uint8_t> input) {
    struct Signature {
        std::string_view magic;
        std::size_t at;
        const char* kind;
    };
    // Each magic is made from a literal and ends at its first zero byte, so one that contains a
    // zero would need its length given. The last literal is in two pieces because E is a
    // hexadecimal digit and would be drawn into the \x escape.
    static constexpr Signature signatures[] = {
        {"RMID", 8, "a RIFF MIDI file (.rmi, a Standard MIDI File wrapped in RIFF)"},
        {"WAVE", 8, "a WAV sound"},
        {"\x89PNG", 0, "a PNG picture"},
        {"\xFF\xD8\xFF", 0, "a JPEG picture"},
        {"GIF8", 0, "a GIF picture"},
        {"<?xml", 0, "an XML document (a piano roll, a MusicXML score, ...)"},
        {"<svg", 0, "an SVG picture"},
        {"OggS", 0, "an Ogg sound"},
        {"fLaC", 0, "a FLAC sound"},
        {"ID3", 0, "an MP3 sound"},
        {"%PDF", 0, "a PDF document"},
        {"\x1F\x8B", 0, "a gzip archive"},
        {"PK\x03\x04", 0, "a zip archive"},
        {"\x7F"
         "ELF",
         0, "a program"},
    };
    for (const Signature& signature : signatures) {
        // A magic at offset 8 names the form inside a RIFF container, so it counts only when the
        // file also begins with "RIFF".
        if (startsWith(input, signature.at, signature.magic) &&
            (signature.at == 0 || startsWith(input, 0, "RIFF"))) {
            return signature.kind;
        }
    }
    return nullptr;
}

// Bytes from 0x80 up pass, so accented or UTF-8 text is still called text; control codes other
// than white space do not.
bool isTextByte(std::uint8_t c) {
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Why IN is neither a Standard MIDI File nor a track file (hexadecimal text,
// which begins with a digit after any white space), or empty when it is one.
std::string neitherKind(std::span<const std::uint8_t> input) {
    if (isSmf(input)) {
        return {};
    }
    // Asked before the digit test below, because "fLaC" begins with f, a hexadecimal digit, and
    // would pass there as a track.
    const char* kind = knownKind(input);
    if (kind != nullptr) {
        return std::string("is ") + kind + ", neither a Standard MIDI File nor a track file";
    }
    std::size_t at = 0;
    while (at < input.size() && std::isspace(input[at]) != 0) {
        ++at;
    }
    // An empty or blank input counts as a track here, and the size test keeps input[at] within
    // bounds. Only the first character is judged: "Dear" passes, "hello" does not.
    if (at == input.size() || std::isxdigit(input[at]) != 0) {
        return {};
    }
    // The first 512 bytes decide the wording alone; the input is refused either way. For "  hello"
    // the line ends with 'h' at offset 2.
    std::span<const std::uint8_t> start = input.first(std::min<std::size_t>(input.size(), 512));
    bool text = std::all_of(start.begin(), start.end(), isTextByte);
    char character[16];
    if (input[at] > 0x20 && input[at] < 0x7F) {
        std::snprintf(character, sizeof character, "'%c'", input[at]);
    } else {
        std::snprintf(character, sizeof character, "byte 0x%02x", input[at]);
    }
    return std::string("is ") + (text ? "text, " : "") +
           "neither a Standard MIDI File (which begins with \"MThd\") nor a track file (" +
           character + " at offset " + std::to_string(at) + " is no hexadecimal digit)";
}

// Callers pass only the two music kinds; a piano roll would be called a track file.
const char* kindName(FileKind kind) {
    return kind == FileKind::smf ? "a Standard MIDI File" : "a track file";
}

// IN's name with the extension of the other kind, for a line that suggests it.
std::string otherName(const std::string& in, FileKind kind) {
    // `kind` is the kind the new name is to have. Only the last extension changes: "song.v2.mid"
    // becomes "song.v2.trk".
    return std::filesystem::path(in)
        .replace_extension(kind == FileKind::smf ? ".mid" : ".trk")
        .string();
}

// The picture is complete in memory before OUT is written, so an IN that cannot be read leaves OUT
// alone. readAsSmf has then already set the reason.
bool drawPianoRoll(const ConversionJob& job, ConversionReport& report) {
    smf::SmfFile file;
    if (!readAsSmf(job, file, report)) {
        return false;
    }
    std::string title = std::filesystem::path(job.in).filename().string();
    std::string picture = pianoroll::drawRoll(pianoroll::rollOf(file), title);
    std::string error;
    if (!files::writeFileWhole(
            job.out,
            std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()),
            error)) {
        report.error = job.out + ": cannot write: " + error;
        return false;
    }
    return true;
}

} // namespace

std::optional<FileKind> kindNamedBy(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".mid" || extension == ".midi" || extension == ".smf" || extension == ".kar") {
        return FileKind::smf;
    }
    if (extension == ".trk") {
        return FileKind::track;
    }
    if (extension == ".svg") {
        return FileKind::pianoRoll;
    }
    return std::nullopt;
}

bool convertFile(const std::string& in, const std::string& out, const CardTiming& timing,
                 ConversionReport& report) {
    std::vector<std::uint8_t> input;
    std::string reason;
    if (!files::readWholeFile(in, input, reason)) {
        report.error = in + ": cannot read: " + reason;
        return false;
    }
    if (std::string neither = neitherKind(input); !neither.empty()) {
        report.error = in + " " + neither;
        return false;
    }
    // neitherKind has passed the input, so whatever is not a Standard MIDI File is treated as a
    // track.
    FileKind inKind = isSmf(input) ? FileKind::smf : FileKind::track;
    FileKind other = inKind == FileKind::smf ? FileKind::track : FileKind::smf;
    std::error_code unknown;
    // With an error code the call does not throw and gives false when it fails, as for an OUT that
    // does not exist yet, so the conversion goes on. It must precede any writing, since a shared
    // file would lose its input.
    if (std::filesystem::equivalent(in, out, unknown)) {
        report.error = out + ": OUT is IN" + (out == in ? "" : " (" + in + ") by another name") +
                       ": writing it would destroy the input; name another OUT, such as " +
                       otherName(in, other);
        return false;
    }
    FileKind outKind = kindNamedBy(out).value_or(other);
    // For "a.mid" to "b.mid" the line suggests "b.trk". A piano roll never stops here, since
    // inKind is one of the music kinds.
    if (outKind == inKind) {
        report.error = in + " is " + kindName(inKind) + " already: converting it would write " +
                       kindName(other) + " named " + out + "; name OUT " + otherName(out, other) +
                       " for the conversion (or " +
                       std::filesystem::path(out).replace_extension(".svg").string() +
                       " for a piano roll)";
        return false;
    }
    // The job only views `input`, so the vector must outlive the conversion called below.
    ConversionJob job{in, out, input, timing};
    switch (outKind) {
    case FileKind::pianoRoll:
        return drawPianoRoll(job, report);
    case FileKind::track:
        return smfToTrack(job, report);
    case FileKind::smf:
        return trackToSmf(job, report);
    }
    return false;
}

bool readAsSmf(const ConversionJob& job, smf::SmfFile& file, ConversionReport& report) {
    std::string reason;
    if (isSmf(job.input)) {
        smf::SmfMends mends;
        if (!smf::readSmf(job.input, file, reason, &mends)) {
            report.error = job.in + ": " + reason;
            return false;
        }
        // What was mended becomes notes only once the reading has succeeded.
        for (const std::string& line : mends.lines()) {
            report.notes.push_back(job.in + ": " + line);
        }
        return true;
    }
    // A track is first turned into Standard MIDI File bytes in memory, then read back by the same
    // reader, so both kinds give the caller the same structure.
    std::vector<std::uint8_t> bytes;
    std::uint64_t length = 0;
    if (!trackAsSmfBytes(
            job,
            [&](std::span<const std::uint8_t> block) {
                bytes.insert(bytes.end(), block.begin(), block.end());
            },
            length, report)) {
        return false;
    }
    // The length is known only after the last block. The header chunk takes 14 bytes and "MTrk" 4,
    // so the length field starts at 18; skipping the first 4 bytes of `start` leaves just that
    // field. Unpatched, the chunk would claim to be empty.
    auto start = smf::trackChunkStart(static_cast<std::uint32_t>(length));
    std::copy(start.begin() + 4, start.end(), bytes.begin() + 18);
    if (!smf::readSmf(bytes, file, reason)) {
        report.error = job.in + ": " + reason;
        return false;
    }
    return true;
}
