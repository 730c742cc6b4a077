// Fuzz target: the Standard MIDI File reader on any bytes. What it accepts must
// write back and read again to the same tracks, each mend it notes is one line,
// and its tempo map must give a time for every event.
#include "smf/smf.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    smf::SmfFile file;
    std::string error;
    smf::SmfMends mends;
    if (!smf::readSmf(std::span(data, size), file, error, &mends)) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    for (const std::string& line : mends.lines()) {
        if (line.empty() || line.find('\n') != std::string::npos) {
            std::abort(); // each mend is one line
        }
    }
    smf::SmfClock clock = smf::makeClock(file);
    for (const smf::SmfTrack& track : file.tracks) {
        for (const smf::SmfEvent& event : track.events) {
            (void)smf::secondsAt(clock, event.tick);
        }
    }
    std::vector<std::uint8_t> written = smf::writeSmf(file);
    smf::SmfFile again;
    if (!smf::readSmf(written, again, error) || again.tracks.size() != file.tracks.size()) {
        std::abort();
    }
    // The writer bridges a gap too wide for one delta time (skipped real-time
    // bytes can leave one) with empty escapes, which carry nothing.
    auto kept = [](const std::vector<smf::SmfEvent>& events) {
        std::vector<smf::SmfEvent> out;
        for (const smf::SmfEvent& event : events) {
            if (event.bytes != std::vector<std::uint8_t>{smf::escapeEvent}) {
                out.push_back(event);
            }
        }
        return out;
    };
    for (std::size_t t = 0; t < file.tracks.size(); ++t) {
        const auto before = kept(file.tracks[t].events);
        const auto after = kept(again.tracks[t].events);
        if (before.size() != after.size()) {
            std::abort();
        }
        for (std::size_t e = 0; e < before.size(); ++e) {
            if (before[e].tick != after[e].tick || before[e].bytes != after[e].bytes) {
                std::abort();
            }
        }
    }
    return 0;
}
