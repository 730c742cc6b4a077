// Reading what the programs and the driver leave behind: the output after a
// banner, the trace's lines and the MIDI OUT log.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

/// The output after the banner's lines (a title, a copyright line and, for all
/// programs but the analyser, an empty line).
std::string afterBanner(const std::string& out, std::size_t bannerLines = 3);

/// The blank-separated words of a line.
std::vector<std::string> words(const std::string& line);

/// The trace's lines cut to the call and its result: "open -> 0",
/// "ioctl 80 ff -> ff01", "read -> 0".
std::vector<std::string> tracedCalls(const std::string& trace);

/// Everything the card delivered to the program, as the trace shows the reads
/// that succeeded: the bytes in hex, one run.
std::string deliveredHex(const std::string& trace);

/// The notes (channel, key) that a MIDI OUT log leaves sounding at its end,
/// following running status across the log's lines.
std::set<std::pair<int, int>> notesSoundingAtEnd(const std::string& log);

} // namespace testing_support
