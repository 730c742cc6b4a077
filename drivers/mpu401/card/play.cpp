// Play: the eight tracks and the conductor. The card asks for each active
// track's data with 0xF0 + track - 1 (the conductor's with 0xF9), takes the
// host's answers oldest request first, and plays each event at its tick; the
// conductor's events are commands. A stop keeps what each track holds, so
// that a continue goes on where it stopped; a start asks every track afresh.
// Play's messages go to the sink a lead ahead of their ticks; the end of a
// track's data comes at its own tick, since the host hears of it at once.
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

void resetAnswer(Track& track) {
    track.position = AnswerPosition::timing;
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

void endTrack(State& s, Track& track) {
    track.ended = true;
    sendChased(s);
    if (&track == &s.play.tracks[kConductor] || s.play.allEndSent || s.play.activeTracks == 0) {
        return;
    }
    for (int other = 0; other < kTrackCount; ++other) {
        if (takesPart(s, other) && !s.play.tracks[other].ended) {
            return;
        }
    }
    s.play.allEndSent = true;
    pushToHost(s, MPU_DATA_END);
}

void requestAll(State& s) {
    for (int index : {kConductor, 0, 1, 2, 3, 4, 5, 6, 7}) {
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

void conductorCommand(State& s, const Message& command) {
    if (command.length == 2) {
        doCommandWithData(s, command.bytes[0], command.bytes[1]);
    } else if (command.length == 1) {
        doCommand(s, command.bytes[0]);
    }
}

void scheduleEvent(State& s, int index, EventKind kind, std::int64_t ticks);

/// An answer's first byte, its timing: alike for a track and the conductor,
/// but for the data end, which ends the conductor at once.
void takeTimingByte(State& s, int index, std::uint8_t byte) {
    Track& track = s.play.tracks[index];
    if (isTimingByte(byte)) {
        track.timing = byte;
        track.position = AnswerPosition::status;
    } else if (byte == MPU_TIMING_OVERFLOW) {
        scheduleEvent(s, index, EventKind::wait, MPU_OVERFLOW_TICKS);
    } else if (byte == MPU_DATA_END && index != kConductor) {
        scheduleEvent(s, index, EventKind::end, 0);
    } else {
        s.play.requested.pop_front();
        resetAnswer(track);
        if (byte == MPU_DATA_END) {
            endTrack(s, track);
        } else {
            // Makes no event and takes no time: ask again.
            requestData(s, index);
        }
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
        if (!takeSwept(s, track.message.view())) {
            handOut(s, Source::play, track.dueTick + s.play.offset, track.message);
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
        break;
    }
}

namespace {

void scheduleEvent(State& s, int index, EventKind kind, std::int64_t ticks) {
    Track& track = s.play.tracks[index];
    s.play.requested.pop_front();
    track.pending = true;
    track.kind = kind;
    track.dueTick = track.lastTick + ticks;
    track.message = track.building;
    resetAnswer(track);
    std::optional<Time> at = takenAt(s, track);
    if (at && *at <= s.kept.now && s.seq.line.running) {
        playEvent(s, index);
    }
}

} // namespace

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

void startPlay(State& s) {
    if (s.play.on) {
        return;
    }
    dropPlayWork(s);
    s.play.on = true;
    s.play.offset = startingTick(s) - s.play.frozen;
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
        handOut(s, Source::play, r.playTick + s.play.offset, r.message);
    }
    // What was asked for and not answered at the stop is asked for again.
    for (int index : {kConductor, 0, 1, 2, 3, 4, 5, 6, 7}) {
        const Track& track = s.play.tracks[index];
        if (takesPart(s, index) && !track.ended && !track.pending && !isRequested(s, index)) {
            requestData(s, index);
        }
    }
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
    for (Track& track : s.play.tracks) {
        track = Track{};
    }
    s.play.allEndSent = false;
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
    s.play.activeTracks = tracks;
}

void setCountersWithRequests(State& s, std::uint8_t tracks) {
    s.play.countersWithRequests = tracks;
}

void setConductor(State& s, bool on) {
    Track& track = s.play.tracks[kConductor];
    if (on == s.play.conductorOn) {
        return;
    }
    s.play.conductorOn = on;
    if (!on) {
        std::erase(s.play.requested, kConductor);
        track.pending = false;
        resetAnswer(track);
    } else if (s.play.on) {
        // Its timing counts from now.
        track = Track{};
        track.lastTick = playTick(s, s.kept.now);
        requestData(s, kConductor);
    }
}

void keepToResume(State& s, std::int64_t seqTick, const Message& message) {
    s.play.resume.push_back({seqTick - s.play.offset, message});
}

} // namespace mpu401
