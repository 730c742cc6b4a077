// Standard MIDI Files: reading and writing formats 0 and 1.
//
// The reader works in place on the file's bytes: readLayout() finds the header
// and the track chunks, and a TrackCursor walks one track event by event, so a
// caller can merge any number of tracks without holding their events. readSmf()
// builds the whole file as records on top of that, for small files and tests.
// Every length is checked against the bytes there are and the first fault is
// reported with the byte offset (and track) where it stands; nothing reads past
// its input.
//
// What real files hold beyond the format and can still be read with one meaning
// is read and noted as a mend (SmfMends): running status carried across a meta or
// system exclusive event, real-time bytes inside a track, a chunk that runs past
// the end of the file, fewer tracks than the header promises, a longer header,
// chunks of unknown kinds.
//
// The writer uses running status for channel messages and ends every track with
// the end-of-track meta event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace smf {

inline constexpr std::uint8_t metaEvent = 0xFF;
inline constexpr std::uint8_t metaMarker = 0x06;
inline constexpr std::uint8_t metaEndOfTrack = 0x2F;
inline constexpr std::uint8_t metaTempo = 0x51;
inline constexpr std::uint8_t metaTimeSignature = 0x58;
inline constexpr std::uint8_t metaKeySignature = 0x59;
inline constexpr std::uint8_t sysexEvent = 0xF0;
inline constexpr std::uint8_t escapeEvent = 0xF7; // arbitrary bytes, sent as they are
/// The largest value a variable-length quantity (at most 4 bytes) holds.
inline constexpr std::uint32_t maxVarLen = 0x0FFFFFFF;

/// One event. `bytes` is a channel message with its status byte; for a system
/// exclusive event 0xF0 and the bytes that follow it in the file (usually ending
/// in 0xF7); for an escape 0xF7 and its bytes; for a meta event 0xFF, the type and
/// the data (without the length).
struct SmfEvent {
    std::uint64_t tick = 0;
    std::vector<std::uint8_t> bytes;
};

struct SmfTrack {
    std::vector<SmfEvent> events;
    /// The tick of the end-of-track event (the last event's when it has none).
    std::uint64_t endTick = 0;
};

struct SmfFile {
    std::uint16_t format = 0;
    /// The header's division word: ticks per quarter note, or with the top bit set
    /// an SMPTE rate (negative frames per second in the high byte, ticks per frame
    /// in the low byte).
    std::uint16_t division = 96;
    std::vector<SmfTrack> tracks;
};

/// What the reader mended, by kind: how often and where first.
struct SmfMends {
    enum Kind {
        runningStatusAcross, // running status carried across a meta or system exclusive event
        realTimeByte,        // a real-time byte (0xF8-0xFE) where an event begins: skipped
        chunkPastEnd,        // a chunk whose length runs past the end of the file
        missingTracks,       // the header promises more tracks than the file has
        longHeader,          // a header chunk longer than 6 bytes
        unknownChunk,        // a chunk of another kind than MTrk: skipped
        kindCount
    };
    struct Mend {
        std::size_t count = 0;
        std::string first; // "track 1, byte 32: ..." of the first
    };
    std::array<Mend, kindCount> mends;

    void note(Kind kind, const std::string& first) {
        if (mends[kind].count++ == 0) {
            mends[kind].first = first;
        }
    }
    /// One line for each kind that happened, for a person.
    std::vector<std::string> lines() const;
};

/// A track chunk inside the file's bytes; `base` is the offset of its data.
struct TrackChunk {
    std::span<const std::uint8_t> data;
    std::size_t base = 0;
    bool cut = false; // the file ended before the length the chunk gives
};

/// The header and where the tracks are.
struct SmfLayout {
    std::uint16_t format = 0;
    std::uint16_t division = 96;
    std::vector<TrackChunk> tracks;
};

/// Checks the header and finds the track chunks; false with a message in `error`.
bool readLayout(std::span<const std::uint8_t> data, SmfLayout& layout, SmfMends& mends,
                std::string& error);

/// One event as it stands in the file.
struct SmfEventView {
    std::uint64_t tick = 0;
    /// 0x80-0xEF a channel message (in `message`), sysexEvent, escapeEvent or metaEvent.
    std::uint8_t status = 0;
    std::uint8_t metaType = 0;
    std::array<std::uint8_t, 3> message{}; // a channel message with its status byte
    std::uint8_t messageLength = 0;
    std::span<const std::uint8_t> data; // the bytes after the length of the others
};

/// Walks one track chunk event by event.
class TrackCursor {
  public:
    /// `number` counts from 1, for messages; mends go to `mends` when given.
    TrackCursor(const TrackChunk& chunk, std::size_t number, SmfMends* mends);
    /// The next event, or false at the track's end (error() empty) or at a fault.
    bool next(SmfEventView& event);
    const std::string& error() const { return error_; }
    /// Once next() gave false: the end-of-track tick (the last event's without one).
    std::uint64_t endTick() const { return endTick_; }

  private:
    bool fail(std::size_t at, const std::string& what);
    void mend(SmfMends::Kind kind, std::size_t at, const std::string& what);

    std::span<const std::uint8_t> data_;
    std::size_t base_;
    std::size_t number_;
    bool cut_;
    SmfMends* mends_;
    std::size_t offset_ = 0;
    std::uint64_t tick_ = 0;
    std::uint64_t lastEventTick_ = 0;
    std::uint64_t endTick_ = 0;
    std::uint8_t runningStatus_ = 0;
    bool cancelled_ = false; // a meta or sysex event came after the running status
    bool done_ = false;
    std::string error_;
};

/// True for a channel message (status 0x80 to 0xEF).
bool isChannelEvent(const SmfEvent& event);
/// True for a meta event of the given type.
bool isMetaEvent(const SmfEvent& event, std::uint8_t type);
/// The microseconds a quarter note of a tempo event's data (false when it has fewer
/// than three bytes).
bool tempoOf(std::span<const std::uint8_t> data, std::uint32_t& microsPerQuarter);

/// Reads a whole file from memory; false with a message saying where in `error`.
bool readSmf(std::span<const std::uint8_t> data, SmfFile& file, std::string& error,
             SmfMends* mends = nullptr);
/// The same for a file on disk ("cannot read" and the reason when it cannot be read).
bool readSmfFile(const std::string& path, SmfFile& file, std::string& error);
/// The bytes of the file.
std::vector<std::uint8_t> writeSmf(const SmfFile& file);

/// Writes one track's events as a writer goes, for a caller that has them one at
/// a time: the chunk's bytes after its length word.
class TrackWriter {
  public:
    /// Appends one event (as SmfEvent's bytes) at `tick` to `out`.
    void event(std::vector<std::uint8_t>& out, std::uint64_t tick,
               std::span<const std::uint8_t> bytes);
    /// Appends the end-of-track event at `tick` (not before the last event).
    void end(std::vector<std::uint8_t>& out, std::uint64_t tick);

  private:
    void delta(std::vector<std::uint8_t>& out, std::uint64_t at);
    std::uint64_t tick_ = 0;
    std::uint8_t runningStatus_ = 0;
};

/// The 14 bytes of a header chunk, and the 8 that begin a track chunk.
std::vector<std::uint8_t> headerChunk(std::uint16_t format, std::uint16_t tracks,
                                      std::uint16_t division);
std::array<std::uint8_t, 8> trackChunkStart(std::uint32_t length);

/// Appends a variable-length quantity (values above maxVarLen are cut to it).
void appendVarLen(std::vector<std::uint8_t>& out, std::uint32_t value);
/// Reads a variable-length quantity at `offset`, moving it past; false when the
/// data ends inside it or it runs longer than 4 bytes.
bool readVarLen(std::span<const std::uint8_t> data, std::size_t& offset, std::uint32_t& value);

/// Converts the file's ticks to seconds: ticks per quarter note with the file's
/// tempo map (tempo events of every track, 120 beats per minute until the
/// first), or the SMPTE rate, where tempo events do not count.
struct SmfClock {
    struct Change {
        std::uint64_t tick;
        long double seconds; // at `tick`
        std::uint32_t microsPerQuarter;
    };
    bool smpte = false;
    long double secondsPerTick = 0; // SMPTE
    std::uint16_t ticksPerQuarter = 1;
    std::vector<Change> changes; // first at tick 0
};
/// A tempo event at a tick, in file order within its track.
struct SmfTempo {
    std::uint64_t tick;
    std::uint32_t microsPerQuarter;
};
/// The clock of a division and the tempo events of every track (any order of
/// tracks; of two at one tick the later given wins).
SmfClock makeClock(std::uint16_t division, std::vector<SmfTempo> tempos);
SmfClock makeClock(const SmfFile& file);
long double secondsAt(const SmfClock& clock, std::uint64_t tick);

} // namespace smf
