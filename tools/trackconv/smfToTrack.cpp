// Standard MIDI File to track: the tracks of a format 0 or 1 file are merged in
// time order (of equal times, the earlier track and event first), and each
// channel message is placed at the card tick nearest its real time under the
// file's tempo map or SMPTE rate. Timing bytes count the ticks between messages,
// 240 ticks or more are bridged with 0xF8, running status leaves out repeated
// status bytes, and the track ends at the file's last end-of-track time with a
// timing byte and 0xFC.
//
// Channel messages carried in escape events (0xF7) are converted like any
// others. What a track cannot hold (system exclusive, text and other meta
// events, escaped bytes that are no channel message) is left out and counted
// by kind; tempo events are folded into the timing. Notes still on at the end
// (a file cut short) are let go at the last tick.
//
// The file is read twice in place, each track through its own cursor: once to
// check it, take the tempo map and count, once to merge; memory beyond the
// file's bytes does not grow with the piece.
#include "conversion.h"

#include "files/files.h"
#include "files/names.h"
#include "midi/midi.h"
#include "mpu401/protocol.h"
#include "smf/smf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <queue>

namespace {

// A channel message of the merged track.
struct Message {
    std::uint64_t tick = 0;
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t length = 0;
};

// Cuts an escape's bytes into complete channel messages (running status within
// the packet); gives the number of bytes that belong to none.
template <typename Emit> std::size_t frameEscape(std::span<const std::uint8_t> data, Emit&& emit) {
    std::size_t stray = 0;
    std::uint8_t running = 0;
    std::size_t i = 0;
    while (i < data.size()) {
        std::uint8_t byte = data[i];
        std::uint8_t status = running;
        std::size_t from = i;
        if (midi::isStatus(byte)) {
            running = midi::isChannelStatus(byte) ? byte : 0;
            status = running;
            ++from;
        }
        if (status == 0) {
            ++stray;
            ++i;
            continue;
        }
        std::size_t length = midi::midiDataLength(status);
        bool complete = data.size() - from >= length;
        for (std::size_t k = 0; complete && k < length; ++k) {
            complete = !midi::isStatus(data[from + k]);
        }
        if (!complete) {
            stray += from - i;
            i = from;
            while (i < data.size() && !midi::isStatus(data[i])) {
                ++stray;
                ++i;
            }
            continue;
        }
        Message message;
        message.bytes[0] = status;
        for (std::size_t k = 0; k < length; ++k) {
            message.bytes[1 + k] = data[from + k];
        }
        message.length = static_cast<std::uint8_t>(1 + length);
        emit(message);
        i = from + length;
    }
    return stray;
}

// One track's channel messages in order, those in escapes included.
class TrackMessages {
  public:
    TrackMessages(const smf::TrackChunk& chunk, std::size_t number)
        : cursor_(chunk, number, nullptr) {}

    bool next(Message& message) {
        while (true) {
            if (escaped_ < pending_.size()) {
                message = pending_[escaped_++];
                return true;
            }
            smf::SmfEventView event;
            if (!cursor_.next(event)) {
                return false;
            }
            if (event.messageLength > 0) {
                message.tick = event.tick;
                message.bytes = event.message;
                message.length = event.messageLength;
                return true;
            }
            if (event.status == smf::escapeEvent) {
                pending_.clear();
                escaped_ = 0;
                frameEscape(event.data, [&](Message m) {
                    m.tick = event.tick;
                    pending_.push_back(m);
                });
            }
        }
    }

  private:
    smf::TrackCursor cursor_;
    std::vector<Message> pending_;
    std::size_t escaped_ = 0;
};

// What the survey of every track finds.
struct Survey {
    std::vector<smf::SmfTempo> tempos;
    std::uint64_t endTick = 0;
    // Left out, by kind.
    std::size_t sysex = 0, texts = 0, markers = 0, timeSignatures = 0, keySignatures = 0,
                otherMeta = 0, strayEscapes = 0;
};

bool survey(const smf::SmfLayout& layout, smf::SmfMends& mends, Survey& found, std::string& error) {
    for (std::size_t t = 0; t < layout.tracks.size(); ++t) {
        smf::TrackCursor cursor(layout.tracks[t], t + 1, &mends);
        smf::SmfEventView event;
        while (cursor.next(event)) {
            if (event.messageLength > 0) {
                continue;
            }
            std::uint32_t micros = 0;
            switch (event.status) {
            case smf::sysexEvent:
                ++found.sysex;
                break;
            case smf::escapeEvent: {
                std::size_t stray = frameEscape(event.data, [](const Message&) {});
                found.strayEscapes += stray > 0 ? 1 : 0;
                break;
            }
            default:
                if (event.metaType == smf::metaTempo && smf::tempoOf(event.data, micros)) {
                    found.tempos.push_back({event.tick, micros});
                } else if (event.metaType == smf::metaMarker) {
                    ++found.markers;
                } else if (event.metaType >= 0x01 && event.metaType <= 0x0F) {
                    ++found.texts;
                } else if (event.metaType == smf::metaTimeSignature) {
                    ++found.timeSignatures;
                } else if (event.metaType == smf::metaKeySignature) {
                    ++found.keySignatures;
                } else {
                    ++found.otherMeta;
                }
            }
        }
        if (!cursor.error().empty()) {
            error = cursor.error();
            return false;
        }
        found.endTick = std::max(found.endTick, cursor.endTick());
    }
    return true;
}

std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string leftOutLine(const Survey& found) {
    std::string kinds;
    auto add = [&](std::size_t count, const char* one, const char* many) {
        if (count > 0) {
            kinds += (kinds.empty() ? "" : ", ") + counted(count, one, many);
        }
    };
    add(found.sysex, "system exclusive message", "system exclusive messages");
    add(found.texts, "text, name or lyric", "texts, names and lyrics");
    add(found.markers, "marker", "markers");
    add(found.timeSignatures, "time signature", "time signatures");
    add(found.keySignatures, "key signature", "key signatures");
    add(found.otherMeta, "other meta event", "other meta events");
    add(found.strayEscapes, "escape holding bytes that are no channel message",
        "escapes holding bytes that are no channel message");
    return kinds.empty() ? kinds : "left out what a track file cannot hold: " + kinds;
}

// The piece's one tempo in beats a minute, or none when it changes: the tempo
// events all alike, the first at the start (before it a file runs at 120).
std::optional<double> oneTempo(const std::vector<smf::SmfTempo>& tempos) {
    if (tempos.empty()) {
        return std::nullopt;
    }
    std::uint64_t first = tempos.front().tick;
    for (const smf::SmfTempo& tempo : tempos) {
        if (tempo.microsPerQuarter != tempos.front().microsPerQuarter) {
            return std::nullopt;
        }
        first = std::min(first, tempo.tick);
    }
    constexpr std::uint32_t defaultMicros = 500000;
    if (first != 0 && tempos.front().microsPerQuarter != defaultMicros) {
        return std::nullopt;
    }
    return 60000000.0 / tempos.front().microsPerQuarter;
}

// How a track written for `tempo` and `timebase` is played: TORVANE with
// the settings that match, from OUT's folder when OUT is not a name it takes.
std::string playCommand(const std::string& out, unsigned tempo, unsigned timebase) {
    std::string settings;
    if (tempo != mpu401::cardDefaultTempo) {
        settings = "tempo=" + std::to_string(tempo);
    }
    if (timebase != mpu401::cardDefaultTimebase) {
        settings += (settings.empty() ? "" : " ") + ("timebase=" + std::to_string(timebase));
    }
    std::string command = settings.empty() ? "torvane " : "MPU401=\"" + settings + "\" torvane ";
    std::filesystem::path name(out);
    std::string plain = name.lexically_normal().string();
    if (files::takesFileName(plain.c_str())) {
        return command + files::shellWord(plain);
    }
    std::string file = name.filename().string();
    if (name.has_parent_path() && files::takesFileName(file.c_str())) {
        return "cd " + files::shellWord(name.parent_path().string()) + " && " + command +
               files::shellWord(file);
    }
    return command + files::shellWord(out); // TORVANE says how to give it
}

std::string convertCommand(const ConversionJob& job, unsigned tempo) {
    std::string options = "--tempo " + std::to_string(tempo);
    if (job.timing.timebase != mpu401::cardDefaultTimebase) {
        options += " --timebase " + std::to_string(job.timing.timebase);
    }
    return "trackconv " + options + " " + files::shellWord(job.in) + " " +
           files::shellWord(job.out);
}

// "OUT plays at the piece's speed at SETTINGS: COMMAND", with how fast it plays
// at the card's defaults when it was written for others; `beats` says how its
// beats lie on the card's.
std::string playsLine(const ConversionJob& job, const std::string& beats) {
    unsigned tempo = job.timing.tempo;
    unsigned timebase = job.timing.timebase;
    char text[160];
    std::snprintf(text, sizeof text, "the card's defaults, tempo %u and timebase %u",
                  mpu401::cardDefaultTempo, mpu401::cardDefaultTimebase);
    std::string defaults = text;
    std::string line = job.out + " plays at the piece's speed" + beats + " at ";
    if (tempo == mpu401::cardDefaultTempo && timebase == mpu401::cardDefaultTimebase) {
        line += defaults;
    } else {
        double percent = 100.0 * mpu401::cardDefaultTempo * mpu401::cardDefaultTimebase /
                         (static_cast<double>(tempo) * timebase);
        bool whole = std::fabs(percent - std::round(percent)) < 0.05;
        std::snprintf(text, sizeof text, "tempo %u and timebase %u (at %.*f %% of that speed at ",
                      tempo, timebase, whole ? 0 : 1, percent);
        line += text + defaults + ")";
    }
    return line + ": " + playCommand(job.out, tempo, timebase);
}

// The line for the tempo events folded into the timing. For a piece of one
// tempo it says how OUT plays, and how to convert and play the piece with the
// card's beats on the piece's (its metronome and measures in the piece's bars)
// when OUT does not have them: the card's tempo is a whole number from 8 to
// 250, and the track plays at the piece's speed at the tempo it was written
// for.
std::string tempoLine(std::size_t count, const std::vector<smf::SmfTempo>& tempos,
                      const ConversionJob& job) {
    std::string line = counted(count, "tempo event", "tempo events");
    std::optional<double> bpm = oneTempo(tempos);
    if (!bpm) {
        return line + " folded into the timing";
    }
    long nearest = std::lround(*bpm);
    double apart = std::fabs(*bpm - static_cast<double>(nearest));
    bool whole = apart < 0.005;
    char text[64];
    std::snprintf(text, sizeof text, " (%.*f BPM)", whole ? 0 : 2, *bpm);
    line += std::string(text) + " folded into the timing: ";
    if (!mpu401::isCardTempo(static_cast<unsigned>(std::clamp(nearest, 0L, 1000L)))) {
        return line + playsLine(job, "") +
               "; the card's beats cannot be the piece's (its tempo is " +
               std::to_string(mpu401::cardMinTempo) + " to " +
               std::to_string(mpu401::cardMaxTempo) + ")";
    }
    std::string beats =
        whole ? "the card's beats on the piece's" : "the card's beats nearest the piece's";
    if (!whole) {
        std::snprintf(text, sizeof text, " (a beat apart after %.0f beats)", *bpm / apart);
        beats += text;
    }
    auto tempo = static_cast<unsigned>(nearest);
    if (tempo == job.timing.tempo) {
        return line + playsLine(job, ", " + beats + ",");
    }
    return line + playsLine(job, "") + "; for " + beats + ": " + convertCommand(job, tempo) +
           " && " + playCommand(job.out, tempo, job.timing.timebase);
}

// The hex text of the merged track, gathered and handed to the file in blocks.
class TrackText {
  public:
    explicit TrackText(files::WholeFileWriter& out) : out_(out) {}
    void byte(std::uint8_t value) {
        static constexpr char digits[] = "0123456789abcdef";
        out_.put(static_cast<std::uint8_t>(digits[value >> 4]));
        out_.put(static_cast<std::uint8_t>(digits[value & 0x0F]));
    }
    // Timing bytes for `ticks`: 0xF8 for every 240, then the rest.
    void timing(std::uint64_t ticks) {
        for (; ticks >= MPU_OVERFLOW_TICKS; ticks -= MPU_OVERFLOW_TICKS) {
            byte(MPU_TIMING_OVERFLOW);
        }
        byte(static_cast<std::uint8_t>(ticks));
    }

  private:
    files::WholeFileWriter& out_;
};

} // namespace

bool smfToTrack(const ConversionJob& job, ConversionReport& report) {
    smf::SmfLayout layout;
    smf::SmfMends mends;
    std::string error;
    Survey found;
    if (!smf::readLayout(job.input, layout, mends, error) || !survey(layout, mends, found, error)) {
        report.error = job.in + ": " + error;
        return false;
    }
    bool smpte = (layout.division & 0x8000) != 0;
    if (smpte) {
        found.otherMeta += found.tempos.size(); // they do not count under an SMPTE rate
    }
    std::size_t tempoCount = smpte ? 0 : found.tempos.size();
    smf::SmfClock clock = smf::makeClock(layout.division, found.tempos);
    long double endSeconds = smf::secondsAt(clock, found.endTick);
    if (endSeconds > longestSeconds) {
        report.error = job.in + ": " + tooLong;
        return false;
    }

    files::WholeFileWriter out;
    if (!out.open(job.out, error)) {
        report.error = job.out + ": cannot write: " + error;
        return false;
    }
    long double ticksPerSecond = job.timing.tempo * job.timing.timebase / 60.0L;
    auto cardTick = [&](long double seconds) {
        return static_cast<std::uint64_t>(std::llround(seconds * ticksPerSecond));
    };
    // The merge: each track's next message, earliest first, of equal times the
    // earlier track's.
    struct Head {
        long double seconds;
        std::size_t track;
        bool operator>(const Head& other) const {
            return seconds != other.seconds ? seconds > other.seconds : track > other.track;
        }
    };
    std::vector<TrackMessages> tracks;
    std::vector<Message> heads(layout.tracks.size());
    std::priority_queue<Head, std::vector<Head>, std::greater<>> order;
    tracks.reserve(layout.tracks.size());
    for (std::size_t t = 0; t < layout.tracks.size(); ++t) {
        tracks.emplace_back(layout.tracks[t], t + 1);
        if (tracks[t].next(heads[t])) {
            order.push({smf::secondsAt(clock, heads[t].tick), t});
        }
    }
    TrackText text(out);
    HeldNotes held;
    std::uint64_t now = 0;
    std::uint8_t runningStatus = 0;
    auto put = [&](std::uint64_t tick, std::span<const std::uint8_t> message) {
        text.timing(tick - now);
        now = tick;
        std::size_t from = message[0] == runningStatus ? 1 : 0;
        runningStatus = message[0];
        for (std::size_t i = from; i < message.size(); ++i) {
            text.byte(message[i]);
        }
        held.follow(message);
    };
    while (!order.empty()) {
        Head head = order.top();
        order.pop();
        const Message& message = heads[head.track];
        put(cardTick(head.seconds), std::span(message.bytes).first(message.length));
        if (tracks[head.track].next(heads[head.track])) {
            order.push({smf::secondsAt(clock, heads[head.track].tick), head.track});
        }
    }
    std::uint64_t end = std::max(now, cardTick(endSeconds));
    LetGo letGo = held.release([&](const std::array<std::uint8_t, 3>& off) { put(end, off); });
    text.timing(end - now);
    text.byte(MPU_DATA_END);
    if (!out.commit(error)) {
        report.error = job.out + ": cannot write: " + error;
        return false;
    }

    for (const std::string& line : mends.lines()) {
        report.notes.push_back(job.in + ": " + line);
    }
    std::string leftOut = leftOutLine(found);
    if (!leftOut.empty()) {
        report.notes.push_back(job.in + ": " + leftOut);
    }
    if (tempoCount > 0) {
        report.notes.push_back(job.in + ": " + tempoLine(tempoCount, found.tempos, job));
    }
    if (layout.tracks.size() > 1) {
        report.notes.push_back(job.in + ": " + std::to_string(layout.tracks.size()) +
                               " tracks merged into one, in time order");
    }
    if (letGo.count > 0) {
        report.notes.push_back(
            job.in + ": " +
            letGoLine(letGo, job.out, static_cast<long double>(end) / ticksPerSecond));
    }
    bool otherTiming = job.timing.tempo != mpu401::cardDefaultTempo ||
                       job.timing.timebase != mpu401::cardDefaultTimebase;
    if (otherTiming && (tempoCount == 0 || !oneTempo(found.tempos))) {
        report.notes.push_back(playsLine(job, ""));
    }
    return true;
}
