// trackconv: converts between the card's hexadecimal track files and Standard
// MIDI Files, or draws either as a piano roll: into the kind that OUT's
// extension names, or else into the other kind than IN's (a Standard MIDI File
// begins with "MThd"). OUT is never IN.
//
// The choice is in convert.cpp; the conversions themselves are in
// smfToTrack.cpp and trackToSmf.cpp, the piano roll in pianoRoll.cpp.
//
// OUT is written whole or not at all. Errors go to standard error with the file
// and the place, and the exit code 1 (2 for a wrong command line); what was mended or left out on
// the way follows a conversion that succeeded, one line each.
#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>

namespace {

using mpu401::cardDefaultTempo;
using mpu401::cardDefaultTimebase;
using mpu401::cardMaxTempo;
using mpu401::cardMinTempo;

// A missing or wrong argument: the usual status of a command-line error.
constexpr int commandLineStatus = 2;

struct Options {
    unsigned tempo = cardDefaultTempo;       // beats per minute
    unsigned timebase = cardDefaultTimebase; // ticks per beat
    std::string in;
    std::string out;
};

constexpr const char* usageLine = "usage: trackconv [--tempo BPM] [--timebase N] IN OUT\n";

void help() {
    std::string timebases = mpu401::cardTimebaseList();
    std::fputs(usageLine, stdout);
    std::printf("Converts a track file to a Standard MIDI File, or a Standard MIDI File to a\n"
                "track file (a Standard MIDI File begins with \"MThd\"). OUT's extension says\n"
                "what is written: .mid, .midi, .smf or .kar a Standard MIDI File, .trk a track\n"
                "file, .svg a piano roll of IN, either kind; any other, the other kind than\n"
                "IN's. OUT is never IN.\n"
                "\n"
                "  --tempo BPM    the card's tempo that the track plays at, %u to %u\n"
                "                 (default %u)\n"
                "  --timebase N   the card's ticks a beat: %s\n"
                "                 (default %u); a card tick lasts 60 / (BPM x N) seconds\n"
                "  -h, --help     shows this text\n"
                "\n"
                "A track file counts the card's ticks, and the card plays it at the tempo and\n"
                "timebase of its MPU401 settings (%u and %u unless set). A track file\n"
                "written with another --tempo or --timebase plays at the piece's speed only\n"
                "with the settings that match, which trackconv names whenever it writes one;\n"
                "for --tempo 90 --timebase 192:\n"
                "  MPU401=\"tempo=90 timebase=192\" torvane FILE\n"
                "For a piece of one tempo it gives the commands that convert and play it with\n"
                "the card's beats on the piece's.\n",
                cardMinTempo, cardMaxTempo, cardDefaultTempo, timebases.c_str(),
                cardDefaultTimebase, cardDefaultTempo, cardDefaultTimebase);
}

enum class Parsed { run, help, refused };

// A one-line message saying what was wrong, then the usage.
Parsed refuse(const std::string& message) {
    std::fprintf(stderr, "trackconv: %s\n", message.c_str());
    std::fputs(usageLine, stderr);
    std::fputs("Try 'trackconv --help' for more.\n", stderr);
    return Parsed::refused;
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

Parsed parseArguments(int argc, char** argv, Options& options) {
    enum : int { tempoOption = 't', timebaseOption = 'b' };
    static const option longOptions[] = {
        {"tempo", required_argument, nullptr, tempoOption},
        {"timebase", required_argument, nullptr, timebaseOption},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // the messages below say it in the program's own words
    optind = 1;
    int choice = 0;
    while ((choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
        unsigned value = 0;
        switch (choice) {
        case 'h':
            return Parsed::help;
        case ':':
            return refuse(std::string(optopt == tempoOption ? "--tempo" : "--timebase") +
                          " needs a number");
        case '?':
            // A long option is named as written; a short one may stand among others.
            if (std::strncmp(argv[optind - 1], "--", 2) == 0 || optopt == 0) {
                return refuse(std::string("unknown option '") + argv[optind - 1] + "'");
            }
            return refuse(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        case tempoOption:
            if (!parseNumber(optarg, value)) {
                return refuse("--tempo needs a number");
            }
            if (!mpu401::isCardTempo(value)) {
                return refuse("--tempo " + std::to_string(value) + " is not from " +
                              std::to_string(cardMinTempo) + " to " + std::to_string(cardMaxTempo));
            }
            options.tempo = value;
            break;
        case timebaseOption:
            if (!parseNumber(optarg, value)) {
                return refuse("--timebase needs a number");
            }
            if (!mpu401::isCardTimebase(value)) {
                return refuse("--timebase " + std::to_string(value) + " is not one of " +
                              mpu401::cardTimebaseList(", "));
            }
            options.timebase = value;
            break;
        default:
            return refuse("cannot read the command line");
        }
    }
    int names = argc - optind;
    if (names == 0) {
        return refuse("IN and OUT are missing: the file to read and the file to write");
    }
    if (names == 1) {
        return refuse("OUT is missing: the file to write (a track file, a Standard MIDI File, or a "
                      ".svg picture)");
    }
    if (names > 2) {
        return refuse(std::string("one file name too many: '") + argv[optind + 2] + "'");
    }
    options.in = argv[optind];
    options.out = argv[optind + 1];
    return Parsed::run;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parseArguments(argc, argv, options)) {
    case Parsed::help:
        help();
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case Parsed::refused:
        return commandLineStatus;
    case Parsed::run:
        break;
    }
    CardTiming timing{options.tempo, options.timebase};
    ConversionReport report;
    if (!convertFile(options.in, options.out, timing, report)) {
        std::fprintf(stderr, "trackconv: %s\n", report.error.c_str());
        return 1;
    }
    for (const std::string& note : report.notes) {
        std::fprintf(stderr, "trackconv: %s\n", note.c_str());
    }
    return 0;
}
