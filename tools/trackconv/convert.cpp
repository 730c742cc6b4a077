// Choosing what a conversion writes: OUT's name says the kind, or else it is
// the other kind than IN's. Nothing is written over IN, and a conversion into
// the kind IN already is, which the name would belie, is refused.
#include "convert.h"

#include "files/files.h"
#include "pianoRoll.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Decides from IN's first bytes and OUT's extension which conversion runs, and refuses the ones
// that would harm or mislabel a file. convertFile reads IN whole, settles both kinds, then hands a
// ConversionJob to one of three writers. The piano roll goes through readAsSmf, which turns either
// kind of input into a parsed SmfFile, so the drawing code needs to know only one form. Failures
// return false with their reason in the shared ConversionReport.
bool isSmf(std::span<const std::uint8_t> input) {
    // The size test comes first so that memcmp never reads past a short input; an empty file
    // therefore counts as a track file.
    return input.size() >= 4 && std::memcmp(input.data(), "MThd", 4) == 0;
}

const char* kindName(FileKind kind) {
    return kind == FileKind::smf ? "a Standard MIDI File" : "a track file";
}

// IN's name with the extension of the other kind, for a line that suggests it.
std::string otherName(const std::string& in, FileKind kind) {
    // Only the last extension is replaced: "a.b.mid" becomes "a.b.trk".
    return std::filesystem::path(in)
        .replace_extension(kind == FileKind::smf ? ".mid" : ".trk")
        .string();
}

bool drawPianoRoll(const ConversionJob& job, ConversionReport& report) {
    smf::SmfFile file;
    if (!readAsSmf(job, file, report)) {
        return false;
    }
    std::string title = std::filesystem::path(job.in).filename().string();
    // The picture is built whole in memory, so a failure to read or parse IN returns before OUT is
    // touched.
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
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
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
    FileKind inKind = isSmf(input) ? FileKind::smf : FileKind::track;
    FileKind other = inKind == FileKind::smf ? FileKind::track : FileKind::smf;
    std::error_code unknown;
    // The error_code overload does not throw when OUT does not exist yet; it yields false and the
    // conversion goes on.
    if (std::filesystem::equivalent(in, out, unknown)) {
        report.error = out + ": OUT is IN" + (out == in ? "" : " (" + in + ") by another name") +
                       ": writing it would destroy the input; name another OUT, such as " +
                       otherName(in, other);
        return false;
    }
    FileKind outKind = kindNamedBy(out).value_or(other);
    // inKind is never pianoRoll, so an .svg OUT always passes this test.
    if (outKind == inKind) {
        report.error = in + " is " + kindName(inKind) + " already: converting it would write " +
                       kindName(other) + " named " + out + "; name OUT " + otherName(out, other) +
                       " for the conversion (or " +
                       std::filesystem::path(out).replace_extension(".svg").string() +
                       " for a piano roll)";
        return false;
    }
    // The job's span only views `input`, so the job must not outlive this call.
    ConversionJob job{in, out, input, timing};
    switch (outKind) {
    case FileKind::pianoRoll:
        return drawPianoRoll(job, report);
    case FileKind::track:
        report.wroteTrack = true;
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
        for (const std::string& line : mends.lines()) {
            report.notes.push_back(job.in + ": " + line);
        }
        return true;
    }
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
    // The blocks came with the chunk length still 0, which is known only now. Offset 18 is the
    // 14-byte header chunk plus the 4 bytes of "MTrk"; skipping 4 bytes of `start` leaves just the
    // length to copy.
    auto start = smf::trackChunkStart(static_cast<std::uint32_t>(length));
    std::copy(start.begin() + 4, start.end(), bytes.begin() + 18);
    if (!smf::readSmf(bytes, file, reason)) {
        report.error = job.in + ": " + reason;
        return false;
    }
    return true;
}
