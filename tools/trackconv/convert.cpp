// Choosing the direction of a conversion by what IN holds.
#include "convert.h"

#include "files.h"

#include <cstring>

bool convertFile(const std::string& in, const std::string& out, const CardTiming& timing,
                 ConversionReport& report) {
    std::vector<std::uint8_t> input;
    std::string reason;
    if (!files::readWholeFile(in, input, reason)) {
        report.error = in + ": cannot read: " + reason;
        return false;
    }
    ConversionJob job{in, out, input, timing};
    if (input.size() >= 4 && std::memcmp(input.data(), "MThd", 4) == 0) {
        return smfToTrack(job, report);
    }
    return trackToSmf(job, report);
}
