// The Standard MIDI File reader and writer. Every read is checked against the
// end of its chunk and every chunk against the end of the file.
#include "smf/smf.h"

#include "files/files.h"
#include "midi/midi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace smf {

namespace {

// Splits the bytes of a Standard MIDI File into chunks and timed events, writes events back as
// chunks, and turns ticks into seconds. Reading goes in two stages: readLayout finds the chunks as
// views into the caller's buffer, then a TrackCursor for each track yields events until next
// returns false. A tolerated fault goes to SmfMends and reading continues; any other fills an
// error text and stops. readSmf copies the events into an SmfFile, which writeSmf and makeClock
// take. Writing keeps a TrackWriter for each track, since delta times and running status depend on
// the event before.
constexpr std::uint32_t defaultMicrosPerQuarter = 500000;

// Big-endian, as the file stores its numbers. There is no bounds check here: the caller must know
// that four bytes lie at offset.
std::uint32_t read32(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) << 24 |
           static_cast<std::uint32_t>(data[offset + 1]) << 16 |
           static_cast<std::uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
}

// Like read32 for two bytes, with the same precondition: 0x01 0xE0 reads as 480.
std::uint16_t read16(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The buffer needs five places, "0xff" and its closing zero.
std::string hexByte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// An unknown chunk's id can hold arbitrary bytes; those outside printable ASCII become '?' so that
// the message stays readable.
std::string chunkName(std::span<const std::uint8_t> id) {
    std::string name;
    for (std::uint8_t c : id) {
        name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return name;
}

} // namespace

// One line for each kind of mend that occurred: the text of its first occurrence, with the count
// added when there were more. A kind noted three times ends in "(3 times in the file)".
std::vector<std::string> SmfMends::lines() const {
    std::vector<std::string> out;
    for (const Mend& mend : mends) {
        if (mend.count > 0) {
            out.push_back(mend.count == 1 ? mend.first
                                          : mend.first + " (" + std::to_string(mend.count) +
                                                " times in the file)");
        }
    }
    return out;
}

// --- The layout ----------------------------------------------------------------

bool readLayout(std::span<const std::uint8_t> data, SmfLayout& layout, SmfMends& mends,
                std::string& error) {
    // Clears what an earlier call left. After a false return the layout may be filled in part and
    // only the error counts.
    layout = SmfLayout{};
    // 14 bytes are the 8 of id and length plus the 6 header fields, so the fixed offsets read
    // below, up to byte 13, need no further check. The size test comes first so that memcmp does
    // not read past a short buffer.
    if (data.size() < 14 || std::memcmp(data.data(), "MThd", 4) != 0) {
        error = data.size() < 14 && data.size() >= 4 && std::memcmp(data.data(), "MThd", 4) == 0
                    ? "byte " + std::to_string(data.size()) + ": the header is cut short"
                    : "byte 0: no Standard MIDI File header";
        return false;
    }
    // The length counts from byte 8, behind the id and the length field itself.
    std::uint32_t headerLength = read32(data, 4);
    if (headerLength < 6) {
        error = "byte 4: a header length of " + std::to_string(headerLength) + " is too short";
        return false;
    }
    layout.format = read16(data, 8);
    std::uint16_t trackCount = read16(data, 10);
    layout.division = read16(data, 12);
    if (layout.format == 2) {
        error = "byte 8: format 2 (independent sequences) is not supported";
        return false;
    }
    if (layout.format > 2) {
        error = "byte 8: unknown format " + std::to_string(layout.format);
        return false;
    }
    if (layout.format == 0 && trackCount != 1) {
        error = "byte 10: format 0 with " + std::to_string(trackCount) + " tracks";
        return false;
    }
    // With bit 15 clear the whole word is ticks a quarter note; with it set only the low byte
    // counts ticks, those of one SMPTE frame. Either being 0 would leave a tick without a
    // duration.
    if ((layout.division & 0x8000) == 0 ? layout.division == 0 : (layout.division & 0xFF) == 0) {
        error = "byte 12: a division of 0 ticks";
        return false;
    }
    if ((layout.division & 0x8000) != 0) {
        // The high byte holds the frame rate as a negative number in two's complement: 0xE728 has
        // 0xE7 = -25, so 25 frames a second, of 0x28 = 40 ticks each.
        int fps = -static_cast<std::int8_t>(layout.division >> 8);
        if (fps != 24 && fps != 25 && fps != 29 && fps != 30) {
            error = "byte 12: an SMPTE rate of " + std::to_string(fps) + " frames per second";
            return false;
        }
    }
    if (headerLength > 6) {
        mends.note(SmfMends::longHeader,
                   "byte 4: a header of " + std::to_string(headerLength) + " bytes" +
                       (headerLength > data.size() - 8 ? ", past the end of the file" : "") +
                       ": the bytes beyond the usual 6 skipped");
    }
    // The stated length decides where the chunks begin, so a header of 10 bytes puts the first at
    // byte 18. Clipping it to the data keeps offset from passing the end, which the subtractions
    // in the loop rely on.
    std::size_t offset = 8 + std::min<std::size_t>(headerLength, data.size() - 8);
    // Counts track chunks alone: an unknown chunk is skipped without using up one of the promised
    // tracks. Chunks behind the last promised track are not looked at.
    while (layout.tracks.size() < trackCount) {
        if (data.size() - offset < 8) {
            mends.note(SmfMends::missingTracks,
                       "byte " + std::to_string(offset) + ": the header promises " +
                           std::to_string(trackCount) + " tracks, the file holds " +
                           std::to_string(layout.tracks.size()) + ": read those");
            break;
        }
        std::span<const std::uint8_t> id = data.subspan(offset, 4);
        bool isTrack = std::memcmp(id.data(), "MTrk", 4) == 0;
        std::uint32_t length = read32(data, offset + 4);
        // Cannot wrap below zero, since at least 8 bytes were found at offset. Comparing the
        // length with this room also avoids adding an untested length to an offset.
        std::size_t room = data.size() - offset - 8;
        bool cut = length > room;
        std::string where =
            isTrack ? "track " + std::to_string(layout.tracks.size() + 1) + ", " : std::string();
        where += "byte " + std::to_string(offset + 4);
        if (cut) {
            mends.note(SmfMends::chunkPastEnd,
                       where + ": a chunk of " + std::to_string(length) +
                           " bytes runs past the end of the file, which holds " +
                           std::to_string(room) + ": read what is there");
        }
        std::size_t size = cut ? room : std::size_t{length};
        if (isTrack) {
            // The chunk's data is a view, so the caller's buffer must outlive the layout. The
            // second value is the file position of the first data byte, from which the cursor's
            // messages count; cut tells the cursor to forgive an event broken off at the end.
            layout.tracks.push_back({data.subspan(offset + 8, size), offset + 8, cut});
        } else {
            mends.note(SmfMends::unknownChunk, "byte " + std::to_string(offset) + ": a chunk '" +
                                                   chunkName(id) + "' of " +
                                                   std::to_string(length) + " bytes skipped");
        }
        // Uses the clipped size, so offset lands at most on the end of the data; after a cut chunk
        // the next pass finds no room for a chunk header and stops.
        offset += 8 + size;
    }
    // Callers can count on format 0 having one track, even where the file held no track chunk.
    if (layout.format == 0 && layout.tracks.empty()) {
        layout.tracks.push_back({{}, data.size(), false}); // its one track, empty
    }
    return true;
}

// --- One track -----------------------------------------------------------------

TrackCursor::TrackCursor(const TrackChunk& chunk, std::size_t number, SmfMends* mends)
    : data_(chunk.data), base_(chunk.base), number_(number), cut_(chunk.cut), mends_(mends) {}

// Ends the cursor for good and returns false, so that next can return the call itself. The
// position is relative to the chunk; base_ makes it a file position: at 5 in a chunk whose data
// starts at 22 is reported as byte 27.
bool TrackCursor::fail(std::size_t at, const std::string& what) {
    error_ =
        "track " + std::to_string(number_) + ", byte " + std::to_string(base_ + at) + ": " + what;
    done_ = true;
    return false;
}

// Unlike in fail, the text is joined on directly, so it must bring its own ": ". Without a place
// to note mends, the event is still read the same way.
void TrackCursor::mend(SmfMends::Kind kind, std::size_t at, const std::string& what) {
    if (mends_ != nullptr) {
        mends_->note(kind, "track " + std::to_string(number_) + ", byte " +
                               std::to_string(base_ + at) + what);
    }
}

// Yields the next channel, meta or system exclusive event with its absolute tick. False means the
// end of the track or a fault; a non-empty error() tells them apart. The end-of-track event is not
// handed out but sets endTick_. The event's data points into the chunk and is not a copy.
bool TrackCursor::next(SmfEventView& event) {
    // A chunk cut by the end of the file ends, without a fault, where an event
    // is cut; that is part of its mend.
    auto cutShort = [&](std::size_t at, const std::string& what) {
        if (cut_) {
            done_ = true;
            // The time of the last whole event, leaving out the delta time of the broken one.
            endTick_ = lastEventTick_;
            return false;
        }
        return fail(at, what);
    };
    while (!done_) {
        // A track without an end-of-track event is accepted and ends at its last event.
        if (offset_ >= data_.size()) {
            done_ = true;
            endTick_ = lastEventTick_;
            return false;
        }
        std::size_t eventStart = offset_;
        std::uint32_t delta = 0;
        // Failure has two causes, told apart by offset_: at the end of the data the quantity was
        // broken off, before it four bytes went by with none marking the end.
        if (!readVarLen(data_, offset_, delta)) {
            return offset_ >= data_.size()
                       ? cutShort(eventStart, "the track ends inside a delta time")
                       : fail(eventStart, "a delta time longer than 4 bytes");
        }
        // Added before the event is known, so the delta time of a skipped real-time byte moves the
        // events after it too.
        tick_ += delta;
        if (offset_ >= data_.size()) {
            return cutShort(offset_, "the track ends after a delta time");
        }
        std::size_t statusAt = offset_;
        std::uint8_t status = data_[offset_];
        // Nothing may remain from the event before: readSmf takes a messageLength above 0 as the
        // sign of a channel message.
        event = SmfEventView{};
        event.tick = tick_;
        // 0xFF lies in the real-time range, but in a file it begins a meta event, so it is
        // excepted here.
        if (midi::isRealTime(status) && status != metaEvent) {
            // A real-time byte has no place in a file, but some writers put the
            // clock there: it is no event, and its delta time counts.
            ++offset_;
            mend(SmfMends::realTimeByte, statusAt,
                 ": a real-time byte " + hexByte(status) + " inside the track, skipped");
            continue;
        }
        // A data byte in the place of a status means running status. offset_ is not advanced, so
        // the same byte is read again below as the first data byte.
        if (!midi::isStatus(status)) {
            if (runningStatus_ == 0) {
                return fail(statusAt, "data byte " + hexByte(status) + " with no running status");
            }
            // Noted once for each crossing: the flag is cleared here, and the further messages
            // under that status pass without a note.
            if (cancelled_) {
                mend(SmfMends::runningStatusAcross, statusAt,
                     ": running status " + hexByte(runningStatus_) +
                         " carried across a meta or system exclusive event, taken as it stands");
                cancelled_ = false;
            }
            status = runningStatus_;
        } else {
            ++offset_;
        }
        if (midi::isChannelStatus(status)) {
            runningStatus_ = status;
            cancelled_ = false;
            std::size_t length = midi::midiDataLength(status);
            // Tested before the bytes are read. Subtracting from the size is sound because offset_
            // does not pass it.
            if (data_.size() - offset_ < length) {
                return cutShort(statusAt, "the track ends inside a channel message");
            }
            event.status = status;
            event.message[0] = status;
            for (std::size_t i = 0; i < length; ++i) {
                // A status byte here means a message too short for its kind. It is a fault even in
                // a cut chunk, since the byte is present and wrong.
                if (midi::isStatus(data_[offset_ + i])) {
                    return fail(offset_ + i, "status byte " + hexByte(data_[offset_ + i]) +
                                                 " where a data byte belongs");
                }
                event.message[1 + i] = data_[offset_ + i];
            }
            event.messageLength = static_cast<std::uint8_t>(1 + length);
            offset_ += length;
            lastEventTick_ = tick_;
            return true;
        }
        // Meta and system exclusive events cancel running status; a data byte
        // that still follows is read under the status before them.
        cancelled_ = runningStatus_ != 0;
        event.status = status;
        if (status == metaEvent) {
            if (offset_ >= data_.size()) {
                return cutShort(statusAt, "the track ends inside a meta event");
            }
            std::uint8_t type = data_[offset_++];
            if (midi::isStatus(type)) {
                return fail(offset_ - 1, "meta event type " + hexByte(type) + " above 0x7f");
            }
            // Kept apart from data, so readSmf has to put the type back behind the status byte.
            event.metaType = type;
        } else if (status != sysexEvent && status != escapeEvent) {
            return fail(statusAt, "byte " + hexByte(status) + " begins no event");
        }
        std::uint32_t length = 0;
        std::size_t lengthAt = offset_;
        if (!readVarLen(data_, offset_, length)) {
            return offset_ >= data_.size() ? cutShort(lengthAt, "the track ends inside a length")
                                           : fail(lengthAt, "a length longer than 4 bytes");
        }
        // A length past the chunk is a fault, except in a chunk cut by the end of the file, where
        // the event is dropped and the track ends before it.
        if (data_.size() - offset_ < length) {
            return cutShort(statusAt, "an event of " + std::to_string(length) +
                                          " bytes runs past the end of its track");
        }
        event.data = data_.subspan(offset_, length);
        offset_ += length;
        // Tested only after the length and data were read, so a broken end-of-track event is
        // treated like any other broken event.
        if (status == metaEvent && event.metaType == metaEndOfTrack) {
            done_ = true; // anything behind it is no part of the track
            // Takes in the delta time before the end mark, so silence after the last event is
            // kept: a last event at 960 and an end 480 ticks later give 1440.
            endTick_ = tick_;
            return false;
        }
        lastEventTick_ = tick_;
        return true;
    }
    return false;
}

// --- Whole files ---------------------------------------------------------------

bool isChannelEvent(const SmfEvent& event) {
    return !event.bytes.empty() && midi::isChannelStatus(event.bytes[0]);
}

// The size test makes both bytes readable and lets makeClock take the data from the third byte on.
bool isMetaEvent(const SmfEvent& event, std::uint8_t type) {
    return event.bytes.size() >= 2 && event.bytes[0] == metaEvent && event.bytes[1] == type;
}

// Three bytes, high byte first: 07 A1 20 is 500000 microseconds a quarter, 120 beats a minute.
// Bytes beyond the third are ignored; with fewer, the result is left untouched.
bool tempoOf(std::span<const std::uint8_t> data, std::uint32_t& microsPerQuarter) {
    if (data.size() < 3) {
        return false;
    }
    microsPerQuarter = static_cast<std::uint32_t>(data[0] << 16 | data[1] << 8 | data[2]);
    return true;
}

// Reads the whole file into memory of its own, so the data may be released afterwards. A fault in
// one track fails the call, and the file then holds only the tracks before it.
bool readSmf(std::span<const std::uint8_t> data, SmfFile& file, std::string& error,
             SmfMends* mends) {
    file = SmfFile{};
    SmfMends ignored;
    // Gives the code below one place to note mends, whether or not the caller wants them.
    SmfMends& noted = mends != nullptr ? *mends : ignored;
    SmfLayout layout;
    if (!readLayout(data, layout, noted, error)) {
        return false;
    }
    file.format = layout.format;
    file.division = layout.division;
    for (std::size_t t = 0; t < layout.tracks.size(); ++t) {
        // Numbers tracks from 1, as readLayout does in its messages.
        TrackCursor cursor(layout.tracks[t], t + 1, &noted);
        SmfTrack track;
        SmfEventView view;
        while (cursor.next(view)) {
            SmfEvent event;
            event.tick = view.tick;
            if (view.messageLength > 0) {
                event.bytes.assign(view.message.begin(), view.message.begin() + view.messageLength);
            } else {
                // Stored as status, type for a meta event, then data, without the length: the form
                // that TrackWriter::event expects, which works the length out again.
                event.bytes.push_back(view.status);
                if (view.status == metaEvent) {
                    event.bytes.push_back(view.metaType);
                }
                event.bytes.insert(event.bytes.end(), view.data.begin(), view.data.end());
            }
            track.events.push_back(std::move(event));
        }
        // next returns false for a fault as well as for the end, so the error must be looked at
        // before the track is kept.
        if (!cursor.error().empty()) {
            error = cursor.error();
            return false;
        }
        track.endTick = cursor.endTick();
        file.tracks.push_back(std::move(track));
    }
    return true;
}

bool readSmfFile(const std::string& path, SmfFile& file, std::string& error) {
    std::vector<std::uint8_t> data;
    if (!files::readWholeFile(path, data, error)) {
        error = "cannot read: " + error;
        return false;
    }
    return readSmf(data, file, error);
}

// --- Writing -------------------------------------------------------------------

void TrackWriter::delta(std::vector<std::uint8_t>& out, std::uint64_t at) {
    // An event given earlier than the one before it is written with a gap of 0, at the time
    // already reached, as a delta time cannot be negative.
    std::uint64_t gap = at > tick_ ? at - tick_ : 0;
    // A gap wider than one quantity holds is bridged by empty escapes.
    while (gap > maxVarLen) {
        appendVarLen(out, maxVarLen);
        out.insert(out.end(), {escapeEvent, 0});
        // An escape cancels running status, so the next channel message must write its status byte
        // again.
        runningStatus_ = 0;
        gap -= maxVarLen;
    }
    appendVarLen(out, static_cast<std::uint32_t>(gap));
    tick_ = std::max(tick_, at);
}

void TrackWriter::event(std::vector<std::uint8_t>& out, std::uint64_t tick,
                        std::span<const std::uint8_t> bytes) {
    // An end-of-track event among the events is dropped because end writes the mark itself; one in
    // the middle would make a reader stop there.
    if (bytes.empty() ||
        (bytes.size() >= 2 && bytes[0] == metaEvent && bytes[1] == metaEndOfTrack)) {
        return;
    }
    delta(out, tick);
    std::uint8_t status = bytes[0];
    if (midi::isChannelStatus(status)) {
        // Running status: the byte is left out when it equals the last one written. Two notes
        // under 0x90 cost one status byte.
        if (status != runningStatus_) {
            out.push_back(status);
        }
        runningStatus_ = status;
        out.insert(out.end(), bytes.begin() + 1, bytes.end());
        return;
    }
    runningStatus_ = 0;
    // The bytes that stand before the length: status and type for a meta event, the status alone
    // otherwise.
    std::size_t skip = status == metaEvent ? 2 : 1;
    out.insert(out.end(), bytes.begin(),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(skip, bytes.size())));
    if (status == metaEvent && bytes.size() < 2) {
        out.push_back(0x01); // a meta event with no type: a text event
    }
    std::size_t length =
        std::min<std::size_t>(bytes.size() > skip ? bytes.size() - skip : 0, maxVarLen);
    appendVarLen(out, static_cast<std::uint32_t>(length));
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip),
               bytes.begin() + static_cast<std::ptrdiff_t>(skip + length));
}

// Must be the last call for a track. A tick before the last event puts the end mark at that
// event's time.
void TrackWriter::end(std::vector<std::uint8_t>& out, std::uint64_t tick) {
    delta(out, tick);
    out.insert(out.end(), {metaEvent, metaEndOfTrack, 0});
}

std::vector<std::uint8_t> headerChunk(std::uint16_t format, std::uint16_t tracks,
                                      std::uint16_t division) {
    std::vector<std::uint8_t> out{'M', 'T', 'h', 'd'};
    append32(out, 6);
    append16(out, format);
    append16(out, tracks);
    append16(out, division);
    return out;
}

std::array<std::uint8_t, 8> trackChunkStart(std::uint32_t length) {
    return {'M',
            'T',
            'r',
            'k',
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> writeSmf(const SmfFile& file) {
    std::vector<std::uint8_t> out =
        headerChunk(file.format, static_cast<std::uint16_t>(file.tracks.size()), file.division);
    for (const SmfTrack& track : file.tracks) {
        // Where the length field will lie, behind the four letters of the id. It is written as 0
        // first and filled in once the track's size is known.
        std::size_t lengthAt = out.size() + 4;
        auto start = trackChunkStart(0);
        out.insert(out.end(), start.begin(), start.end());
        // A new writer for each track, since time and running status start over there.
        TrackWriter writer;
        for (const SmfEvent& event : track.events) {
            writer.event(out, event.tick, event.bytes);
        }
        writer.end(out, track.endTick);
        // Leaves out the length field's own 4 bytes. A first track with no events and end tick 0
        // has its length at 18 and its data from 22 to 26: 26 - 18 - 4 = 4, the bytes 00 FF 2F 00.
        std::size_t length = out.size() - lengthAt - 4;
        for (int i = 0; i < 4; ++i) {
            out[lengthAt + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(length >> (24 - 8 * i));
        }
    }
    return out;
}

// Writes 7 bits a byte, highest group first, with bit 7 set on all but the last: 200 = 1 x 128 +
// 72 becomes 0x81 0x48.
void appendVarLen(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Four groups of 7 bits are the most the format allows and the most that groups can hold.
    value = std::min(value, maxVarLen);
    std::uint8_t groups[4];
    int count = 0;
    // Runs at least once, so a value of 0 still gives one byte.
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) {
        out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    }
    out.push_back(groups[0]);
}

// The reverse of appendVarLen: 0x81 0x48 gives 1 x 128 + 72 = 200. offset moves past the bytes
// read even on failure, and TrackCursor::next relies on that to name the cause.
bool readVarLen(std::span<const std::uint8_t> data, std::size_t& offset, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (offset >= data.size()) {
            return false;
        }
        std::uint8_t byte = data[offset++];
        value = value << 7 | (byte & 0x7Fu);
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// --- Time ----------------------------------------------------------------------

SmfClock makeClock(std::uint16_t division, std::vector<SmfTempo> tempos) {
    SmfClock clock;
    if ((division & 0x8000) != 0) {
        clock.smpte = true;
        int fps = -static_cast<std::int8_t>(division >> 8);
        // The rate named 29 is the 29.97 of drop-frame time code, exactly 30000/1001.
        long double framesPerSecond = fps == 29 ? 30000.0L / 1001.0L : fps;
        int ticksPerFrame = std::max(1, division & 0xFF);
        // 25 frames of 40 ticks make a tick 1/1000 second. Tempo changes play no part with an
        // SMPTE division, so the tempos are left out.
        clock.secondsPerTick = 1.0L / (framesPerSecond * ticksPerFrame);
        return clock;
    }
    clock.ticksPerQuarter = std::max<std::uint16_t>(1, division);
    // Stable: of two changes at one tick, the later given wins.
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const SmfTempo& a, const SmfTempo& b) { return a.tick < b.tick; });
    // A change at tick 0 is there from the start, with the tempo that holds until the file sets
    // one. secondsAt depends on it to find a change for any tick.
    clock.changes.push_back({0, 0.0L, defaultMicrosPerQuarter});
    for (const SmfTempo& tempo : tempos) {
        SmfClock::Change& last = clock.changes.back();
        // Replaces the tempo instead of adding a change, so ticks in the list strictly increase. A
        // tempo at tick 0 overrides the default this way.
        if (tempo.tick == last.tick) {
            last.microsPerQuarter = tempo.microsPerQuarter;
            continue;
        }
        // secondsAt sees only the changes so far, which is right because the ticks are sorted. At
        // 480 ticks a quarter, a change at tick 960 after the default tempo gets 960 x 500000 /
        // 1e6 / 480 = 1 second.
        clock.changes.push_back({tempo.tick, secondsAt(clock, tempo.tick), tempo.microsPerQuarter});
    }
    return clock;
}

// Gathers tempos from all tracks, not just the first. Where two tracks set one at the same tick,
// the later track wins, as the sort keeps their order.
SmfClock makeClock(const SmfFile& file) {
    std::vector<SmfTempo> tempos;
    for (const SmfTrack& track : file.tracks) {
        for (const SmfEvent& event : track.events) {
            std::uint32_t micros = 0;
            if (isMetaEvent(event, metaTempo) &&
                tempoOf(std::span(event.bytes).subspan(2), micros)) {
                tempos.push_back({event.tick, micros});
            }
        }
    }
    return makeClock(file.division, std::move(tempos));
}

long double secondsAt(const SmfClock& clock, std::uint64_t tick) {
    if (clock.smpte) {
        return static_cast<long double>(tick) * clock.secondsPerTick;
    }
    // Finds the first change after the tick, so the one before it is in force; a tick exactly on a
    // change belongs to that change.
    auto after = std::upper_bound(
        clock.changes.begin(), clock.changes.end(), tick,
        [](std::uint64_t t, const SmfClock::Change& change) { return t < change.tick; });
    const SmfClock::Change& change = *(after - 1);
    // Time up to the change plus the ticks since it. With 250000 microseconds from tick 960, at 1
    // second and 480 ticks a quarter, tick 1440 gives 1 + 480 x 250000 / 1e6 / 480 = 1.25 seconds.
    return change.seconds + static_cast<long double>(tick - change.tick) * change.microsPerQuarter /
                                1e6L / clock.ticksPerQuarter;
}

} // namespace smf
