// Standard MIDI Files: reading and writing formats 0 and 1.
//
// A file is held as its header fields and its tracks; a track is its events with
// absolute ticks, in file order. The reader checks every length against the bytes
// there are and reports the first fault with the byte offset (and track) where it
// stands; it never reads past its input. The writer uses running status for
// channel messages and ends every track with the end-of-track meta event.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace smf {

inline constexpr std::uint8_t metaEvent = 0xFF;
inline constexpr std::uint8_t metaTempo = 0x51;
inline constexpr std::uint8_t metaEndOfTrack = 0x2F;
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

/// True for a channel message (status 0x80 to 0xEF).
bool isChannelEvent(const SmfEvent& event);
/// True for a meta event of the given type.
bool isMetaEvent(const SmfEvent& event, std::uint8_t type);

/// Reads a whole file from memory; false with a message saying where in `error`.
bool readSmf(std::span<const std::uint8_t> data, SmfFile& file, std::string& error);
/// The same for a file on disk ("cannot read" and the reason when it cannot be read).
bool readSmfFile(const std::string& path, SmfFile& file, std::string& error);
/// Appends a whole file's bytes to data; false with a reason in error.
bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& data, std::string& error);
/// The bytes of the file.
std::vector<std::uint8_t> writeSmf(const SmfFile& file);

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
SmfClock makeClock(const SmfFile& file);
long double secondsAt(const SmfClock& clock, std::uint64_t tick);

/// Writes `bytes` to `path` whole or not at all: a temporary file in the same
/// folder, renamed over `path` once complete. False with the reason in `error`.
bool writeFileWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                    std::string& error);
/// Whether a file can be created in the folder of `path` (and `path` is no
/// folder); false with the reason in `error`.
bool canCreate(const std::string& path, std::string& error);

} // namespace smf
