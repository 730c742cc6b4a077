// Choosing the direction of a conversion by what IN holds.
#include "convert.h"

#include "files/files.h"

#include <algorithm>
#include <cstring>

namespace {

bool isSmf(std::span<const std::uint8_t> input) {
    return input.size() >= 4 && std::memcmp(input.data(), "MThd", 4) == 0;
}

} // namespace

bool convertFile(const std::string& in, const std::string& out, const CardTiming& timing,
                 ConversionReport& report) {
    std::vector<std::uint8_t> input;
    std::string reason;
    if (!files::readWholeFile(in, input, reason)) {
        report.error = in + ": cannot read: " + reason;
        return false;
    }
    ConversionJob job{in, out, input, timing};
    if (isSmf(input)) {
        report.wroteTrack = true;
        return smfToTrack(job, report);
    }
    return trackToSmf(job, report);
}

bool readAsSmf(const std::string& in, const CardTiming& timing, smf::SmfFile& file,
               ConversionReport& report) {
    std::vector<std::uint8_t> input;
    std::string reason;
    if (!files::readWholeFile(in, input, reason)) {
        report.error = in + ": cannot read: " + reason;
        return false;
    }
    if (isSmf(input)) {
        smf::SmfMends mends;
        if (!smf::readSmf(input, file, reason, &mends)) {
            report.error = in + ": " + reason;
            return false;
        }
        for (const std::string& line : mends.lines()) {
            report.notes.push_back(in + ": " + line);
        }
        return true;
    }
    std::vector<std::uint8_t> bytes;
    std::uint64_t length = 0;
    if (!trackAsSmfBytes(
            ConversionJob{in, "", input, timing},
            [&](std::span<const std::uint8_t> block) {
                bytes.insert(bytes.end(), block.begin(), block.end());
            },
            length, report)) {
        return false;
    }
    auto start = smf::trackChunkStart(static_cast<std::uint32_t>(length));
    std::copy(start.begin() + 4, start.end(), bytes.begin() + 18);
    if (!smf::readSmf(bytes, file, reason)) {
        report.error = in + ": " + reason;
        return false;
    }
    return true;
}
