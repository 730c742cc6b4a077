// Reading program output, traces and logs for the end-to-end tests.
#include "programOutput.h"

#include "runProgram.h"

#include <sstream>

namespace testing_support {

// Steps past one line end per banner line. Output with fewer line ends than that gives an empty
// string, not the part that was there.
std::string afterBanner(const std::string& out, std::size_t bannerLines) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < bannerLines && at != std::string::npos; ++i) {
        at = out.find('\n', at);
        at = at == std::string::npos ? at : at + 1;
    }
    return at == std::string::npos ? std::string() : out.substr(at);
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

std::vector<std::string> tracedCalls(const std::string& trace) {
    std::vector<std::string> calls;
    for (const std::string& line : lines(trace)) {
        std::vector<std::string> w = words(line);
        if (w.empty()) {
            continue;
        }
        std::string call = w[0];
        // Only ioctl keeps its two arguments, which tell one ioctl from another; for other calls
        // just the name and the result remain.
        if (call == "ioctl" && w.size() >= 3) {
            call += " " + w[1] + " " + w[2];
        }
        if (auto arrow = line.find(" -> "); arrow != std::string::npos) {
            std::vector<std::string> rest = words(line.substr(arrow + 4));
            // Only the first word after the arrow is kept, so the bytes a read returned are cut
            // off. A line without an arrow gives the call alone.
            call += " -> " + (rest.empty() ? std::string() : rest[0]);
        }
        calls.push_back(call);
    }
    return calls;
}

std::string deliveredHex(const std::string& trace) {
    std::string out;
    for (const std::string& line : lines(trace)) {
        std::vector<std::string> w = words(line);
        // The five words are call, size asked, arrow, result and bytes. A successful read that
        // brought no bytes has only four and adds nothing.
        if (w.size() == 5 && w[0] == "read" && w[3] == "0") {
            out += w[4];
        }
    }
    return out;
}

std::set<std::pair<int, int>> notesSoundingAtEnd(const std::string& log) {
    std::set<std::pair<int, int>> sounding;
    // Declared outside the loop over lines, so running status carries on. After "t 90 3c 40 3e 40"
    // and "t 3c 00" only key 3e on channel 0 is left.
    int status = 0;
    for (const std::string& line : lines(log)) {
        std::vector<std::string> w = words(line);
        std::vector<int> bytes;
        // Starts at 1 because a line's first word is not a MIDI byte.
        for (std::size_t i = 1; i < w.size(); ++i) {
            bytes.push_back(std::stoi(w[i], nullptr, 16));
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] >= 0x80) {
                status = bytes[i];
                continue;
            }
            int kind = status & 0xF0;
            if ((kind == 0x80 || kind == 0x90) && i + 1 < bytes.size()) {
                std::pair<int, int> note{status & 0x0F, bytes[i]};
                // A note-on with velocity 0 counts as a note-off.
                if (kind == 0x90 && bytes[i + 1] > 0) {
                    sounding.insert(note);
                } else {
                    sounding.erase(note);
                }
                // Steps over the velocity, which would otherwise be taken for the next key.
                ++i;
            }
        }
    }
    return sounding;
}

} // namespace testing_support
