// Track to Standard MIDI File: the track is read with the reader the player uses,
// and becomes a format 0 file with the card's timebase as its division and a
// tempo event for the card's tempo, so that one file tick is one card tick.
// 0xF8 passes 240 ticks; measure ends and events that sound nothing pass their
// time only; 0xFC ends the track, which ends in the file where it ends on the
// card, with its final rest.
//
// The conversion stops where the player stops, and says so when text follows
// that the player would never reach: bytes after the end mark, a byte that
// begins no event, an event cut short by the end of the file (left out, never
// padded). A byte where a timing byte belongs that the card skips is skipped
// and reported too. A character that is no hexadecimal digit is an error.
// What is still sounding at the end (a take stopped while a key was held) is
// let go at the last tick, as the card lets it go at a stop, and said.
//
// The file is written as the track is read; only its track length waits for
// the end.
#include "conversion.h"

#include "files/files.h"
#include "midi/midi.h"
#include "mpu401/protocol.h"
#include "smf/smf.h"
#include "trackdata/trackDataReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool isWhiteSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int digitValue(std::uint8_t c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The bytes of text[from, to) as the reader takes them (white space, then one or
// two digits), up to the first character that is no digit: the first `keep`
// of them with their offsets, and how many there are.
struct Tokens {
    struct Token {
        std::size_t at;
        std::uint8_t value;
    };
    std::vector<Token> first;
    std::size_t count = 0;
    bool stray = false;
    std::size_t strayAt = 0; // the first character that is no digit
};

Tokens tokensIn(std::span<const std::uint8_t> text, std::size_t from, std::size_t to,
                std::size_t keep = 4) {
    Tokens tokens;
    std::size_t at = from;
    to = std::min(to, text.size());
    while (at < to) {
        if (isWhiteSpace(text[at])) {
            ++at;
            continue;
        }
        if (!isHexDigit(text[at])) {
            tokens.stray = true;
            tokens.strayAt = at;
            break;
        }
        bool pair = at + 1 < to && isHexDigit(text[at + 1]);
        int value =
            pair ? digitValue(text[at]) << 4 | digitValue(text[at + 1]) : digitValue(text[at]);
        if (tokens.first.size() < keep) {
            tokens.first.push_back({at, static_cast<std::uint8_t>(value)});
        }
        ++tokens.count;
        at += pair ? 2 : 1;
    }
    return tokens;
}

std::string hexByte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// The track chunk's bytes, handed on in blocks.
class ChunkOut {
  public:
    explicit ChunkOut(const std::function<void(std::span<const std::uint8_t>)>& out) : out_(out) {}
    std::vector<std::uint8_t>& bytes() { return pending_; }
    void spill(bool always = false) {
        if (always || pending_.size() >= 1 << 16) {
            out_(pending_);
            length_ += pending_.size();
            pending_.clear();
        }
    }
    std::uint64_t length() const { return length_; }

  private:
    const std::function<void(std::span<const std::uint8_t>)>& out_;
    std::vector<std::uint8_t> pending_;
    std::uint64_t length_ = 0;
};

} // namespace

bool trackToSmf(const ConversionJob& job, ConversionReport& report) {
    files::WholeFileWriter out;
    std::string error;
    if (!out.open(job.out, error)) {
        report.error = job.out + ": cannot write: " + error;
        return false;
    }
    std::uint64_t length = 0;
    if (!trackAsSmfBytes(
            job, [&](std::span<const std::uint8_t> block) { out.write(block); }, length, report)) {
        return false; // the temporary goes with the writer
    }
    if (length > 0xFFFFFFFFu) {
        report.error = job.in + ": the track is longer than a file can hold";
        return false;
    }
    auto start = smf::trackChunkStart(static_cast<std::uint32_t>(length));
    out.overwrite(18, std::span<const std::uint8_t>(start).subspan(4));
    if (!out.commit(error)) {
        report.error = job.out + ": cannot write: " + error;
        return false;
    }
    return true;
}

bool trackAsSmfBytes(const ConversionJob& job,
                     const std::function<void(std::span<const std::uint8_t>)>& out,
                     std::uint64_t& trackLength, ConversionReport& report) {
    std::span<const std::uint8_t> text = job.input;
    // The reader reads a stream; a stream on the bytes in memory tells its place
    // without a system call.
    static std::uint8_t nothing = 0;
    std::FILE* stream = text.empty()
                            ? fmemopen(&nothing, 1, "r")
                            : fmemopen(const_cast<std::uint8_t*>(text.data()), text.size(), "r");
    if (stream == nullptr) {
        report.error = job.in + ": cannot read the track";
        return false;
    }
    std::string error;
    std::vector<std::uint8_t> header =
        smf::headerChunk(0, 1, static_cast<std::uint16_t>(job.timing.timebase));
    out(header);
    auto start = smf::trackChunkStart(0);
    out(start);

    ChunkOut chunk(out);
    smf::TrackWriter track;
    std::uint32_t micros = (60000000u + job.timing.tempo / 2) / job.timing.tempo;
    const std::uint8_t tempo[] = {
        smf::metaEvent, smf::metaTempo, static_cast<std::uint8_t>(micros >> 16),
        static_cast<std::uint8_t>(micros >> 8), static_cast<std::uint8_t>(micros)};
    track.event(chunk.bytes(), 0, tempo);

    long double secondsPerTick = 60.0L / (job.timing.tempo * job.timing.timebase);
    auto tooLate = [&](std::uint64_t tick) { return tick * secondsPerTick > longestSeconds; };
    trackdata::TrackDataReader reader(text.empty() ? nullptr : stream);
    std::uint64_t tick = 0;
    std::uint8_t event[4];
    std::size_t skippedTimings = 0;
    std::size_t firstSkippedAt = 0;
    std::uint8_t firstSkipped = 0;
    std::string stopNote;
    HeldNotes held;
    bool ended = false;
    bool anyEvent = false;
    while (!ended && error.empty()) {
        std::uint16_t length = reader.read(event);
        if (length == 0) {
            trackdata::TrackEndInfo end = reader.end();
            std::size_t at = static_cast<std::size_t>(std::max(end.offset, 0L));
            Tokens rest = tokensIn(text, at, text.size());
            switch (end.reason) {
            case trackdata::TrackEnd::cutEvent:
                stopNote = "offset " + std::to_string(at) +
                           ": an event cut short by the end of the file, left out";
                break;
            case trackdata::TrackEnd::noDigit:
                error = "stray character at offset " + std::to_string(rest.strayAt);
                break;
            case trackdata::TrackEnd::noEvent:
                if (rest.first.size() >= 2) {
                    stopNote = "offset " + std::to_string(rest.first[1].at) + ": byte " +
                               hexByte(rest.first[1].value) +
                               " after a timing byte begins no event; the player stops there, "
                               "and so does the conversion (" +
                               std::to_string(rest.count - 1) + " bytes left out)";
                }
                break;
            case trackdata::TrackEnd::readError:
                error = std::string("cannot read: ") + std::strerror(end.error);
                break;
            default:
                break;
            }
            break;
        }
        anyEvent = true;
        if (length == 1) {
            if (event[0] == MPU_TIMING_OVERFLOW) {
                tick += MPU_OVERFLOW_TICKS;
            } else if (event[0] != MPU_DATA_END && skippedTimings++ == 0) {
                // Where a timing byte belongs the card skips it and asks again.
                // Rare: the place is looked up only here, back from where the
                // reading stands (the byte's one or two digits).
                std::size_t after = static_cast<std::size_t>(std::ftell(stream));
                std::size_t begin = after;
                while (begin > 0 && after - begin < 2 && isHexDigit(text[begin - 1])) {
                    --begin;
                }
                firstSkippedAt = begin;
                firstSkipped = event[0];
            }
            ended = event[0] == MPU_DATA_END;
        } else {
            tick += event[0];
            ended = length == 2 && event[1] == MPU_DATA_END;
            // What the card cannot play (no status under running status, a status
            // byte among the data) sounds nothing; its time passes all the same.
            bool playable = length > 2 && midi::isChannelStatus(event[1]);
            for (std::uint16_t i = 2; i < length; ++i) {
                playable = playable && !midi::isStatus(event[i]);
            }
            if (playable) {
                std::span<const std::uint8_t> message(event + 1, length - 1u);
                track.event(chunk.bytes(), tick, message);
                held.follow(message);
                chunk.spill();
            }
        }
        if (tooLate(tick)) {
            error = tooLong;
        }
        if (ended) {
            std::size_t after = static_cast<std::size_t>(std::ftell(stream));
            Tokens rest = tokensIn(text, after, text.size());
            if (rest.count > 0 || rest.stray) {
                std::size_t at = rest.count > 0 ? rest.first[0].at : rest.strayAt;
                stopNote = "offset " + std::to_string(at) +
                           ": what follows the end mark is left out (the player stops at the "
                           "mark)";
            }
        }
    }
    std::fclose(stream);
    if (!error.empty()) {
        report.error = job.in + ": " + error;
        return false;
    }
    LetGo letGo = held.release(
        [&](const std::array<std::uint8_t, 3>& off) { track.event(chunk.bytes(), tick, off); });
    track.end(chunk.bytes(), tick);
    chunk.spill(true);
    trackLength = chunk.length();
    if (skippedTimings > 0) {
        report.notes.push_back(job.in + ": offset " + std::to_string(firstSkippedAt) + ": byte " +
                               hexByte(firstSkipped) +
                               " where a timing byte belongs begins no event, skipped as the "
                               "card skips it" +
                               (skippedTimings > 1
                                    ? " (" + std::to_string(skippedTimings) + " times in the file)"
                                    : std::string()));
    }
    if (!stopNote.empty()) {
        report.notes.push_back(job.in + ": " + stopNote);
    } else if (!anyEvent) {
        report.notes.push_back(job.in + ": the track file holds no event, so " + job.out +
                               " holds no music either");
    }
    if (letGo.count > 0) {
        report.notes.push_back(job.in + ": " + letGoLine(letGo, job.out, tick * secondsPerTick));
    }
    return true;
}
