// Play: the eight tracks and the conductor. The card asks for each active
// track's data with 0xF0 + track - 1 (the conductor's with 0xF9), takes the
// host's answers oldest request first, and plays each event at its tick. A
// stop keeps what each track holds, so that a continue (0x0B) goes on where it
// stopped with the event that was pending; a start (0x0A) asks every track
// afresh. Play's messages go to the sink a lead ahead of their ticks; the end
// of a track's data comes at its own tick, since the host hears of the end at
// once and may stop play, which would withdraw the last messages still ahead.
// An end byte alone, without a timing byte, ends the track at the tick of its
// last event, once everything before it is due, as on a card that plays at
// its ticks.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

bool takesPart(const State& s, int index) {
    return index == kConductor ? s.conductorOn : ((s.activeTracks >> index) & 1) != 0;
}

bool isRequested(const State& s, int index) {
    return std::find(s.requested.begin(), s.requested.end(), index) != s.requested.end();
}

void requestAll(State& s) {
    for (int index : {kConductor, 0, 1, 2, 3, 4, 5, 6, 7}) {
        if (takesPart(s, index) && !s.tracks[index].ended) {
            requestData(s, index);
        }
    }
}

/// Drops what play holds for the tracks: requests, answers, pending events.
void dropPlayWork(State& s) {
    s.requested.clear();
    for (Track& track : s.tracks) {
        track.pending = false;
        resetAnswer(track);
    }
    s.resume.clear();
}

} // namespace

std::optional<Time> takenAt(const State& s, const Track& track) {
    std::optional<Time> due = playTickTime(s, track.dueTick);
    if (!due || track.kind == EventKind::end || track.kind == EventKind::command) {
        return due;
    }
    return *due - s.playLead;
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
        if ((s.countersWithRequests >> index) & 1) {
            pushToHost(s, playCounter(s, index));
        }
    }
    s.requested.push_back(index);
}

void endTrack(State& s, Track& track) {
    track.ended = true;
    sendChased(s);
    if (&track == &s.tracks[kConductor] || s.allEndSent || s.activeTracks == 0) {
        return;
    }
    for (int other = 0; other < kTrackCount; ++other) {
        if (takesPart(s, other) && !s.tracks[other].ended) {
            return;
        }
    }
    s.allEndSent = true;
    pushToHost(s, MPU_DATA_END);
}

void playEvent(State& s, int index) {
    Track& track = s.tracks[index];
    track.pending = false;
    track.lastTick = track.dueTick;
    switch (track.kind) {
    case EventKind::message:
        if (!takeSwept(s, track.message.view())) {
            handOut(s, Source::play, track.dueTick + s.playOffset, track.message);
        }
        requestData(s, index);
        break;
    case EventKind::command:
        conductorCommand(s, track.message);
        if (s.playOn && s.conductorOn) {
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

void scheduleEvent(State& s, int index, EventKind kind, std::int64_t ticks) {
    Track& track = s.tracks[index];
    s.requested.pop_front();
    track.pending = true;
    track.kind = kind;
    track.dueTick = track.lastTick + ticks;
    track.message = track.building;
    resetAnswer(track);
    std::optional<Time> at = takenAt(s, track);
    if (at && *at <= s.now && s.seq.running) {
        playEvent(s, index);
    }
}

void takeAnswerByte(State& s, std::uint8_t byte) {
    int index = s.requested.front();
    if (index == kConductor) {
        takeConductorByte(s, byte);
        return;
    }
    Track& track = s.tracks[index];
    switch (track.position) {
    case AnswerPosition::timing:
        if (isTimingByte(byte)) {
            track.timing = byte;
            track.position = AnswerPosition::status;
        } else if (byte == MPU_TIMING_OVERFLOW) {
            scheduleEvent(s, index, EventKind::wait, MPU_OVERFLOW_TICKS);
        } else if (byte == MPU_DATA_END) {
            scheduleEvent(s, index, EventKind::end, 0);
        } else {
            // Makes no event and takes no time: ask again.
            s.requested.pop_front();
            resetAnswer(track);
            requestData(s, index);
        }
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
    if (s.playOn) {
        return;
    }
    dropPlayWork(s);
    s.playOn = true;
    s.playOffset = startingTick(s) - s.playFrozen;
    requestAll(s);
}

void continuePlay(State& s) {
    if (s.playOn) {
        return;
    }
    s.playOn = true;
    s.playOffset = startingTick(s) - s.playFrozen;
    playRuns(s);
}

void playRuns(State& s) {
    // What a stop withdrew goes again at its tick, but for the note-offs and
    // pedals that the stop's own sweep already sent.
    std::vector<ResumeMessage> resume = std::move(s.resume);
    s.resume.clear();
    for (const ResumeMessage& r : resume) {
        if (takeSwept(s, r.message.view())) {
            continue;
        }
        handOut(s, Source::play, r.playTick + s.playOffset, r.message);
    }
    // What was asked for and not answered at the stop is asked for again.
    for (int index : {kConductor, 0, 1, 2, 3, 4, 5, 6, 7}) {
        const Track& track = s.tracks[index];
        if (takesPart(s, index) && !track.ended && !track.pending && !isRequested(s, index)) {
            requestData(s, index);
        }
    }
}

void stopPlay(State& s) {
    if (s.playOn) {
        s.playFrozen = playTick(s, s.now);
        s.playOn = false;
    }
    s.requested.clear();
    for (Track& track : s.tracks) {
        resetAnswer(track);
    }
    withdrawAhead(s, false, true, true);
    if (s.noteOffsAtStop) {
        stopSweep(s);
    }
}

void clearPlayCounters(State& s) {
    dropPlayWork(s);
    for (Track& track : s.tracks) {
        track = Track{};
    }
    s.allEndSent = false;
    s.playFrozen = 0;
    if (s.playOn) {
        s.playOffset = startingTick(s);
        requestAll(s);
    }
}

std::uint8_t playCounter(const State& s, int index) {
    std::int64_t now = playTick(s, s.now);
    return static_cast<std::uint8_t>(
        std::clamp<std::int64_t>(now - s.tracks[index].lastTick, 0, 255));
}

} // namespace mpu401
