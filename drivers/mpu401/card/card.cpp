// The software MPU-401 card.
//
// Device interface, as the host and the MIDI ports see it:
//   command(byte) / commandWithData(byte, data)
//       the command port: every defined command is acknowledged (in intelligent
//       mode); a request 0xA0-0xAF also gives one reply byte. In UART mode only
//       the reset is recognised.
//   hostWrite(bytes)  the data port, host to card: track data answering the
//       card's requests 0xF0 + track - 1 while playing; raw MIDI in UART mode.
//   hostRead(out)     the data port, card to host: requests, the all-end mark,
//       recorded data; raw MIDI IN in UART mode. Holds kHostBufferSize bytes of
//       recorded data: when it is full, a whole recorded message is refused,
//       never a part of one (in UART mode, a byte), and counted as lost. The
//       requests and the end marks always find room.
//   midiIn(bytes, arrival[, now])  MIDI IN, with the time the bytes arrived;
//       input dated after the present waits until the card comes to its time.
//   MidiSink::midiOut        MIDI OUT, each message with the time it is due.
//   advance(now) / nextDue() the passing of time; the card keeps no clock.
//
// Time is counted in ticks of 60 s / (tempo x timebase). Play and record each
// count ticks from their own start; a tick's time is computed from a base
// (time, tick) with exact integer arithmetic, and the base moves only when the
// tempo or the timebase changes, so long songs do not drift.
#include "card.h"

#include "midi/midiFramer.h"
#include "mpu401/protocol.h"

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

namespace mpu401 {

namespace {

constexpr std::size_t kHostBufferSize = 16384;
constexpr int kTrackCount = MPU_TRACK_COUNT;
constexpr unsigned kBeatsPerMeasure = 4;
constexpr std::uint8_t kNoteOffVelocity = 0x40;
constexpr std::int64_t kNanosecondsPerMinute = 60'000'000'000;

// In UART mode the card answers the reset with no acknowledge, yet the reset is
// done and the driver reports success: the outcome is "acknowledged".
constexpr CommandOutcome kUartResetOutcome = CommandOutcome::acknowledged;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

/// floor(a * m / d) for positive m and d, without overflow while m and d stay
/// below about 10^11 and one of them below 10^5.
std::int64_t mulDivFloor(std::int64_t a, std::int64_t m, std::int64_t d) {
    std::int64_t q = floorDiv(a, d);
    std::int64_t r = a - q * d;
    return q * m + floorDiv(r * m, d);
}

/// One complete channel message.
struct Message {
    std::array<std::uint8_t, 3> bytes{};
    std::size_t length = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

/// Framing for the card's own use: channel messages are all it plays, records
/// or passes on, so system exclusive is handed over in pieces of this size and
/// dropped, whatever its length.
constexpr std::size_t kSysexPiece = 64;

MidiFramer channelFramer() {
    MidiFramer framer;
    framer.sysexLimit = kSysexPiece;
    return framer;
}

/// Feeds bytes to a framer; `take` is called with each complete channel message.
template <typename Take>
void channelMessages(MidiFramer& framer, std::span<const std::uint8_t> bytes, Take&& take) {
    frameMidi(framer, bytes, [&](std::span<const std::uint8_t> framed) {
        if (!isChannelStatus(framed[0]) || framed.size() > Message{}.bytes.size()) {
            return;
        }
        Message message;
        std::copy(framed.begin(), framed.end(), message.bytes.begin());
        message.length = framed.size();
        take(message);
    });
}

/// MIDI IN dated after the present: it waits until the card is brought to its time.
struct HeldInput {
    Time arrival{0};
    std::vector<std::uint8_t> bytes;
};

/// Ticks counted from a base: tick `baseTick` fell at `baseTime`.
struct Timeline {
    Time baseTime{0};
    std::int64_t baseTick = 0;
};

/// What a track's next event does when its time comes.
enum class EventKind {
    message, // send it, then ask for the next event
    wait,    // 0xF8, 0xF9 or an event that makes no sense: ask again
    end,     // 0xFC: the track's data end
};

/// Where a track's answer stands while its bytes come in.
enum class AnswerPosition { timing, status, data };

struct Track {
    std::int64_t lastTick = 0; // tick of the track's last event
    bool ended = false;
    // The answer being taken in.
    AnswerPosition position = AnswerPosition::timing;
    std::uint8_t timing = 0;
    Message building;
    std::uint8_t runningStatus = 0;
    // The event waiting for its tick.
    bool pending = false;
    EventKind kind = EventKind::message;
    std::int64_t dueTick = 0;
    Message message;
};

/// Who turned a note on at MIDI OUT: play, a host write in UART mode, or MIDI
/// thru passing on a note from MIDI IN.
enum class NoteOwner : std::uint8_t { none, play, uart, thru };

/// Which sounding notes a note-off sweep takes.
enum class NotesOf : std::uint8_t {
    play,    // stop play
    card,    // clear play map: every note the card itself turned on
    everyone // reset and process end: thru notes too, whose note-off would never pass
};

} // namespace

/// A channel message that play handed to the sink before it was due.
struct AheadMessage {
    Time due{0};
    std::uint8_t status = 0;
    std::uint8_t first = 0;
};

/// Everything the card holds.
struct CardState {
    CardSettings settings;
    MidiSink* sink = nullptr;
    Time now{0};

    bool uart = false;
    unsigned tempo = cardDefaultTempo;
    unsigned timebase = cardDefaultTimebase;
    std::uint8_t activeTracks = 0;
    bool thru = true;
    bool measureMarks = true;

    std::deque<std::uint8_t> toHost;
    HostLoss lost;                  // refused for want of room, not yet taken
    std::int64_t owedOverflows = 0; // timing overflows counted but not yet sent

    // Play.
    bool playing = false;
    Timeline play;
    std::int64_t stoppedTick = 0; // the play tick count while play is stopped
    std::array<Track, kTrackCount> tracks{};
    std::deque<int> requested; // tracks asked for data, oldest first
    bool allEndSent = false;

    // Record.
    bool recording = false;
    Timeline record;
    std::int64_t referenceTick = 0; // the tick that the next timing byte counts from
    std::int64_t nextMeasureTick = 0;
    std::uint8_t recordStatus = 0; // running status toward the host

    MidiFramer midiInFramer = channelFramer();
    MidiFramer uartOutFramer = channelFramer();
    std::deque<HeldInput> heldInput; // oldest arrival first
    std::array<std::array<NoteOwner, 128>, 16> notes{};
    std::array<std::uint8_t, 16> pedalsDown{}; // per channel: the pedals play pressed

    // Play handed ahead of its time: each event of a track goes to the sink
    // `playLead` before it is due, so that the port can place it on time.
    Time playLead{0};
    std::vector<AheadMessage> ahead; // handed ahead and not yet due
};

namespace {

using State = CardState;

std::int64_t ticksPerMinute(const State& s) {
    return static_cast<std::int64_t>(s.tempo) * static_cast<std::int64_t>(s.timebase);
}

/// The time at which `tick` begins.
Time tickTime(const State& s, const Timeline& line, std::int64_t tick) {
    std::int64_t ticks = tick - line.baseTick;
    return line.baseTime + Time(-mulDivFloor(-ticks, kNanosecondsPerMinute, ticksPerMinute(s)));
}

/// When a track's pending event is taken: play's messages (and the waits
/// between them) a lead ahead, but the end of its data at its own tick, since
/// the host hears of the end at once and may stop play, which would withdraw
/// the last messages still ahead.
Time takenAt(const State& s, const Track& track) {
    Time due = tickTime(s, s.play, track.dueTick);
    return track.kind == EventKind::end ? due : due - s.playLead;
}

/// The tick that runs at `at`.
std::int64_t tickAt(const State& s, const Timeline& line, Time at) {
    std::int64_t elapsed = (at - line.baseTime).count();
    return line.baseTick + mulDivFloor(elapsed, ticksPerMinute(s), kNanosecondsPerMinute);
}

/// Moves a timeline's base to the start of the tick running now, before the
/// tick length changes.
void rebase(const State& s, Timeline& line) {
    std::int64_t tick = tickAt(s, line, s.now);
    line.baseTime = tickTime(s, line, tick);
    line.baseTick = tick;
}

/// A byte that must reach the host (a request, an end mark): it always finds room.
void pushToHost(State& s, std::uint8_t byte) {
    s.toHost.push_back(byte);
}

// ---- The host buffer when it is full ----

bool hostHasRoom(const State& s, std::size_t bytes) {
    return s.toHost.size() + bytes <= kHostBufferSize;
}

/// Sends the timing overflows that found no room when they fell due, so that
/// the timing bytes after them still count from the right tick.
void payOwedOverflows(State& s) {
    for (; s.owedOverflows > 0; --s.owedOverflows) {
        pushToHost(s, MPU_TIMING_OVERFLOW);
    }
}

/// Whether `bytes` of recorded data fit behind the overflows still owed; when
/// they do, the overflows go first.
bool makeRoomForRecorded(State& s, std::size_t bytes) {
    if (!hostHasRoom(s, static_cast<std::size_t>(s.owedOverflows) + bytes)) {
        return false;
    }
    payOwedOverflows(s);
    return true;
}

/// A timing overflow fell due: sent, or owed while the buffer is full.
void recordOverflow(State& s) {
    if (s.owedOverflows == 0 && hostHasRoom(s, 1)) {
        pushToHost(s, MPU_TIMING_OVERFLOW);
    } else {
        ++s.owedOverflows;
    }
    s.referenceTick = s.referenceTick + MPU_OVERFLOW_TICKS;
}

/// A MIDI IN byte in UART mode: kept, or refused and counted when the buffer is full.
void pushUartByte(State& s, std::uint8_t byte) {
    if (hostHasRoom(s, 1)) {
        pushToHost(s, byte);
    } else {
        ++s.lost.uartBytes;
    }
}

// ---- Pedals ----

/// The pedals that a stop lets up when play pressed them: sustain, sostenuto, soft.
constexpr std::array<std::uint8_t, 3> kPedals = {64, 66, 67};
constexpr std::uint8_t kPedalDownFrom = 64; // a value from 64 up presses the pedal

/// Notes what a played control change does to a pedal of its channel.
void pedalPlayed(State& s, std::span<const std::uint8_t> message) {
    if (message.size() < 3 || (message[0] & 0xF0) != 0xB0) {
        return;
    }
    for (std::size_t pedal = 0; pedal < kPedals.size(); ++pedal) {
        if (message[1] != kPedals[pedal]) {
            continue;
        }
        auto bit = static_cast<std::uint8_t>(1u << pedal);
        std::uint8_t& down = s.pedalsDown[message[0] & 0x0F];
        down = message[2] >= kPedalDownFrom ? down | bit : down & ~bit;
    }
}

/// Lets up every pedal that play left pressed, once, on its own channel.
void pedalsUp(State& s) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        for (std::size_t pedal = 0; pedal < kPedals.size(); ++pedal) {
            if ((s.pedalsDown[channel] >> pedal & 1) == 0) {
                continue;
            }
            std::array<std::uint8_t, 3> up = {static_cast<std::uint8_t>(0xB0 | channel),
                                              kPedals[pedal], 0};
            s.sink->midiOut(up, s.now);
        }
        s.pedalsDown[channel] = 0;
    }
}

// ---- Sounding notes ----

void noteSent(State& s, std::span<const std::uint8_t> message, NoteOwner owner) {
    if (message.size() < 3) {
        return;
    }
    std::uint8_t kind = message[0] & 0xF0;
    std::uint8_t channel = message[0] & 0x0F;
    std::uint8_t key = message[1];
    if (kind == MIDI_NOTE_ON && message[2] > 0) {
        s.notes[channel][key] = owner;
    } else if (kind == MIDI_NOTE_OFF || kind == MIDI_NOTE_ON) {
        s.notes[channel][key] = NoteOwner::none;
    }
}

bool sweepTakes(NotesOf which, NoteOwner owner) {
    switch (which) {
    case NotesOf::play:
        return owner == NoteOwner::play;
    case NotesOf::card:
        return owner == NoteOwner::play || owner == NoteOwner::uart;
    case NotesOf::everyone:
        return owner != NoteOwner::none;
    }
    return false;
}

/// One note-off for each note marked sounding that the sweep takes, and clears
/// those marks.
void notesOff(State& s, NotesOf which) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        for (std::uint8_t key = 0; key < 128; ++key) {
            NoteOwner& owner = s.notes[channel][key];
            if (!sweepTakes(which, owner)) {
                continue;
            }
            owner = NoteOwner::none;
            std::array<std::uint8_t, 3> off = {static_cast<std::uint8_t>(MIDI_NOTE_OFF | channel),
                                               key, kNoteOffVelocity};
            s.sink->midiOut(off, s.now);
        }
    }
}

/// A sweep comes at s.now: what play handed ahead and is not yet due is
/// withdrawn from the port, and every note and pedal it touched is swept with
/// the rest, so that nothing is left sounding whichever part of it had left.
void withdrawAhead(State& s) {
    std::erase_if(s.ahead, [&s](const AheadMessage& m) { return m.due <= s.now; });
    if (s.ahead.empty()) {
        return;
    }
    s.sink->withdraw(s.now);
    for (const AheadMessage& m : s.ahead) {
        std::uint8_t kind = m.status & 0xF0;
        std::uint8_t channel = m.status & 0x0F;
        if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
            s.notes[channel][m.first & 0x7F] = NoteOwner::play;
        }
        for (std::size_t pedal = 0; kind == 0xB0 && pedal < kPedals.size(); ++pedal) {
            if (m.first == kPedals[pedal]) {
                s.pedalsDown[channel] |= static_cast<std::uint8_t>(1u << pedal);
            }
        }
    }
    s.ahead.clear();
}

// ---- Play ----

bool trackActive(const State& s, int track) {
    return (s.activeTracks >> track) & 1;
}

void resetAnswer(Track& track) {
    track.position = AnswerPosition::timing;
    track.building = Message{};
}

void requestData(State& s, int track) {
    pushToHost(s, static_cast<std::uint8_t>(MPU_TRACK_REQUEST + track));
    s.requested.push_back(track);
}

void requestAllTracks(State& s) {
    for (int track = 0; track < kTrackCount; ++track) {
        if (trackActive(s, track) && !s.tracks[track].ended) {
            requestData(s, track);
        }
    }
}

void endTrack(State& s, Track& track) {
    track.ended = true;
    if (s.allEndSent || s.activeTracks == 0) {
        return;
    }
    for (int other = 0; other < kTrackCount; ++other) {
        if (trackActive(s, other) && !s.tracks[other].ended) {
            return;
        }
    }
    s.allEndSent = true;
    pushToHost(s, MPU_DATA_END);
}

/// The track's event has come to its tick.
void playEvent(State& s, int index) {
    Track& track = s.tracks[index];
    track.pending = false;
    track.lastTick = track.dueTick;
    switch (track.kind) {
    case EventKind::message: {
        Time due = tickTime(s, s.play, track.dueTick);
        s.sink->midiOut(track.message.view(), due);
        if (due > s.now && track.message.length >= 2) {
            s.ahead.push_back({due, track.message.bytes[0], track.message.bytes[1]});
        }
        noteSent(s, track.message.view(), NoteOwner::play);
        pedalPlayed(s, track.message.view());
        requestData(s, index);
        break;
    }
    case EventKind::wait:
        requestData(s, index);
        break;
    case EventKind::end:
        endTrack(s, track);
        break;
    }
}

/// The answer to the oldest request is complete: it waits for its tick, or
/// plays at once if that has come.
void scheduleEvent(State& s, int index, EventKind kind, std::int64_t ticks) {
    Track& track = s.tracks[index];
    s.requested.pop_front();
    track.pending = true;
    track.kind = kind;
    track.dueTick = track.lastTick + ticks;
    track.message = track.building;
    resetAnswer(track);
    if (takenAt(s, track) <= s.now) {
        playEvent(s, index);
    }
}

/// One host byte toward the answer of the oldest request.
void takeAnswerByte(State& s, std::uint8_t byte) {
    int index = s.requested.front();
    Track& track = s.tracks[index];
    switch (track.position) {
    case AnswerPosition::timing:
        if (byte <= MPU_MAX_TIMING) {
            track.timing = byte;
            track.position = AnswerPosition::status;
        } else if (byte == MPU_TIMING_OVERFLOW) {
            scheduleEvent(s, index, EventKind::wait, MPU_OVERFLOW_TICKS);
        } else if (byte == MPU_DATA_END) {
            s.requested.pop_front();
            resetAnswer(track);
            endTrack(s, track);
        } else {
            // Makes no event and takes no time: ask again.
            s.requested.pop_front();
            resetAnswer(track);
            requestData(s, index);
        }
        return;
    case AnswerPosition::status:
        if (isChannelStatus(byte)) {
            track.building.bytes[0] = byte;
            track.building.length = 1;
            track.position = AnswerPosition::data;
        } else if (byte == MPU_MEASURE_END) {
            scheduleEvent(s, index, EventKind::wait, track.timing);
        } else if (byte == MPU_DATA_END) {
            scheduleEvent(s, index, EventKind::end, track.timing);
        } else if (!isStatus(byte) && track.runningStatus != 0) {
            track.building.bytes[0] = track.runningStatus;
            track.building.bytes[1] = byte;
            track.building.length = 2;
            if (track.building.length == 1 + midiDataLength(track.runningStatus)) {
                scheduleEvent(s, index, EventKind::message, track.timing);
            } else {
                track.position = AnswerPosition::data;
            }
        } else {
            // Cannot start an event: its timing passes and nothing is sent.
            scheduleEvent(s, index, EventKind::wait, track.timing);
        }
        return;
    case AnswerPosition::data:
        if (isStatus(byte)) {
            // A status byte where a data byte is due: the event is void.
            scheduleEvent(s, index, EventKind::wait, track.timing);
            return;
        }
        track.building.bytes[track.building.length++] = byte;
        if (track.building.length == 1 + midiDataLength(track.building.bytes[0])) {
            track.runningStatus = track.building.bytes[0];
            scheduleEvent(s, index, EventKind::message, track.timing);
        }
        return;
    }
}

void startPlay(State& s) {
    if (s.playing) {
        return;
    }
    s.playing = true;
    s.play.baseTime = s.now;
    s.play.baseTick = s.stoppedTick;
    requestAllTracks(s);
}

void dropPlayWork(State& s) {
    s.requested.clear();
    for (Track& track : s.tracks) {
        track.pending = false;
        resetAnswer(track);
    }
}

void stopPlay(State& s) {
    if (s.playing) {
        s.stoppedTick = tickAt(s, s.play, s.now);
        s.playing = false;
    }
    dropPlayWork(s);
    withdrawAhead(s);
    notesOff(s, NotesOf::play);
    pedalsUp(s);
}

void clearPlayCounters(State& s) {
    dropPlayWork(s);
    for (Track& track : s.tracks) {
        track = Track{};
    }
    s.allEndSent = false;
    s.stoppedTick = 0;
    if (s.playing) {
        s.play.baseTime = s.now;
        s.play.baseTick = 0;
        requestAllTracks(s);
    }
}

std::uint8_t playCounter(const State& s, int index) {
    std::int64_t now = s.playing ? tickAt(s, s.play, s.now) : s.stoppedTick;
    return static_cast<std::uint8_t>(
        std::clamp<std::int64_t>(now - s.tracks[index].lastTick, 0, 255));
}

// ---- Record ----

std::int64_t overflowTick(const State& s) {
    return s.referenceTick + MPU_OVERFLOW_TICKS;
}

void recordMark(State& s, std::int64_t tick, std::uint8_t mark) {
    pushToHost(s, static_cast<std::uint8_t>(tick - s.referenceTick));
    pushToHost(s, mark);
    s.referenceTick = tick;
}

/// A measure end: left out when the buffer is full (the reference stays, so
/// the next timing byte still counts from the last one sent).
void recordMeasureEnd(State& s, std::int64_t tick) {
    if (makeRoomForRecorded(s, 2)) {
        recordMark(s, tick, MPU_MEASURE_END);
    } else {
        ++s.lost.marks;
    }
}

void startRecord(State& s) {
    s.recording = true;
    s.record.baseTime = s.now;
    s.record.baseTick = 0;
    s.referenceTick = 0;
    s.nextMeasureTick = kBeatsPerMeasure * s.timebase;
    s.recordStatus = 0;
    s.owedOverflows = 0;
}

void stopRecord(State& s) {
    if (!s.recording) {
        return;
    }
    payOwedOverflows(s);
    recordMark(s, tickAt(s, s.record, s.now), MPU_DATA_END);
    s.recording = false;
}

/// Records a message that arrived at `arrival`. One that arrived before the
/// present (its port was read late) keeps its own tick, unless the marks sent
/// since then have moved the reference past it.
void recordMessage(State& s, const Message& message, Time arrival) {
    std::size_t from = message.bytes[0] == s.recordStatus ? 1 : 0;
    if (!makeRoomForRecorded(s, 1 + message.length - from)) {
        // Refused whole: the reference and the running status stay as sent.
        ++s.lost.messages;
        return;
    }
    std::int64_t tick = std::max(tickAt(s, s.record, arrival), s.referenceTick);
    pushToHost(s, static_cast<std::uint8_t>(tick - s.referenceTick));
    s.referenceTick = tick;
    s.recordStatus = message.bytes[0];
    for (std::size_t i = from; i < message.length; ++i) {
        pushToHost(s, message.bytes[i]);
    }
}

// ---- MIDI IN ----

/// Bytes that arrived at MIDI IN at `arrival`, once the card has come to that time.
void takeMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival) {
    if (s.uart) {
        for (std::uint8_t byte : bytes) {
            pushUartByte(s, byte);
        }
        return;
    }
    channelMessages(s.midiInFramer, bytes, [&](const Message& message) {
        if (s.thru) {
            s.sink->midiOut(message.view(), arrival);
            noteSent(s, message.view(), NoteOwner::thru);
        }
        if (s.recording) {
            recordMessage(s, message, arrival);
        }
    });
}

/// Keeps MIDI IN dated after the present in arrival order; of equal times, the
/// one handed over first stays first.
void holdMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival) {
    auto at =
        std::upper_bound(s.heldInput.begin(), s.heldInput.end(), arrival,
                         [](Time time, const HeldInput& held) { return time < held.arrival; });
    s.heldInput.insert(at,
                       HeldInput{arrival, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

// ---- Time ----

/// What falls due next, by itself.
struct Due {
    enum class What { track, overflow, measureEnd, input } what;
    int track = 0;
    Time at{0};
};

std::optional<Due> nextEvent(const State& s) {
    std::optional<Due> next;
    auto consider = [&next](Due due) {
        if (!next || due.at < next->at) {
            next = due;
        }
    };
    if (s.recording) {
        // At one tick the overflow comes before the measure end.
        consider({Due::What::overflow, 0, tickTime(s, s.record, overflowTick(s))});
        if (s.measureMarks) {
            consider({Due::What::measureEnd, 0, tickTime(s, s.record, s.nextMeasureTick)});
        }
    }
    if (s.playing) {
        for (int index = 0; index < kTrackCount; ++index) {
            if (s.tracks[index].pending) {
                consider({Due::What::track, index, takenAt(s, s.tracks[index])});
            }
        }
    }
    // Input held for its time comes after what the card does itself at that time.
    if (!s.heldInput.empty()) {
        consider({Due::What::input, 0, s.heldInput.front().arrival});
    }
    return next;
}

void advanceTo(State& s, Time now) {
    s.now = std::max(s.now, now);
    if (!s.ahead.empty()) {
        std::erase_if(s.ahead, [&s](const AheadMessage& m) { return m.due <= s.now; });
    }
    while (auto due = nextEvent(s)) {
        if (due->at > s.now) {
            break;
        }
        switch (due->what) {
        case Due::What::track:
            playEvent(s, due->track);
            break;
        case Due::What::overflow:
            recordOverflow(s);
            break;
        case Due::What::measureEnd:
            recordMeasureEnd(s, s.nextMeasureTick);
            s.nextMeasureTick += kBeatsPerMeasure * s.timebase;
            break;
        case Due::What::input: {
            HeldInput held = std::move(s.heldInput.front());
            s.heldInput.pop_front();
            takeMidiIn(s, held.bytes, held.arrival);
            break;
        }
        }
    }
}

/// The tick length changes: both timelines keep their tick counts, and what
/// a shorter tick has brought due happens at once.
void changeTickLength(State& s, unsigned tempo, unsigned timebase) {
    rebase(s, s.play);
    rebase(s, s.record);
    if (s.recording && timebase != s.timebase) {
        std::int64_t lastMeasure = s.nextMeasureTick - kBeatsPerMeasure * s.timebase;
        s.nextMeasureTick = lastMeasure + kBeatsPerMeasure * timebase;
    }
    s.tempo = tempo;
    s.timebase = timebase;
    if (s.recording) {
        std::int64_t tick = tickAt(s, s.record, s.now);
        while (s.nextMeasureTick <= tick) {
            s.nextMeasureTick += kBeatsPerMeasure * timebase;
        }
    }
    advanceTo(s, s.now);
}

void reset(State& s) {
    stopPlay(s);
    notesOff(s, NotesOf::everyone);
    MidiSink* sink = s.sink;
    CardSettings settings = s.settings;
    Time now = s.now;
    HostLoss lost = s.lost; // still to be told, reset or not
    // Input still on its way arrives after the reset.
    std::deque<HeldInput> held = std::move(s.heldInput);
    s = State{};
    s.settings = settings;
    s.sink = sink;
    s.now = now;
    s.lost = lost;
    s.heldInput = std::move(held);
    s.tempo = std::clamp(settings.tempo, cardMinTempo, cardMaxTempo);
    if (isCardTimebase(settings.timebase)) {
        s.timebase = settings.timebase;
    }
}

void enterUart(State& s) {
    stopPlay(s);
    s.recording = false;
    s.uart = true;
    // What was waiting for the host in intelligent mode (requests, recorded
    // data) is no UART data: it goes, as a reset clears it.
    s.toHost.clear();
    s.midiInFramer = channelFramer();
    s.uartOutFramer = channelFramer();
}

std::optional<std::uint8_t> request(State& s, std::uint8_t command) {
    if (command >= MPU_REQ_PLAY_COUNTER && command < MPU_REQ_PLAY_COUNTER + kTrackCount) {
        return playCounter(s, command - MPU_REQ_PLAY_COUNTER);
    }
    switch (command) {
    case MPU_REQ_VERSION:
        return s.settings.version;
    case MPU_REQ_REVISION:
        return s.settings.revision;
    case MPU_REQ_TEMPO:
        return static_cast<std::uint8_t>(s.tempo);
    case MPU_REQ_RECORD_COUNTER: {
        if (!s.recording) {
            return 0;
        }
        std::int64_t tick = tickAt(s, s.record, s.now);
        std::int64_t counter = std::clamp<std::int64_t>(tick - s.referenceTick, 0, 255);
        s.referenceTick = tick;
        return static_cast<std::uint8_t>(counter);
    }
    default:
        return std::nullopt;
    }
}

/// Commands 0x00-0x2F: bit fields 00RRPPMM (record, play, MIDI real-time out).
void playRecordBits(State& s, std::uint8_t command) {
    unsigned record = (command >> 4) & 3;
    unsigned play = (command >> 2) & 3;
    if (record == 1) {
        stopRecord(s);
    } else if (record == 2) {
        startRecord(s);
    }
    if (play == 1) {
        stopPlay(s);
    } else if (play == 2) {
        startPlay(s);
    }
}

} // namespace

struct Card::State : CardState {};

Card::Card(const CardSettings& settings, MidiSink& midiOut) : state_(std::make_unique<State>()) {
    state_->settings = settings;
    state_->sink = &midiOut;
    reset(*state_);
}

Card::~Card() = default;

CommandReply Card::command(std::uint8_t command, Time now) {
    State& s = *state_;
    advanceTo(s, now);
    if (!isDefinedCommand(command)) {
        return {CommandOutcome::illegal, std::nullopt};
    }
    if (s.uart) {
        if (command != MPU_CMD_RESET) {
            return {CommandOutcome::noAcknowledge, std::nullopt};
        }
        reset(s);
        return {kUartResetOutcome, std::nullopt};
    }
    if (isPlayRecordCommand(command)) {
        playRecordBits(s, command);
    } else if (isTimebaseCommand(command)) {
        changeTickLength(s, s.tempo, cardTimebases[command - MPU_CMD_TIMEBASE_48]);
    } else if (isRequest(command)) {
        return {CommandOutcome::acknowledged, request(s, command)};
    } else {
        switch (command) {
        case MPU_CMD_UART_MODE:
            enterUart(s);
            break;
        case MPU_CMD_CLEAR_PLAY_COUNTERS:
            clearPlayCounters(s);
            break;
        case MPU_CMD_CLEAR_PLAY_MAP:
            withdrawAhead(s);
            notesOff(s, NotesOf::card);
            break;
        case MPU_CMD_RESET:
            reset(s);
            break;
        default:
            break; // acknowledged, nothing to do
        }
    }
    return {CommandOutcome::acknowledged, std::nullopt};
}

CommandReply Card::commandWithData(std::uint8_t command, std::uint8_t data, Time now) {
    State& s = *state_;
    if (!takesDataByte(command)) {
        return this->command(command, now);
    }
    advanceTo(s, now);
    if (s.uart) {
        return {CommandOutcome::noAcknowledge, std::nullopt};
    }
    if (command == MPU_CMD_SET_TEMPO) {
        changeTickLength(s, std::clamp<unsigned>(data, cardMinTempo, cardMaxTempo), s.timebase);
    } else if (command == MPU_CMD_ACTIVE_TRACKS) {
        s.activeTracks = data;
    }
    return {CommandOutcome::acknowledged, std::nullopt};
}

void Card::hostWrite(std::span<const std::uint8_t> bytes, Time now) {
    State& s = *state_;
    advanceTo(s, now);
    if (bytes.empty()) {
        return;
    }
    if (s.uart) {
        s.sink->midiOut(bytes, s.now);
        channelMessages(s.uartOutFramer, bytes, [&](const Message& message) {
            noteSent(s, message.view(), NoteOwner::uart);
        });
        return;
    }
    for (std::uint8_t byte : bytes) {
        if (!s.playing || s.requested.empty()) {
            return; // nothing asked for: the rest is dropped
        }
        takeAnswerByte(s, byte);
    }
}

std::size_t Card::hostRead(std::span<std::uint8_t> out) {
    State& s = *state_;
    std::size_t count = std::min(out.size(), s.toHost.size());
    std::copy_n(s.toHost.begin(), count, out.begin());
    s.toHost.erase(s.toHost.begin(), s.toHost.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::size_t Card::hostPending() const {
    return state_->toHost.size();
}

void Card::midiIn(std::span<const std::uint8_t> bytes, Time arrival) {
    midiIn(bytes, arrival, arrival);
}

void Card::midiIn(std::span<const std::uint8_t> bytes, Time arrival, Time now) {
    State& s = *state_;
    // Everything due before the arrival happens first; the card goes no
    // further than the present.
    advanceTo(s, std::min(arrival, now));
    if (arrival > s.now) {
        holdMidiIn(s, bytes, arrival);
        return;
    }
    takeMidiIn(s, bytes, arrival);
}

void Card::advance(Time now) {
    advanceTo(*state_, now);
}

std::optional<Time> Card::nextDue() const {
    auto due = nextEvent(*state_);
    if (!due) {
        return std::nullopt;
    }
    return due->at;
}

void Card::setPlayLead(Time lead) {
    state_->playLead = std::max(lead, Time(0));
}

std::optional<Time> Card::nextPlayDue() const {
    const State& s = *state_;
    std::optional<Time> next;
    if (!s.playing) {
        return next;
    }
    for (const Track& track : s.tracks) {
        if (track.pending) {
            Time at = takenAt(s, track);
            if (!next || at < *next) {
                next = at;
            }
        }
    }
    return next;
}

void Card::silence(Time now) {
    advanceTo(*state_, now);
    withdrawAhead(*state_);
    notesOff(*state_, NotesOf::everyone);
    pedalsUp(*state_);
}

HostLoss Card::takeLosses() {
    HostLoss lost = state_->lost;
    state_->lost = HostLoss{};
    return lost;
}

bool Card::inUartMode() const {
    return state_->uart;
}

} // namespace mpu401
