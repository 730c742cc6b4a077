// trackconv: converts between the card's hexadecimal track files and Standard
// MIDI Files, by what IN holds (a Standard MIDI File begins with "MThd"). The
// conversions themselves are in smfToTrack.cpp and trackToSmf.cpp.
//
// OUT is written whole or not at all. Errors go to standard error with the file
// and the place, and the exit code 1; what was mended or left out on the way
// follows a conversion that succeeded, one line each.
#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Options {
    unsigned tempo = 100;    // beats per minute, 8 to 250
    unsigned timebase = 120; // ticks per beat
    std::string in;
    std::string out;
};

void usage() {
    std::fprintf(stderr,
                 "usage: trackconv [--tempo BPM] [--timebase N] IN OUT\n"
                 "  converts a track file to a Standard MIDI File, or one to a track file,\n"
                 "  by what IN holds; BPM 8 to 250 (default 100), N one of 48, 72, 96, 120,\n"
                 "  144, 168, 192 (default 120): the card's tick lasts 60 / (BPM x N) s\n");
}

bool parseNumber(const char* text, unsigned& value) {
    char* end = nullptr;
    errno = 0;
    unsigned long number = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || number > 1000) {
        return false;
    }
    value = static_cast<unsigned>(number);
    return true;
}

bool parseArguments(int argc, char** argv, Options& options) {
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--tempo" || arg == "--timebase") {
            unsigned value = 0;
            if (i + 1 >= argc || !parseNumber(argv[++i], value)) {
                std::fprintf(stderr, "trackconv: %s needs a number\n", arg.c_str());
                return false;
            }
            if (arg == "--tempo") {
                if (value < 8 || value > 250) {
                    std::fprintf(stderr, "trackconv: --tempo %u is not from 8 to 250\n", value);
                    return false;
                }
                options.tempo = value;
            } else {
                if (value < 48 || value > 192 || value % 24 != 0) {
                    std::fprintf(stderr,
                                 "trackconv: --timebase %u is not one of 48, 72, 96, 120, 144, "
                                 "168, 192\n",
                                 value);
                    return false;
                }
                options.timebase = value;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "trackconv: unknown option '%s'\n", arg.c_str());
            return false;
        } else {
            names.push_back(arg);
        }
    }
    if (names.size() != 2) {
        return false;
    }
    options.in = names[0];
    options.out = names[1];
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options)) {
        usage();
        return 1;
    }
    ConversionReport report;
    if (!convertFile(options.in, options.out, CardTiming{options.tempo, options.timebase},
                     report)) {
        std::fprintf(stderr, "trackconv: %s\n", report.error.c_str());
        return 1;
    }
    for (const std::string& note : report.notes) {
        std::fprintf(stderr, "trackconv: %s\n", note.c_str());
    }
    return 0;
}
