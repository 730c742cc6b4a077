// The piano roll: notes gathered from a file's merged tracks, then drawn as SVG.
#include "pianoRoll.h"

#include "drumNames.h"
#include "midi/midi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <utility>

namespace pianoroll {

namespace {

constexpr std::uint8_t metaTimeSignature = 0x58;
// Beyond these a piece is drawn with the lines it has so far: more could not
// be told apart in a picture of the widest size below.
constexpr std::size_t mostBeats = 80000;
constexpr std::size_t mostBars = 20000;

// A channel event at its place in the merged tracks.
struct Placed {
    long double seconds;
    std::size_t track;
    std::size_t index;
    const smf::SmfEvent* event;
};

struct Sounding {
    double start;
    std::uint8_t velocity;
};

struct Signature {
    std::uint64_t tick;
    std::uint64_t barTicks;
};

// The bar length of each time signature, from tick 0 (4/4 until the first).
std::vector<Signature> signaturesOf(const smf::SmfFile& file) {
    std::vector<Signature> signatures;
    std::uint64_t quarter = file.division;
    signatures.push_back({0, 4 * quarter});
    std::vector<Signature> found;
    for (const smf::SmfTrack& track : file.tracks) {
        for (const smf::SmfEvent& event : track.events) {
            if (smf::isMetaEvent(event, metaTimeSignature) && event.bytes.size() >= 4 &&
                event.bytes[2] > 0 && event.bytes[3] <= 6) {
                std::uint64_t ticks = event.bytes[2] * 4 * quarter >> event.bytes[3];
                found.push_back({event.tick, std::max<std::uint64_t>(ticks, 1)});
            }
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Signature& a, const Signature& b) { return a.tick < b.tick; });
    for (const Signature& s : found) {
        if (s.tick == signatures.back().tick) {
            signatures.back() = s;
        } else {
            signatures.push_back(s);
        }
    }
    return signatures;
}

void addBeatsAndBars(const smf::SmfFile& file, const smf::SmfClock& clock, std::uint64_t endTick,
                     Roll& roll) {
    if (clock.smpte || file.division == 0) {
        return;
    }
    for (std::uint64_t tick = 0; tick <= endTick && roll.beats.size() < mostBeats;
         tick += file.division) {
        roll.beats.push_back(static_cast<double>(smf::secondsAt(clock, tick)));
    }
    std::vector<Signature> signatures = signaturesOf(file);
    std::size_t next = 1;
    std::uint64_t barTicks = signatures[0].barTicks;
    for (std::uint64_t tick = 0; tick <= endTick && roll.bars.size() < mostBars;) {
        roll.bars.push_back(static_cast<double>(smf::secondsAt(clock, tick)));
        std::uint64_t following = tick + barTicks;
        // A new signature starts a new bar where it stands.
        while (next < signatures.size() && signatures[next].tick <= following) {
            if (signatures[next].tick > tick) {
                following = signatures[next].tick;
            }
            barTicks = signatures[next].barTicks;
            ++next;
        }
        tick = following;
    }
}

// --- Drawing -------------------------------------------------------------------

constexpr double leftMargin = 44; // key names; wider for the drums' names
constexpr double rightMargin = 16;
constexpr double topMargin = 40;    // the title and the bar numbers
constexpr double bottomMargin = 68; // the time labels, the channels' colours, the velocities
constexpr double rowHeight = 10;    // one key, or one drum
constexpr double drumGap = 14;      // between the keys and the drums, with the drums' heading
constexpr double widest = 16000;    // the time axis at most, in pixels
constexpr double pixelsPerSecond = 80;
constexpr double legendStep = 84;
constexpr double nameWidth = 5.4; // pixels a character of a drum's name takes
constexpr unsigned drumChannel = 9;

struct Rgb {
    double r, g, b;
};

// Sixteen hues around the circle, neighbouring channels far apart; channel 10
// (percussion in General MIDI) in grey.
Rgb channelColour(unsigned channel) {
    if (channel == 9) {
        return {0.35, 0.35, 0.35};
    }
    double hue = static_cast<double>((channel * 7) % 16) / 16.0 * 6.0;
    double saturation = 0.8;
    double value = 0.78;
    int sector = static_cast<int>(hue) % 6;
    double f = hue - std::floor(hue);
    double p = value * (1 - saturation);
    double q = value * (1 - saturation * f);
    double t = value * (1 - saturation * (1 - f));
    switch (sector) {
    case 0:
        return {value, t, p};
    case 1:
        return {q, value, p};
    case 2:
        return {p, value, t};
    case 3:
        return {p, q, value};
    case 4:
        return {t, p, value};
    default:
        return {value, p, q};
    }
}

std::string hexColour(Rgb colour) {
    auto part = [](double v) {
        return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", part(colour.r), part(colour.g),
                  part(colour.b));
    return text;
}

// How hard a note was struck, 0 to 1, for its shade and its height.
double strengthOf(unsigned velocity) {
    return std::min(velocity, 127u) / 127.0;
}

// The colour mixed with white: the softest notes pale, the hardest the full
// colour.
Rgb shaded(Rgb base, unsigned velocity) {
    double strength = 0.12 + 0.88 * strengthOf(velocity);
    return {1 - strength * (1 - base.r), 1 - strength * (1 - base.g), 1 - strength * (1 - base.b)};
}

// A note's bar fills from two fifths of its lane (velocity 0) to all of it (127).
double barHeight(double lane, unsigned velocity) {
    return lane * (0.4 + 0.6 * strengthOf(velocity));
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string s = text;
    while (s.back() == '0') {
        s.pop_back();
    }
    if (s.back() == '.') {
        s.pop_back();
    }
    return s;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters have no place in XML text.
            out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

std::string keyName(unsigned key) {
    static constexpr std::array<const char*, 12> names = {"C",  "C#", "D",  "D#", "E",  "F",
                                                          "F#", "G",  "G#", "A",  "A#", "B"};
    return std::string(names[key % 12]) + std::to_string(static_cast<int>(key / 12) - 1);
}

bool isBlackKey(unsigned key) {
    unsigned k = key % 12;
    return k == 1 || k == 3 || k == 6 || k == 8 || k == 10;
}

std::string clockText(double seconds) {
    long whole = std::lround(seconds);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

// A step between time labels at least `least` seconds long, from a round set.
double labelStep(double least) {
    static constexpr std::array<double, 12> steps = {1,  2,   5,   10,  15,   30,
                                                     60, 120, 300, 600, 1800, 3600};
    for (double step : steps) {
        if (step >= least) {
            return step;
        }
    }
    double step = 3600;
    while (step < least) {
        step *= 10;
    }
    return step;
}

// Every how many lines one is drawn, so that drawn lines stand `least` pixels apart.
std::size_t strideFor(const std::vector<double>& times, double scale, double least) {
    if (times.size() < 2) {
        return 1;
    }
    double mean = (times.back() - times.front()) / static_cast<double>(times.size() - 1) * scale;
    if (mean <= 0) {
        return times.size();
    }
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(least / mean)));
}

// Where a note lies within its row: notes of several channels that sound on one
// key at once share the row in lanes, one a channel.
struct Lane {
    unsigned index = 0;
    unsigned count = 1;
};

bool isDrum(const Note& note) {
    return note.channel == drumChannel;
}

std::vector<Lane> lanesOf(const std::vector<Note>& notes) {
    std::vector<Lane> lanes(notes.size());
    std::map<unsigned, std::vector<std::size_t>> byRow; // in the order they start
    for (std::size_t i = 0; i < notes.size(); ++i) {
        byRow[(isDrum(notes[i]) ? 128u : 0u) + notes[i].key].push_back(i);
    }
    for (const auto& [row, list] : byRow) {
        // Each run of notes that overlap one another, one lane for each channel.
        for (std::size_t begin = 0; begin < list.size();) {
            double end = notes[list[begin]].end;
            std::size_t stop = begin + 1;
            while (stop < list.size() && notes[list[stop]].start < end) {
                end = std::max(end, notes[list[stop]].end);
                ++stop;
            }
            std::vector<unsigned> channels;
            for (std::size_t k = begin; k < stop; ++k) {
                channels.push_back(notes[list[k]].channel);
            }
            std::sort(channels.begin(), channels.end());
            channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
            for (std::size_t k = begin; k < stop; ++k) {
                auto at =
                    std::lower_bound(channels.begin(), channels.end(), notes[list[k]].channel);
                lanes[list[k]] = {static_cast<unsigned>(at - channels.begin()),
                                  static_cast<unsigned>(channels.size())};
            }
            begin = stop;
        }
    }
    return lanes;
}

} // namespace

Roll rollOf(const smf::SmfFile& file) {
    smf::SmfClock clock = smf::makeClock(file);
    std::vector<Placed> placed;
    std::uint64_t endTick = 0;
    for (std::size_t t = 0; t < file.tracks.size(); ++t) {
        const smf::SmfTrack& track = file.tracks[t];
        endTick = std::max(endTick, track.endTick);
        for (std::size_t i = 0; i < track.events.size(); ++i) {
            const smf::SmfEvent& event = track.events[i];
            std::uint8_t kind = smf::isChannelEvent(event) ? event.bytes[0] & 0xF0 : 0;
            if ((kind == MIDI_NOTE_OFF || kind == MIDI_NOTE_ON) && event.bytes.size() >= 3) {
                placed.push_back({smf::secondsAt(clock, event.tick), t, i, &event});
            }
        }
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        if (a.seconds != b.seconds) {
            return a.seconds < b.seconds;
        }
        return a.track != b.track ? a.track < b.track : a.index < b.index;
    });
    Roll roll;
    roll.end = static_cast<double>(smf::secondsAt(clock, endTick));
    if (!placed.empty()) {
        roll.end = std::max(roll.end, static_cast<double>(placed.back().seconds));
    }
    // Open notes by channel and key, the first struck first.
    std::map<std::pair<unsigned, unsigned>, std::deque<Sounding>> open;
    for (const Placed& p : placed) {
        const std::vector<std::uint8_t>& bytes = p.event->bytes;
        unsigned channel = bytes[0] & 0x0F;
        std::uint8_t key = bytes[1];
        double seconds = static_cast<double>(p.seconds);
        std::deque<Sounding>& notes = open[{channel, key}];
        if ((bytes[0] & 0xF0) == MIDI_NOTE_ON && bytes[2] > 0) {
            notes.push_back({seconds, bytes[2]});
        } else if (!notes.empty()) {
            roll.notes.push_back({notes.front().start, seconds, static_cast<std::uint8_t>(channel),
                                  key, notes.front().velocity});
            notes.pop_front();
        }
    }
    for (const auto& [where, notes] : open) {
        for (const Sounding& s : notes) {
            roll.notes.push_back({s.start, roll.end, static_cast<std::uint8_t>(where.first),
                                  static_cast<std::uint8_t>(where.second), s.velocity});
        }
    }
    std::stable_sort(roll.notes.begin(), roll.notes.end(),
                     [](const Note& a, const Note& b) { return a.start < b.start; });
    addBeatsAndBars(file, clock, endTick, roll);
    return roll;
}

std::string drawRoll(const Roll& roll, const std::string& title) {
    // The keys that the pitched notes span; channel 10's notes are drums, each
    // a row of its own below the keys.
    unsigned low = 127;
    unsigned high = 0;
    std::array<bool, 16> used{};
    std::vector<unsigned> drums; // their keys, the highest first
    for (const Note& note : roll.notes) {
        used[note.channel & 0x0F] = true;
        if (isDrum(note)) {
            drums.push_back(note.key);
        } else {
            low = std::min<unsigned>(low, note.key);
            high = std::max<unsigned>(high, note.key);
        }
    }
    std::sort(drums.begin(), drums.end(), std::greater<>());
    drums.erase(std::unique(drums.begin(), drums.end()), drums.end());
    bool pitched = low <= high;
    if (!pitched && drums.empty()) {
        low = 60;
        high = 72;
        pitched = true;
    }
    if (pitched) {
        // A key of room above and below, and always a whole octave's worth of rows.
        low = low > 0 ? low - 1 : 0;
        high = std::min(high + 1, 127u);
        while (high - low < 12) {
            low = low > 0 ? low - 1 : low;
            high = std::min(high + 1, 127u);
        }
    }
    std::size_t longestName = 0;
    for (unsigned key : drums) {
        longestName = std::max(longestName, drumName(key).size());
    }
    double left = std::max(leftMargin, 8 + static_cast<double>(longestName) * nameWidth);
    double length = std::max(roll.end, 1.0);
    double scale = std::min(pixelsPerSecond, widest / length); // pixels a second
    double keyRows = pitched ? high - low + 1 : 0;
    double plotWidth = length * scale;
    double drumTop = topMargin + keyRows * rowHeight + (pitched && !drums.empty() ? drumGap : 0);
    double bottom = drumTop + static_cast<double>(drums.size()) * rowHeight;
    std::size_t channels = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
    double width = std::max(left + plotWidth + rightMargin,
                            left + static_cast<double>(channels) * legendStep + rightMargin);
    width = std::max(width, 420.0);
    double height = bottom + bottomMargin;
    auto x = [&](double seconds) { return left + seconds * scale; };
    auto keyTop = [&](unsigned key) { return topMargin + (high - key) * rowHeight; };
    auto drumRowTop = [&](unsigned key) {
        auto at = std::find(drums.begin(), drums.end(), key);
        return drumTop + static_cast<double>(at - drums.begin()) * rowHeight;
    };

    std::string svg;
    svg.reserve(4096 + roll.notes.size() * 320);
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
           number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"sans-serif\" font-size=\"10\">\n";
    svg += "<title>" + escaped(title) + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<text x=\"" + number(left) + "\" y=\"15\" font-size=\"12\">" + escaped(title) + ": " +
           std::to_string(roll.notes.size()) + (roll.notes.size() == 1 ? " note, " : " notes, ") +
           clockText(roll.end) + "</text>\n";

    // One row a key, the black keys darker; the names of the Cs beside them.
    svg += "<g class=\"keys\">\n";
    for (unsigned key = low; pitched && key <= high; ++key) {
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(keyTop(key)) + "\" width=\"" +
               number(plotWidth) + "\" height=\"" + number(rowHeight) + "\" fill=\"" +
               (isBlackKey(key) ? "#e8e8ec" : "#f8f8fa") + "\"/>\n";
        if (key % 12 == 0) {
            svg += "<text x=\"" + number(left - 4) + "\" y=\"" +
                   number(keyTop(key) + rowHeight - 1) + "\" text-anchor=\"end\">" + keyName(key) +
                   "</text>\n";
        }
    }
    svg += "</g>\n";

    // One row a drum, named beside it, under a heading of its own.
    svg += "<g class=\"drums\">\n";
    if (!drums.empty() && pitched) {
        svg += "<text x=\"" + number(left - 4) + "\" y=\"" + number(drumTop - 3) +
               "\" fill=\"#55556a\" text-anchor=\"end\">drums</text>\n";
    }
    for (std::size_t i = 0; i < drums.size(); ++i) {
        double top = drumTop + static_cast<double>(i) * rowHeight;
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" +
               number(plotWidth) + "\" height=\"" + number(rowHeight) + "\" fill=\"" +
               (i % 2 == 0 ? "#f2f2f2" : "#e6e6e6") + "\"/>\n";
        svg += "<text class=\"drum-name\" x=\"" + number(left - 4) + "\" y=\"" +
               number(top + rowHeight - 1.5) + "\" font-size=\"9\" text-anchor=\"end\">" +
               escaped(drumName(drums[i])) + "</text>\n";
    }
    svg += "</g>\n";

    // Beats as thin lines, bars heavier with their numbers above.
    double top = topMargin;
    svg += "<g class=\"beats\" stroke=\"#d4d4dc\" stroke-width=\"0.5\">\n";
    std::size_t beatStride = strideFor(roll.beats, scale, 4);
    for (std::size_t i = 0; i < roll.beats.size(); i += beatStride) {
        svg += "<line x1=\"" + number(x(roll.beats[i])) + "\" y1=\"" + number(top) + "\" x2=\"" +
               number(x(roll.beats[i])) + "\" y2=\"" + number(bottom) + "\"/>\n";
    }
    svg += "</g>\n<g class=\"bars\" stroke=\"#9a9aa8\" stroke-width=\"1\">\n";
    std::size_t barStride = strideFor(roll.bars, scale, 6);
    for (std::size_t i = 0; i < roll.bars.size(); i += barStride) {
        svg += "<line x1=\"" + number(x(roll.bars[i])) + "\" y1=\"" + number(top) + "\" x2=\"" +
               number(x(roll.bars[i])) + "\" y2=\"" + number(bottom) + "\"/>\n";
    }
    svg += "</g>\n<g class=\"bar-numbers\" fill=\"#55556a\">\n";
    // Numbers stand on drawn lines only.
    std::size_t numberStride = strideFor(roll.bars, scale, 28);
    numberStride = (numberStride + barStride - 1) / barStride * barStride;
    for (std::size_t i = 0; i < roll.bars.size(); i += numberStride) {
        svg += "<text x=\"" + number(x(roll.bars[i]) + 2) + "\" y=\"" + number(top - 4) + "\">" +
               std::to_string(i + 1) + "</text>\n";
    }
    svg += "</g>\n";

    // The time axis in minutes and seconds.
    svg += "<g class=\"time\" fill=\"#55556a\">\n";
    double step = labelStep(56 / scale);
    for (double t = 0; t <= length + 1e-9; t += step) {
        svg += "<line x1=\"" + number(x(t)) + "\" y1=\"" + number(bottom) + "\" x2=\"" +
               number(x(t)) + "\" y2=\"" + number(bottom + 4) + "\" stroke=\"#55556a\"/>\n";
        svg += "<text x=\"" + number(x(t)) + "\" y=\"" + number(bottom + 14) +
               "\" text-anchor=\"middle\">" + clockText(t) + "</text>\n";
    }
    svg += "</g>\n";

    // The notes, each with what it is for a pointer that rests on it. A note
    // fills its lane of the row, higher and darker the harder it was struck;
    // its onset is marked in the full colour, and it ends a pixel short, so
    // that a note struck again stands apart from the one before.
    std::vector<Lane> lanes = lanesOf(roll.notes);
    svg += "<g class=\"notes\">\n";
    for (std::size_t i = 0; i < roll.notes.size(); ++i) {
        const Note& note = roll.notes[i];
        bool drum = isDrum(note);
        double lane = (rowHeight - 1) / lanes[i].count;
        double h = barHeight(lane, note.velocity);
        double y = (drum ? drumRowTop(note.key) : keyTop(note.key)) + 0.5 + lanes[i].index * lane +
                   (lane - h) / 2;
        double w = std::max((note.end - note.start) * scale, drum ? 3.0 : 1.0);
        w = w > 3 ? w - 1 : w;
        std::string colour = hexColour(channelColour(note.channel));
        svg += "<rect class=\"note\" x=\"" + number(x(note.start)) + "\" y=\"" + number(y) +
               "\" width=\"" + number(w) + "\" height=\"" + number(h) + "\" fill=\"" +
               hexColour(shaded(channelColour(note.channel), note.velocity)) + "\" stroke=\"" +
               colour + "\" stroke-width=\"0.5\"><title>channel " +
               std::to_string(note.channel + 1) + ", " +
               (drum ? drumName(note.key) : keyName(note.key)) + ", velocity " +
               std::to_string(note.velocity) + ", " + number(note.start) + " s to " +
               number(note.end) + " s</title></rect>\n";
        svg += "<rect class=\"onset\" x=\"" + number(x(note.start)) + "\" y=\"" + number(y) +
               "\" width=\"" + number(std::min(1.5, w)) + "\" height=\"" + number(h) +
               "\" fill=\"" + colour + "\"/>\n";
    }
    svg += "</g>\n";

    // Which colour is which channel.
    svg += "<g class=\"channels\">\n";
    double legendX = left;
    for (unsigned channel = 0; channel < 16; ++channel) {
        if (!used[channel]) {
            continue;
        }
        svg += "<rect x=\"" + number(legendX) + "\" y=\"" + number(bottom + 24) +
               "\" width=\"14\" height=\"10\" fill=\"" + hexColour(channelColour(channel)) +
               "\"/>\n<text x=\"" + number(legendX + 18) + "\" y=\"" + number(bottom + 33) +
               "\">channel " + std::to_string(channel + 1) + "</text>\n";
        legendX += legendStep;
    }
    svg += "</g>\n";

    // What the heights and shades of the notes say.
    svg += "<g class=\"velocities\">\n<text x=\"" + number(left) + "\" y=\"" + number(bottom + 53) +
           "\">velocity</text>\n";
    constexpr Rgb neutral = {0.3, 0.3, 0.34};
    double keyX = left + 50;
    for (unsigned velocity : {1u, 32u, 64u, 96u, 127u}) {
        double h = barHeight(rowHeight - 1, velocity);
        svg += "<rect class=\"velocity\" x=\"" + number(keyX) + "\" y=\"" +
               number(bottom + 49 - h / 2) + "\" width=\"22\" height=\"" + number(h) +
               "\" fill=\"" + hexColour(shaded(neutral, velocity)) + "\" stroke=\"" +
               hexColour(neutral) + "\" stroke-width=\"0.5\"/>\n<text x=\"" + number(keyX + 26) +
               "\" y=\"" + number(bottom + 53) + "\">" + std::to_string(velocity) + "</text>\n";
        keyX += 60;
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

} // namespace pianoroll
