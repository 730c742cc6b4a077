// The Standard MIDI File reader and writer. Every read is checked against the
// end of its chunk and every chunk against the end of the file.
#include "smf.h"

#include "mpu401/midi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace smf {

namespace {

// Turns Standard MIDI File bytes into tracks of events with absolute ticks and back, and converts
// those ticks to seconds. On the way in, readSmfFile loads the bytes, readSmf checks the header
// and walks the chunks, and readTrack decodes one track. On the way out, writeSmf builds the whole
// image in memory and writeFileWhole puts it on disk. makeClock must run before secondsAt, which
// works from the tempo list it leaves. Reading, creating and writing report failure as false with
// a message in `error`; no state is kept between calls.
constexpr std::uint32_t defaultMicrosPerQuarter = 500000;

// The caller makes sure that four bytes stand at `offset`. Each high byte is widened to 32 bits
// before its shift, since a byte of 0x80 or more shifted by 24 does not fit a signed int.
std::uint32_t read32(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) << 24 |
           static_cast<std::uint32_t>(data[offset + 1]) << 16 |
           static_cast<std::uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
}

std::uint16_t read16(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}

// Most significant byte first, as the file format wants it: 6 becomes 00 00 00 06.
void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::string hexByte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// Reads one track chunk's data; `base` is its offset in the file, for messages.
bool readTrack(std::span<const std::uint8_t> data, std::size_t base, SmfTrack& track,
               std::string& error) {
    std::size_t offset = 0;
    std::uint64_t tick = 0;
    // The last channel status, or 0 while none is in force. With 00 90 3c 40 60 3c 00, the second
    // event begins with the data byte 3c, takes 0x90 from here and is stored at tick 96 as 90 3c
    // 00.
    std::uint8_t runningStatus = 0;
    // Returns false so that a caller can report and leave in one statement. Adding `base` turns a
    // position in the chunk into one in the file.
    auto fail = [&](std::size_t at, const std::string& what) {
        error = "byte " + std::to_string(base + at) + ": " + what;
        return false;
    };
    while (offset < data.size()) {
        std::size_t eventStart = offset;
        std::uint32_t delta = 0;
        // On failure the offset stays where reading stopped, and that position picks the message.
        if (!readVarLen(data, offset, delta)) {
            return fail(eventStart, offset >= data.size() ? "the track ends inside a delta time"
                                                          : "a delta time longer than 4 bytes");
        }
        tick += delta;
        if (offset >= data.size()) {
            return fail(offset, "the track ends after a delta time");
        }
        std::size_t statusAt = offset;
        std::uint8_t status = data[offset];
        SmfEvent event;
        event.tick = tick;
        if (!mpu401::isStatus(status)) {
            if (runningStatus == 0) {
                return fail(statusAt, "data byte " + hexByte(status) + " with no running status");
            }
            // The offset stays put here: the byte just looked at is the first data byte of the
            // message, not a status.
            status = runningStatus;
        } else {
            ++offset;
        }
        if (mpu401::isChannelStatus(status)) {
            runningStatus = status;
            std::size_t length = mpu401::midiDataLength(status);
            // Checked by subtraction before the loop below indexes ahead; the offset is at most
            // the size here, so the difference cannot wrap.
            if (data.size() - offset < length) {
                return fail(statusAt, "the track ends inside a channel message");
            }
            event.bytes.push_back(status);
            for (std::size_t i = 0; i < length; ++i) {
                if (mpu401::isStatus(data[offset + i])) {
                    return fail(offset + i, "status byte " + hexByte(data[offset + i]) +
                                                " where a data byte belongs");
                }
                event.bytes.push_back(data[offset + i]);
            }
            offset += length;
            track.events.push_back(std::move(event));
            continue;
        }
        // Meta and system exclusive events cancel running status.
        runningStatus = 0;
        event.bytes.push_back(status);
        if (status == metaEvent) {
            if (offset >= data.size()) {
                return fail(statusAt, "the track ends inside a meta event");
            }
            std::uint8_t type = data[offset++];
            if (type >= 0x80) {
                return fail(offset - 1, "meta event type " + hexByte(type) + " above 0x7f");
            }
            event.bytes.push_back(type);
        } else if (status != sysexEvent && status != escapeEvent) {
            // Of the status bytes above the channel range, only 0xF0, 0xF7 and 0xFF begin an event
            // in a file; 0xF1 or 0xF8, for example, ends the read here.
            return fail(statusAt, "byte " + hexByte(status) + " begins no event");
        }
        std::uint32_t length = 0;
        std::size_t lengthAt = offset;
        if (!readVarLen(data, offset, length)) {
            return fail(lengthAt, offset >= data.size() ? "the track ends inside a length"
                                                        : "a length longer than 4 bytes");
        }
        if (data.size() - offset < length) {
            return fail(statusAt, "an event of " + std::to_string(length) +
                                      " bytes runs past the end of its track");
        }
        event.bytes.insert(event.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                           data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
        // The end marker is not stored as an event; its tick survives as endTick, from which
        // writeSmf makes a new marker.
        if (isMetaEvent(event, metaEndOfTrack)) {
            track.endTick = tick;
            return true; // anything behind it is no part of the track
        }
        track.events.push_back(std::move(event));
    }
    // Without an end marker the track ends with its last event, and an empty track ends at tick 0.
    track.endTick = track.events.empty() ? 0 : track.events.back().tick;
    return true;
}

} // namespace

bool isChannelEvent(const SmfEvent& event) {
    return !event.bytes.empty() && mpu401::isChannelStatus(event.bytes[0]);
}

bool isMetaEvent(const SmfEvent& event, std::uint8_t type) {
    return event.bytes.size() >= 2 && event.bytes[0] == metaEvent && event.bytes[1] == type;
}

// Splits the value into groups of 7 bits, lowest first, then writes them in reverse with the top
// bit set on all but the last. 200 gives the groups 0x48 and 0x01 and is written as 81 48. Zero
// still gives one byte, because the loop runs once before its test.
void appendVarLen(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Four groups hold 28 bits; a larger value would overrun `groups`.
    value = std::min(value, maxVarLen);
    std::uint8_t groups[4];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) {
        out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    }
    out.push_back(groups[0]);
}

// Undoes appendVarLen: 81 48 gives 1, then 1 << 7 | 0x48 = 200. A fourth byte that still has its
// top bit set fails, so a quantity stays within 28 bits.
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

bool readSmf(std::span<const std::uint8_t> data, SmfFile& file, std::string& error) {
    file = SmfFile{};
    // 14 bytes are the 8 of the chunk's head and the 6 of its three fields. The size is tested
    // first, so the comparison and the fixed offsets below stay inside the data.
    if (data.size() < 14 || std::memcmp(data.data(), "MThd", 4) != 0) {
        error = data.size() < 14 && data.size() >= 4 && std::memcmp(data.data(), "MThd", 4) == 0
                    ? "byte " + std::to_string(data.size()) + ": the header is cut short"
                    : "byte 0: no Standard MIDI File header";
        return false;
    }
    std::uint32_t headerLength = read32(data, 4);
    // A header longer than 6 bytes is accepted and its extra bytes are skipped when the first
    // chunk is located. The subtraction cannot wrap, as at least 14 bytes are there.
    if (headerLength < 6 || headerLength > data.size() - 8) {
        error = "byte 4: a header length of " + std::to_string(headerLength) +
                (headerLength < 6 ? " is too short" : " runs past the end of the file");
        return false;
    }
    file.format = read16(data, 8);
    std::uint16_t trackCount = read16(data, 10);
    file.division = read16(data, 12);
    if (file.format == 2) {
        error = "byte 8: format 2 (independent sequences) is not supported";
        return false;
    }
    if (file.format > 2) {
        error = "byte 8: unknown format " + std::to_string(file.format);
        return false;
    }
    if (file.format == 0 && trackCount != 1) {
        error = "byte 10: format 0 with " + std::to_string(trackCount) + " tracks";
        return false;
    }
    // With the top bit clear the whole word counts ticks; with it set only the low byte does.
    // Either count being 0 would leave a tick without a length.
    if ((file.division & 0x8000) == 0 ? file.division == 0 : (file.division & 0xFF) == 0) {
        error = "byte 12: a division of 0 ticks";
        return false;
    }
    if ((file.division & 0x8000) != 0) {
        // The high byte is a negative number in two's complement: 0xE8 is -24, so 24 frames per
        // second.
        int fps = -static_cast<std::int8_t>(file.division >> 8);
        if (fps != 24 && fps != 25 && fps != 29 && fps != 30) {
            error = "byte 12: an SMPTE rate of " + std::to_string(fps) + " frames per second";
            return false;
        }
    }
    std::size_t offset = 8 + headerLength;
    // Only track chunks count toward the header's number, so other chunks may stand between them.
    // Whatever follows the last counted track is not looked at.
    while (file.tracks.size() < trackCount) {
        if (data.size() - offset < 8) {
            error = "byte " + std::to_string(offset) + ": the file ends after " +
                    std::to_string(file.tracks.size()) + " of " + std::to_string(trackCount) +
                    " tracks";
            return false;
        }
        std::uint32_t length = read32(data, offset + 4);
        // Compared with what remains rather than by adding to the offset, so a huge length cannot
        // wrap. It also keeps the offset within the data for the next round.
        if (length > data.size() - offset - 8) {
            error = "byte " + std::to_string(offset + 4) + ": a chunk of " +
                    std::to_string(length) + " bytes runs past the end of the file";
            if (std::memcmp(data.data() + offset, "MTrk", 4) == 0) {
                error = "track " + std::to_string(file.tracks.size() + 1) + ", " + error;
            }
            return false;
        }
        bool isTrack = std::memcmp(data.data() + offset, "MTrk", 4) == 0;
        if (isTrack) {
            SmfTrack track;
            // The subspan confines the track reader to its own chunk, so a damaged track cannot
            // take bytes from the next one.
            if (!readTrack(data.subspan(offset + 8, length), offset + 8, track, error)) {
                error = "track " + std::to_string(file.tracks.size() + 1) + ", " + error;
                return false;
            }
            file.tracks.push_back(std::move(track));
        }
        // Chunks of other kinds are skipped.
        offset += 8 + std::size_t{length};
    }
    return true;
}

// The bytes go behind whatever `data` already holds. On a read error those read up to then stay in
// it.
bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& data, std::string& error) {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    std::uint8_t block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0) {
        data.insert(data.end(), block, block + got);
    }
    // fread returns 0 both at the end of the file and on an error; only the stream's error flag
    // tells them apart, and it must be asked before the stream is closed.
    bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed) {
        error = "cannot read the file";
        return false;
    }
    return true;
}

bool readSmfFile(const std::string& path, SmfFile& file, std::string& error) {
    std::vector<std::uint8_t> data;
    // When the file cannot be read, parsing is not tried and `file` keeps its old contents.
    return readWholeFile(path, data, error) && readSmf(data, file, error);
}

// Events are expected in tick order. Empty events and stored end-of-track events are left out, and
// one end marker per track is made from endTick.
std::vector<std::uint8_t> writeSmf(const SmfFile& file) {
    std::vector<std::uint8_t> out;
    out.insert(out.end(), {'M', 'T', 'h', 'd'});
    append32(out, 6);
    append16(out, file.format);
    append16(out, static_cast<std::uint16_t>(file.tracks.size()));
    append16(out, file.division);
    for (const SmfTrack& track : file.tracks) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        std::size_t lengthAt = out.size();
        // Holds the place of the chunk length, which is known only after the events are written
        // and is filled in below.
        append32(out, 0);
        std::uint64_t tick = 0;
        std::uint8_t runningStatus = 0;
        auto appendDelta = [&](std::uint64_t at) {
            // An event earlier than the one before it gets a delta of 0 instead of a wrapped one,
            // and `tick` does not go back: events at 10, 5 and 20 are written with deltas 10, 0
            // and 10.
            std::uint64_t delta = at > tick ? at - tick : 0;
            // A gap wider than one quantity holds is bridged by empty escapes.
            while (delta > maxVarLen) {
                appendVarLen(out, maxVarLen);
                out.insert(out.end(), {escapeEvent, 0});
                // A reader drops running status at the escape, so the next channel message must
                // carry its status byte again.
                runningStatus = 0;
                delta -= maxVarLen;
            }
            appendVarLen(out, static_cast<std::uint32_t>(delta));
            tick = std::max(tick, at);
        };
        for (const SmfEvent& event : track.events) {
            if (event.bytes.empty() || isMetaEvent(event, metaEndOfTrack)) {
                continue;
            }
            // Must come before the status is compared below, because bridging a gap clears the
            // running status.
            appendDelta(event.tick);
            std::uint8_t status = event.bytes[0];
            if (isChannelEvent(event)) {
                if (status != runningStatus) {
                    out.push_back(status);
                }
                runningStatus = status;
                out.insert(out.end(), event.bytes.begin() + 1, event.bytes.end());
                continue;
            }
            runningStatus = 0;
            // The number of leading bytes that go before the length, which the event does not hold
            // itself: status and type for a meta event, status alone otherwise. FF 51 07 A1 20 is
            // written as FF 51 03 07 A1 20.
            std::size_t skip = status == metaEvent ? 2 : 1;
            out.insert(out.end(), event.bytes.begin(),
                       event.bytes.begin() +
                           static_cast<std::ptrdiff_t>(std::min(skip, event.bytes.size())));
            if (status == metaEvent && event.bytes.size() < 2) {
                out.push_back(0x01); // a meta event with no type: a text event
            }
            std::size_t length = event.bytes.size() > skip ? event.bytes.size() - skip : 0;
            appendVarLen(out, static_cast<std::uint32_t>(std::min<std::size_t>(length, maxVarLen)));
            out.insert(out.end(), event.bytes.begin() + static_cast<std::ptrdiff_t>(skip),
                       event.bytes.begin() + static_cast<std::ptrdiff_t>(
                                                 skip + std::min<std::size_t>(length, maxVarLen)));
        }
        // When endTick lies before the last event, the end marker gets a delta of 0 and stands at
        // that event's tick.
        appendDelta(track.endTick);
        out.insert(out.end(), {metaEvent, metaEndOfTrack, 0});
        // The length field does not count itself, hence the 4. A track with no events and endTick
        // 0 holds 00 FF 2F 00, a length of 4.
        std::size_t length = out.size() - lengthAt - 4;
        for (int i = 0; i < 4; ++i) {
            out[lengthAt + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(length >> (24 - 8 * i));
        }
    }
    return out;
}

// Builds the tempo list front to back, using secondsAt on the part already built to find when the
// next change happens.
SmfClock makeClock(const SmfFile& file) {
    SmfClock clock;
    if ((file.division & 0x8000) != 0) {
        clock.smpte = true;
        int fps = -static_cast<std::int8_t>(file.division >> 8);
        // A rate of 29 stands for the 29.97 frames of NTSC video, exactly 30000/1001; the other
        // rates are taken as they are.
        long double framesPerSecond = fps == 29 ? 30000.0L / 1001.0L : fps;
        int ticksPerFrame = std::max(1, file.division & 0xFF);
        clock.secondsPerTick = 1.0L / (framesPerSecond * ticksPerFrame);
        return clock;
    }
    // Both clocks raise a count of 0 to 1, since a file built in memory has not passed readSmf's
    // check and the count is a divisor.
    clock.ticksPerQuarter = std::max<std::uint16_t>(1, file.division);
    struct Tempo {
        std::uint64_t tick;
        std::uint32_t micros;
    };
    std::vector<Tempo> tempos;
    for (const SmfTrack& track : file.tracks) {
        for (const SmfEvent& event : track.events) {
            // Status, type and three data bytes make five; a shorter tempo event is ignored.
            if (isMetaEvent(event, metaTempo) && event.bytes.size() >= 5) {
                std::uint32_t micros = static_cast<std::uint32_t>(
                    event.bytes[2] << 16 | event.bytes[3] << 8 | event.bytes[4]);
                tempos.push_back({event.tick, micros});
            }
        }
    }
    // Stable: of two changes at one tick, the later in file order wins.
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const Tempo& a, const Tempo& b) { return a.tick < b.tick; });
    // This entry makes sure that a change exists at or before whatever tick is looked up. A tempo
    // event at tick 0 replaces its tempo instead of adding a second entry.
    clock.changes.push_back({0, 0.0L, defaultMicrosPerQuarter});
    for (const Tempo& tempo : tempos) {
        SmfClock::Change& last = clock.changes.back();
        if (tempo.tick == last.tick) {
            last.microsPerQuarter = tempo.micros;
            continue;
        }
        // The new tick lies after each change so far, so its time is reckoned at the tempo in
        // force until then. `last` must not be used after this, as push_back may move the entries.
        clock.changes.push_back({tempo.tick, secondsAt(clock, tempo.tick), tempo.micros});
    }
    return clock;
}

// Takes the last change at or before the tick and counts on from its time. With 96 ticks per
// quarter, 500000 from tick 0 and 250000 from tick 192, tick 288 is 1.0 + 96 * 250000 / 1e6 / 96 =
// 1.25 seconds. Unless the clock is SMPTE, `changes` must have its entry at tick 0.
long double secondsAt(const SmfClock& clock, std::uint64_t tick) {
    if (clock.smpte) {
        return static_cast<long double>(tick) * clock.secondsPerTick;
    }
    auto after = std::upper_bound(
        clock.changes.begin(), clock.changes.end(), tick,
        [](std::uint64_t t, const SmfClock::Change& change) { return t < change.tick; });
    const SmfClock::Change& change = *(after - 1);
    return change.seconds + static_cast<long double>(tick - change.tick) * change.microsPerQuarter /
                                1e6L / clock.ticksPerQuarter;
}

// Tries it out by creating a file of another name in the folder and removing it, so a file already
// at `path` is not touched.
bool canCreate(const std::string& path, std::string& error) {
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) {
        error = std::strerror(EISDIR);
        return false;
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::string probe = (folder.empty() ? std::string(".") : folder.string()) + "/.smf-XXXXXX";
    // mkstemp replaces the X characters in place, so afterwards `probe` holds the real name that
    // unlink needs.
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

bool writeFileWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                    std::string& error) {
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) {
        error = std::strerror(EISDIR);
        return false;
    }
    std::filesystem::path target(path);
    std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
    // In the target's own folder because rename cannot cross file systems.
    std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop goes on from what was taken; a call
        // interrupted by a signal is simply repeated.
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing sets no errno, so it is reported as a full disk.
        if (wrote <= 0) {
            error = std::strerror(wrote < 0 ? errno : ENOSPC);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // A new file gets the usual permissions, as fopen would give it.
    mode_t mask = umask(0);
    // umask can be read only by setting it, so the old mask is put back at once.
    umask(mask);
    // mkstemp creates the file for its owner alone (0600); with a mask of 022 this makes it 0644.
    fchmod(fd, 0666 & ~mask);
    // close can still report a failed write, so it comes first, and a failure there leaves the old
    // file at `path` in place.
    if (close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Taken before unlink, which may change errno.
        error = std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace smf
