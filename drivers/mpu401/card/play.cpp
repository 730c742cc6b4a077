// Play: the eight tracks and the conductor. The card asks for each active
// track's data with 0xF0 + track - 1 (the conductor's with 0xF9), takes the
// host's answers oldest request first, and plays each event at its tick; the
// conductor's events are commands. An answer whose timing byte is no timing
// value is refused: its event is read and skipped, and the track is asked
// again. A stop keeps what each track holds, so that a continue goes on where
// it stopped; a start asks every track afresh. The active tracks change at
// once: a track taken out is asked no more and its notes end, one put in is
// asked at once. At a song position the events before it are taken at once
// and unheard. Play's messages go to the sink a lead ahead of their ticks; the
// end of a track's data comes at its own tick, since the host hears of it at
// once.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

std::optional<Time> playTickTime(const State& s, std::int64_t tick) {
    if (!s.play.on || !s.seq.line.running) {
        return std::nullopt;
    }
    return tickTime(s.seq.line, tick + s.play.offset);
}

bool takesPart(const State& s, int index) {
    return index == kConductor ? s.play.conductorOn : ((s.play.activeTracks >> index) & 1) != 0;
}

bool isRequested(const State& s, int index) {
    return std::find(s.play.requested.begin(), s.play.requested.end(), index) !=
           s.play.requested.end();
}

constexpr std::array<int, kTrackCount + 1> kAskingOrder = {kConductor, 0, 1, 2, 3, 4, 5, 6, 7};

void resetAnswer(Track& track) {
    track.position = AnswerPosition::timing;
    track.refused = false;
    track.building = Message{};
}

void requestData(State& s, int index) {
    if (index == kConductor) {
        pushToHost(s, MPU_CONDUCTOR_REQUEST);
    } else {
        pushToHost(s, static_cast<std::uint8_t>(MPU_TRACK_REQUEST + index));
        if ((s.play.countersWithRequests >> index) & 1) {
            pushToHost(s, playCounter(s, index));
        }
    }
    s.play.requested.push_back(index);
}

/// The all-end, once every track active now has ended; with none active, none.
void allEndIfDone(State& s) {
    if (s.play.allEndSent || s.play.activeTracks == 0) {
        return;
    }
    for (int index = 0; index < kTrackCount; ++index) {
        if (takesPart(s, index) && !s.play.tracks[index].ended) {
            return;
        }
    }
    s.play.allEndSent = true;
    pushToHost(s, MPU_DATA_END);
}

void endTrack(State& s, Track& track) {
    track.ended = true;
    sendChased(s);
    allEndIfDone(s);
}

void requestAll(State& s) {
    for (int index : kAskingOrder) {
        if (takesPart(s, index) && !s.play.tracks[index].ended) {
            requestData(s, index);
        }
    }
}

/// Drops what play holds for the tracks: requests, answers, pending events.
void dropPlayWork(State& s) {
    s.play.requested.clear();
    for (Track& track : s.play.tracks) {
        track.pending = false;
        resetAnswer(track);
    }
    s.play.resume.clear();
}

/// Every track afresh, its timing counting from play's tick `from`.
void freshTracks(State& s, std::int64_t from) {
    for (Track& track : s.play.tracks) {
        track = Track{};
        track.lastTick = from;
    }
    s.play.allEndSent = false;
}

void conductorCommand(State& s, const Message& command) {
    if (command.length == 2) {
        doCommandWithData(s, command.bytes[0], command.bytes[1]);
    } else if (command.length == 1) {
        doCommand(s, command.bytes[0]);
    }
}

std::uint8_t pedalBit(std::uint8_t controller) {
    for (std::size_t pedal = 0; pedal < MIDI_PEDALS.size(); ++pedal) {
        if (controller == MIDI_PEDALS[pedal]) {
            return static_cast<std::uint8_t>(1u << pedal);
        }
    }
    return 0;
}

/// What a track's message does to the notes and pedals it holds.
void trackSent(Track& track, const Message& message) {
    if (message.length < 3) {
        return;
    }
    std::uint8_t kind = message.bytes[0] & 0xF0;
    std::uint8_t channel = message.bytes[0] & 0x0F;
    std::uint8_t number = message.bytes[1] & 0x7F;
    if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
        track.notesOn[channel][number] = kind == MIDI_NOTE_ON && message.bytes[2] > 0;
    } else if (std::uint8_t bit = pedalBit(number); kind == MIDI_CONTROL_CHANGE && bit != 0) {
        std::uint8_t& down = track.pedalsDown[channel];
        down = message.bytes[2] >= MIDI_PEDAL_DOWN_FROM ? down | bit : down & ~bit;
    }
}

/// Whether a message of play's handed ahead, not yet left, is `status` with
/// `number` turning something on (a note-on, a pedal pressed).
bool stillAhead(const State& s, std::uint8_t status, std::uint8_t number) {
    return std::any_of(
        s.ahead.messages.begin(), s.ahead.messages.end(), [&](const AheadMessage& m) {
            const Message& a = m.message;
            bool on = (status & 0xF0) == MIDI_NOTE_ON ? a.bytes[2] > 0
                                                      : a.bytes[2] >= MIDI_PEDAL_DOWN_FROM;
            return m.source == Source::play && a.length == 3 && a.bytes[0] == status &&
                   a.bytes[1] == number && on;
        });
}

/// The notes and pedals of a track taken out end as a stop ends them: on the
/// channels the card tracks, none under 0x30. Each goes at the track's last
/// event's tick, or now when that is later, so that it follows what it ends.
void endTrackNotes(State& s, Track& track) {
    std::int64_t tick = std::max(seqTick(s, s.kept.now), track.lastTick + s.play.offset);
    auto end = [&](std::uint8_t status, std::uint8_t number, std::uint8_t value) {
        handOut(s, Source::play, tick,
                messageOf(std::array<std::uint8_t, 3>{status, number, value}));
    };
    for (std::uint8_t channel = 0; channel < 16 && s.sw.noteOffsAtStop; ++channel) {
        if (!channelTracked(s, channel)) {
            continue;
        }
        auto noteOn = static_cast<std::uint8_t>(MIDI_NOTE_ON | channel);
        for (std::uint8_t key = 0; key < 128; ++key) {
            if (track.notesOn[channel][key] &&
                (s.notes.owners[channel][key] == NoteOwner::play || stillAhead(s, noteOn, key))) {
                end(static_cast<std::uint8_t>(MIDI_NOTE_OFF | channel), key, MIDI_PLAIN_RELEASE);
            }
        }
        auto control = static_cast<std::uint8_t>(MIDI_CONTROL_CHANGE | channel);
        for (std::uint8_t pedal : MIDI_PEDALS) {
            bool pressed = (s.notes.pedalsDown[channel] & pedalBit(pedal)) != 0;
            if ((track.pedalsDown[channel] & pedalBit(pedal)) != 0 &&
                (pressed || stillAhead(s, control, pedal))) {
                end(control, pedal, 0);
            }
        }
    }
    track.notesOn = {};
    track.pedalsDown = {};
}

/// A track taken out: its event waiting goes and, during play, its notes
/// end. An answer of its already asked for is still read, and dropped, so
/// that the host and the card stay in step.
void takeOut(State& s, int index) {
    Track& track = s.play.tracks[index];
    track.pending = false;
    if (s.play.on) {
        endTrackNotes(s, track);
    }
}

/// A track put in is asked at once (but for an answer of its still awaited,
/// which is taken as its first), its timing counting from now.
void putIn(State& s, int index) {
    Track& track = s.play.tracks[index];
    track.ended = false;
    track.pending = false;
    track.lastTick = playTick(s, s.kept.now);
    track.notesOn = {};
    track.pedalsDown = {};
    if (index != kConductor) {
        s.play.allEndSent = false; // the all-end counts it now
    }
    if (s.play.on && !isRequested(s, index)) {
        requestData(s, index);
    }
}

// ---- a song position ----

bool seeking(const State& s, const Track& track) {
    return s.play.seekTo && track.dueTick < *s.play.seekTo;
}

/// Whether every track taking part has its next event at the position or
/// after it, or has ended.
bool positionReached(const State& s) {
    for (int index : kAskingOrder) {
        const Track& track = s.play.tracks[index];
        if (takesPart(s, index) && !track.ended && (!track.pending || seeking(s, track))) {
            return false;
        }
    }
    return true;
}

/// Once every track has reached the position, what the events before it set
/// of the channels goes, at the position, before anything at it.
void reachPosition(State& s) {
    if (!s.play.seekTo || !positionReached(s)) {
        return;
    }
    std::int64_t tick = *s.play.seekTo + s.play.offset;
    s.play.seekTo.reset();
    s.play.passed.replay([&](std::span<const std::uint8_t> message) {
        handOut(s, Source::play, tick, messageOf(message));
    });
    s.play.passed.clear();
}

/// A message of a track's before the position: not sounded, but what it sets
/// of its channel is kept, and a note it begins has its note-off unsent.
void passUnheard(State& s, const Message& message) {
    s.play.passed.take(message.view());
    std::uint8_t kind = message.bytes[0] & 0xF0;
    if (message.length == 3 && (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF)) {
        s.play.unheard[message.bytes[0] & 0x0F][message.bytes[1] & 0x7F] =
            kind == MIDI_NOTE_ON && message.bytes[2] > 0;
    }
}

/// A note-off after the position of a note begun before it: true once.
bool offOfUnheard(State& s, const Message& message) {
    std::uint8_t kind = message.bytes[0] & 0xF0;
    if (message.length < 3 || (kind != MIDI_NOTE_ON && kind != MIDI_NOTE_OFF)) {
        return false;
    }
    auto unheard = s.play.unheard[message.bytes[0] & 0x0F][message.bytes[1] & 0x7F];
    bool off = kind == MIDI_NOTE_OFF || message.bytes[2] == 0;
    bool was = unheard && off;
    unheard = false;
    return was;
}

// ---- the host's answers ----

/// The answer has been read whole, and its request is done. False when
/// nothing more comes of it: its track was taken out meanwhile (the answer is
/// dropped), or it was refused (the track is asked again).
bool answerDone(State& s, int index) {
    Track& track = s.play.tracks[index];
    s.play.requested.pop_front();
    bool refused = track.refused;
    track.message = track.building;
    resetAnswer(track);
    if (!takesPart(s, index)) {
        return false;
    }
    if (refused) {
        requestData(s, index);
        return false;
    }
    return true;
}

void scheduleEvent(State& s, int index, EventKind kind, std::int64_t ticks) {
    if (!answerDone(s, index)) {
        return;
    }
    Track& track = s.play.tracks[index];
    track.pending = true;
    track.kind = kind;
    track.dueTick = track.lastTick + ticks;
    reachPosition(s);
    std::optional<Time> at = takenAt(s, track);
    if (at && *at <= s.kept.now && s.seq.line.running) {
        playEvent(s, index);
    }
}

/// A byte where the timing byte belongs that is no timing value: the answer
/// is refused, told to the driver, and read on as an event is, to be skipped.
void refuseAnswer(State& s, int index, std::uint8_t byte) {
    Track& track = s.play.tracks[index];
    s.kept.refused.push_back({index == kConductor ? 0 : index + 1, byte, s.kept.now});
    track.refused = true;
    track.timing = 0;
    track.position = AnswerPosition::status;
}

/// An answer's first byte, its timing: alike for a track and the conductor,
/// but for the data end, which ends the conductor at once.
void takeTimingByte(State& s, int index, std::uint8_t byte) {
    Track& track = s.play.tracks[index];
    if (isTimingByte(byte)) {
        track.timing = byte;
        track.position = AnswerPosition::status;
    } else if (byte == MPU_TIMING_OVERFLOW) {
        scheduleEvent(s, index, EventKind::wait, MPU_OVERFLOW_TICKS);
    } else if (byte != MPU_DATA_END) {
        refuseAnswer(s, index, byte);
    } else if (index != kConductor) {
        scheduleEvent(s, index, EventKind::end, 0);
    } else if (answerDone(s, index)) {
        endTrack(s, track);
    }
}

void takeConductorByte(State& s, std::uint8_t byte) {
    Track& conductor = s.play.tracks[kConductor];
    switch (conductor.position) {
    case AnswerPosition::timing:
        takeTimingByte(s, kConductor, byte);
        return;
    case AnswerPosition::status:
        if (byte == MPU_DATA_END) {
            scheduleEvent(s, kConductor, EventKind::end, conductor.timing);
        } else if (conductorTakes(byte)) {
            conductor.building.bytes[0] = byte;
            conductor.building.length = 1;
            if (takesDataByte(byte)) {
                conductor.position = AnswerPosition::data;
            } else {
                scheduleEvent(s, kConductor, EventKind::command, conductor.timing);
            }
        } else {
            scheduleEvent(s, kConductor, EventKind::wait, conductor.timing);
        }
        return;
    case AnswerPosition::data:
        conductor.building.bytes[1] = byte;
        conductor.building.length = 2;
        scheduleEvent(s, kConductor, EventKind::command, conductor.timing);
        return;
    }
}

} // namespace

std::int64_t playTick(const State& s, Time at) {
    return s.play.on ? seqTick(s, at) - s.play.offset : s.play.frozen;
}

std::optional<Time> nextPlayTime(const State& s) {
    std::optional<Time> next;
    if (!s.play.on || !s.seq.line.running) {
        return next;
    }
    for (const Track& track : s.play.tracks) {
        if (track.pending) {
            std::optional<Time> at = takenAt(s, track);
            if (at && (!next || *at < *next)) {
                next = at;
            }
        }
    }
    return next;
}

std::optional<Time> takenAt(const State& s, const Track& track) {
    if (s.play.seekTo && !seeking(s, track) && !positionReached(s)) {
        return std::nullopt; // at the position: it waits for every track to reach it
    }
    std::optional<Time> due = playTickTime(s, track.dueTick);
    if (!due || track.kind == EventKind::end || track.kind == EventKind::command) {
        return due;
    }
    return *due - s.kept.playLead;
}

void playEvent(State& s, int index) {
    Track& track = s.play.tracks[index];
    track.pending = false;
    track.lastTick = track.dueTick;
    switch (track.kind) {
    case EventKind::message:
        if (seeking(s, track)) {
            passUnheard(s, track.message);
        } else {
            trackSent(track, track.message);
            if (!takeSwept(s, track.message.view()) && !offOfUnheard(s, track.message)) {
                handOut(s, Source::play, track.dueTick + s.play.offset, track.message);
            }
        }
        requestData(s, index);
        break;
    case EventKind::command:
        conductorCommand(s, track.message);
        if (s.play.on && s.play.conductorOn) {
            requestData(s, index);
        }
        break;
    case EventKind::wait:
        requestData(s, index);
        break;
    case EventKind::end:
        endTrack(s, track);
        reachPosition(s);
        break;
    }
}

bool answerAwaited(const State& s) {
    return s.play.on && !s.play.requested.empty();
}

void takeAnswerByte(State& s, std::uint8_t byte) {
    int index = s.play.requested.front();
    if (index == kConductor) {
        takeConductorByte(s, byte);
        return;
    }
    Track& track = s.play.tracks[index];
    switch (track.position) {
    case AnswerPosition::timing:
        takeTimingByte(s, index, byte);
        return;
    case AnswerPosition::status:
        if (midi::isChannelStatus(byte)) {
            track.building.bytes[0] = byte;
            track.building.length = 1;
            track.position = AnswerPosition::data;
        } else if (byte == MPU_MEASURE_END) {
            scheduleEvent(s, index, EventKind::wait, track.timing);
        } else if (byte == MPU_DATA_END) {
            scheduleEvent(s, index, EventKind::end, track.timing);
        } else if (!midi::isStatus(byte) && track.runningStatus != 0) {
            track.building.bytes[0] = track.runningStatus;
            track.building.bytes[1] = byte;
            track.building.length = 2;
            if (track.building.length == 1 + midi::midiDataLength(track.runningStatus)) {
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
        if (midi::isStatus(byte)) {
            // A status byte where a data byte is due: the event is void.
            scheduleEvent(s, index, EventKind::wait, track.timing);
            return;
        }
        track.building.bytes[track.building.length++] = byte;
        if (track.building.length == 1 + midi::midiDataLength(track.building.bytes[0])) {
            track.runningStatus = track.building.bytes[0];
            scheduleEvent(s, index, EventKind::message, track.timing);
        }
        return;
    }
}

void answerWriteEnds(State& s) {
    if (answerAwaited(s)) {
        int index = s.play.requested.front();
        Track& track = s.play.tracks[index];
        if (track.refused) {
            answerDone(s, index);
        }
    }
}

void startPlay(State& s) {
    if (s.play.on) {
        // Started again while playing: what play holds ends as at a stop.
        stopPlay(s);
    }
    dropPlayWork(s);
    s.play.on = true;
    s.play.seekTo.reset();
    s.play.offset = startingTick(s) - s.play.frozen;
    freshTracks(s, s.play.frozen);
    requestAll(s);
}

void continuePlay(State& s) {
    if (s.play.on) {
        return;
    }
    s.play.on = true;
    s.play.offset = startingTick(s) - s.play.frozen;
    playRuns(s);
}

void playRuns(State& s) {
    // What a stop withdrew goes again at its tick, but for the note-offs and
    // pedals that the stop's own sweep already sent.
    std::vector<ResumeMessage> resume = std::move(s.play.resume);
    s.play.resume.clear();
    for (const ResumeMessage& r : resume) {
        if (takeSwept(s, r.message.view())) {
            continue;
        }
        if (s.play.seekTo && r.playTick < *s.play.seekTo) {
            passUnheard(s, r.message);
            continue;
        }
        // Under MIDI clock its tick may wait for the clock: so does it.
        handOut(s, Source::play, r.playTick + s.play.offset, r.message, Untimed::waits);
    }
    for (int index : kAskingOrder) {
        Track& track = s.play.tracks[index];
        if (!takesPart(s, index)) {
            // Taken out while play stood: what it had handed again ends now.
            endTrackNotes(s, track);
        } else if (!track.ended && !track.pending && !isRequested(s, index)) {
            // What was asked for and not answered at the stop is asked for again.
            requestData(s, index);
        }
    }
    allEndIfDone(s);
    reachPosition(s);
}

void stopPlay(State& s) {
    if (s.play.on) {
        s.play.frozen = playTick(s, s.kept.now);
        s.play.on = false;
    }
    s.play.requested.clear();
    for (Track& track : s.play.tracks) {
        resetAnswer(track);
    }
    withdrawAhead(s, Withdrawal::playStop);
    if (s.sw.noteOffsAtStop) {
        stopSweep(s);
    }
}

void clearPlayCounters(State& s) {
    dropPlayWork(s);
    freshTracks(s, 0);
    s.play.frozen = 0;
    if (s.play.on) {
        s.play.offset = startingTick(s);
        requestAll(s);
    }
}

std::uint8_t playCounter(const State& s, int index) {
    std::int64_t now = playTick(s, s.kept.now);
    return static_cast<std::uint8_t>(
        std::clamp<std::int64_t>(now - s.play.tracks[index].lastTick, 0, 255));
}

void setActiveTracks(State& s, std::uint8_t tracks) {
    std::uint8_t was = s.play.activeTracks;
    s.play.activeTracks = tracks;
    for (int index = 0; index < kTrackCount; ++index) {
        bool before = ((was >> index) & 1) != 0;
        bool now = ((tracks >> index) & 1) != 0;
        if (before && !now) {
            takeOut(s, index);
        } else if (!before && now) {
            putIn(s, index);
        }
    }
    if (s.play.on) {
        // The tracks taken out may have been the last still playing.
        allEndIfDone(s);
    }
}

void setCountersWithRequests(State& s, std::uint8_t tracks) {
    s.play.countersWithRequests = tracks;
}

void setConductor(State& s, bool on) {
    if (on == s.play.conductorOn) {
        return;
    }
    s.play.conductorOn = on;
    on ? putIn(s, kConductor) : takeOut(s, kConductor);
}

void playFromPosition(State& s, std::int64_t tick) {
    if (s.play.on) {
        s.play.offset = startingTick(s) - tick;
    } else {
        s.play.frozen = tick;
    }
    s.play.seekTo = tick;
    s.play.passed.clear();
    s.play.unheard = {};
}

void keepToResume(State& s, std::int64_t seqTick, const Message& message) {
    s.play.resume.push_back({seqTick - s.play.offset, message});
}

} // namespace mpu401
