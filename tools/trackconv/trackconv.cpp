// trackconv: converts between the card's hexadecimal track files and Standard
// MIDI Files, by what IN holds (a Standard MIDI File begins with "MThd").
//
// Standard MIDI File to track: the tracks of a format 0 or 1 file are merged in
// time order (of equal times, the earlier track and event first), and each
// channel message is placed at the card tick nearest its real time under the
// file's tempo map or SMPTE rate. Timing bytes count the ticks between messages,
// 240 ticks or more are bridged with 0xF8, running status leaves out repeated
// status bytes, and the track ends at the file's last end-of-track time with a
// timing byte and 0xFC. System exclusive, meta and system events, which a track
// cannot hold, are left out and counted (tempo events are honoured in the
// timing, not counted).
//
// Track to Standard MIDI File: the track is read with the player's own reader,
// and becomes a format 0 file with the card's timebase as its division and a
// tempo event for the card's tempo, so that one file tick is one card tick.
// 0xF8 passes 240 ticks; measure ends and events that sound nothing pass their
// time only; 0xFC ends the track.
//
// OUT is written whole or not at all. Errors go to standard error with the file
// and the place, and the exit code 1.
#include "mpu401/protocol.h"
#include "pianoRoll.h"
#include "smf.h"
#include "trackReader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <getopt.h>

namespace {

// The card's tempo and timebase at reset.
constexpr unsigned defaultTempo = 100;
constexpr unsigned defaultTimebase = 120;

struct Options {
    unsigned tempo = defaultTempo;       // beats per minute, 8 to 250
    unsigned timebase = defaultTimebase; // ticks per beat
    std::string in;
    std::string out;
};

// A message for the merged track, at its real time.
struct Placed {
    long double seconds;
    std::size_t track;
    std::size_t index;
    const smf::SmfEvent* event;
};

constexpr const char* usageLine = "usage: trackconv [--tempo BPM] [--timebase N] IN OUT\n";

void help() {
    std::fputs(usageLine, stdout);
    std::fputs("Converts a track file to a Standard MIDI File, or a Standard MIDI File to a\n"
               "track file, by what IN holds (a Standard MIDI File begins with \"MThd\").\n"
               "With OUT ending in .svg, it draws IN, either kind, as a piano roll instead.\n"
               "\n"
               "  --tempo BPM    the card's tempo that the track plays at, 8 to 250\n"
               "                 (default 100)\n"
               "  --timebase N   the card's ticks a beat: 48, 72, 96, 120, 144, 168 or 192\n"
               "                 (default 120); a card tick lasts 60 / (BPM x N) seconds\n"
               "  -h, --help     shows this text\n"
               "\n"
               "A track file counts the card's ticks, and the card plays it at the tempo and\n"
               "timebase of its MPU401 settings (100 and 120 unless set). A track file\n"
               "written with another --tempo or --timebase plays at the right speed only\n"
               "with the settings that match, which trackconv names whenever it writes one;\n"
               "for --tempo 90 --timebase 192:\n"
               "  MPU401=\"tempo=90 timebase=192\" torvane FILE\n",
               stdout);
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
            if (value < 8 || value > 250) {
                return refuse("--tempo " + std::to_string(value) + " is not from 8 to 250");
            }
            options.tempo = value;
            break;
        case timebaseOption:
            if (!parseNumber(optarg, value)) {
                return refuse("--timebase needs a number");
            }
            if (value < 48 || value > 192 || value % 24 != 0) {
                return refuse("--timebase " + std::to_string(value) +
                              " is not one of 48, 72, 96, 120, 144, 168, 192");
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

// True when `path` names a piano roll to draw.
bool isPicture(const std::string& path) {
    if (path.size() < 4) {
        return false;
    }
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".svg";
}

bool isWhiteSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// --- Standard MIDI File to track -----------------------------------------------

void appendHex(std::string& text, std::uint8_t byte) {
    static constexpr char digits[] = "0123456789abcdef";
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
}

// Timing bytes for `ticks`: 0xF8 for every 240, then the rest.
void appendTiming(std::string& text, std::uint64_t ticks) {
    for (; ticks >= MPU_OVERFLOW_TICKS; ticks -= MPU_OVERFLOW_TICKS) {
        appendHex(text, MPU_TIMING_OVERFLOW);
    }
    appendHex(text, static_cast<std::uint8_t>(ticks));
}

// Music longer than this is taken for a broken file: its timing bytes alone
// would run to megabytes.
constexpr long double longestSeconds = 24 * 3600;

bool smfToTrack(const smf::SmfFile& file, const Options& options, std::string& text,
                std::size_t& leftOut, std::string& error) {
    smf::SmfClock clock = smf::makeClock(file);
    std::vector<Placed> placed;
    std::uint64_t endTick = 0;
    leftOut = 0;
    for (std::size_t t = 0; t < file.tracks.size(); ++t) {
        const smf::SmfTrack& track = file.tracks[t];
        endTick = std::max(endTick, track.endTick);
        for (std::size_t i = 0; i < track.events.size(); ++i) {
            const smf::SmfEvent& event = track.events[i];
            if (smf::isChannelEvent(event)) {
                placed.push_back({smf::secondsAt(clock, event.tick), t, i, &event});
            } else if (!smf::isMetaEvent(event, smf::metaTempo)) {
                ++leftOut;
            }
        }
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        if (a.seconds != b.seconds) {
            return a.seconds < b.seconds;
        }
        return a.track != b.track ? a.track < b.track : a.index < b.index;
    });
    long double endSeconds = smf::secondsAt(clock, endTick);
    if (endSeconds > longestSeconds ||
        (!placed.empty() && placed.back().seconds > longestSeconds)) {
        error = "the music lasts longer than 24 hours";
        return false;
    }
    long double ticksPerSecond = options.tempo * options.timebase / 60.0L;
    auto cardTick = [&](long double seconds) {
        return static_cast<std::uint64_t>(std::llround(seconds * ticksPerSecond));
    };
    std::uint64_t now = 0;
    std::uint8_t runningStatus = 0;
    for (const Placed& message : placed) {
        std::uint64_t tick = cardTick(message.seconds);
        appendTiming(text, tick - now);
        now = tick;
        const std::vector<std::uint8_t>& bytes = message.event->bytes;
        std::size_t from = bytes[0] == runningStatus ? 1 : 0;
        runningStatus = bytes[0];
        for (std::size_t i = from; i < bytes.size(); ++i) {
            appendHex(text, bytes[i]);
        }
    }
    std::uint64_t end = std::max(now, cardTick(endSeconds));
    appendTiming(text, end - now);
    appendHex(text, MPU_DATA_END);
    return true;
}

// --- Track to Standard MIDI File -----------------------------------------------

// Where the reading stopped, when the text is not a whole track: -1 for none;
// `stray` tells a character that is no hexadecimal digit from an event that no
// track holds.
long stopOffset(const std::vector<std::uint8_t>& text, long start, long stop, bool& stray) {
    std::size_t at = static_cast<std::size_t>(std::max(stop, 0L));
    while (at < text.size() && isWhiteSpace(text[at])) {
        ++at;
    }
    bool onlyWhiteSpace = true;
    for (long i = start; i < stop; ++i) {
        onlyWhiteSpace = onlyWhiteSpace && isWhiteSpace(text[static_cast<std::size_t>(i)]);
    }
    if (at >= text.size() && onlyWhiteSpace) {
        return -1;
    }
    stray = at < text.size() && !isHexDigit(text[at]);
    if (stray) {
        return static_cast<long>(at);
    }
    std::size_t begin = static_cast<std::size_t>(start);
    while (begin < text.size() && isWhiteSpace(text[begin])) {
        ++begin;
    }
    return static_cast<long>(begin);
}

bool trackToSmf(const std::string& path, const std::vector<std::uint8_t>& text,
                const Options& options, smf::SmfFile& file, std::string& error) {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    restartTrackReader(stream);
    smf::SmfTrack track;
    std::uint32_t micros = (60000000u + options.tempo / 2) / options.tempo;
    track.events.push_back(
        {0,
         {smf::metaEvent, smf::metaTempo, static_cast<std::uint8_t>(micros >> 16),
          static_cast<std::uint8_t>(micros >> 8), static_cast<std::uint8_t>(micros)}});
    std::uint64_t tick = 0;
    std::uint8_t event[4];
    bool ended = false;
    while (!ended) {
        long start = std::ftell(stream);
        std::uint16_t length = readTrackEvent(event);
        if (length == 0) {
            bool stray = false;
            long at = stopOffset(text, start, std::ftell(stream), stray);
            if (at >= 0) {
                error = stray ? "stray character at offset " + std::to_string(at)
                              : "no event a track holds at offset " + std::to_string(at);
            }
            break;
        }
        if (length == 1) {
            if (event[0] == MPU_TIMING_OVERFLOW) {
                tick += MPU_OVERFLOW_TICKS;
            }
            ended = event[0] == MPU_DATA_END;
            continue;
        }
        tick += event[0];
        if (length == 2) {
            ended = event[1] == MPU_DATA_END;
            continue;
        }
        // What the card cannot play (no status under running status, a status
        // byte among the data) sounds nothing; its time passes all the same.
        bool playable = mpu401::isChannelStatus(event[1]);
        for (std::uint16_t i = 2; i < length; ++i) {
            playable = playable && !mpu401::isStatus(event[i]);
        }
        if (playable) {
            track.events.push_back({tick, std::vector<std::uint8_t>(event, event + length)});
            track.events.back().bytes.erase(track.events.back().bytes.begin());
        }
    }
    restartTrackReader(nullptr);
    std::fclose(stream);
    if (!error.empty()) {
        return false;
    }
    track.endTick = tick;
    file.format = 0;
    file.division = static_cast<std::uint16_t>(options.timebase);
    file.tracks.assign(1, std::move(track));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parseArguments(argc, argv, options)) {
    case Parsed::help:
        help();
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case Parsed::refused:
        return 1;
    case Parsed::run:
        break;
    }
    std::vector<std::uint8_t> input;
    std::string error;
    if (!smf::readWholeFile(options.in, input, error)) {
        std::fprintf(stderr, "trackconv: %s: %s\n", options.in.c_str(), error.c_str());
        return 1;
    }
    bool fromSmf = input.size() >= 4 && std::memcmp(input.data(), "MThd", 4) == 0;
    std::vector<std::uint8_t> output;
    std::size_t leftOut = 0;
    bool trackWritten = false;
    if (isPicture(options.out)) {
        smf::SmfFile file;
        bool read = fromSmf ? smf::readSmf(input, file, error)
                            : trackToSmf(options.in, input, options, file, error);
        if (!read) {
            std::fprintf(stderr, "trackconv: %s: %s\n", options.in.c_str(), error.c_str());
            return 1;
        }
        std::string title = std::filesystem::path(options.in).filename().string();
        std::string picture = pianoroll::drawRoll(pianoroll::rollOf(file), title);
        output.assign(picture.begin(), picture.end());
    } else if (fromSmf) {
        smf::SmfFile file;
        if (!smf::readSmf(input, file, error)) {
            std::fprintf(stderr, "trackconv: %s: %s\n", options.in.c_str(), error.c_str());
            return 1;
        }
        std::string text;
        if (!smfToTrack(file, options, text, leftOut, error)) {
            std::fprintf(stderr, "trackconv: %s: %s\n", options.in.c_str(), error.c_str());
            return 1;
        }
        output.assign(text.begin(), text.end());
        trackWritten = true;
    } else {
        smf::SmfFile file;
        if (!trackToSmf(options.in, input, options, file, error)) {
            std::fprintf(stderr, "trackconv: %s: %s\n", options.in.c_str(), error.c_str());
            return 1;
        }
        output = smf::writeSmf(file);
    }
    if (!smf::writeFileWhole(options.out, output, error)) {
        std::fprintf(stderr, "trackconv: %s: cannot write: %s\n", options.out.c_str(),
                     error.c_str());
        return 1;
    }
    if (leftOut > 0) {
        std::fprintf(stderr,
                     "trackconv: left out %zu events a track file cannot hold (system "
                     "exclusive, meta, system)\n",
                     leftOut);
    }
    if (trackWritten && (options.tempo != defaultTempo || options.timebase != defaultTimebase)) {
        std::fprintf(stderr,
                     "trackconv: %s plays at the right speed with MPU401=\"tempo=%u "
                     "timebase=%u\"\n",
                     options.out.c_str(), options.tempo, options.timebase);
    }
    return 0;
}
