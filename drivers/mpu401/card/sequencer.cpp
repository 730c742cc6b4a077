// The card's sequencer: the clock that play, record, the metronome, MIDI
// real-time out and the clock to the host all count on, and the passing of
// time that brings each of them due.
//
// The sequencer counts ticks while it runs (the MM bits of 0x00-0x2F, or
// 0xFA/0xFB/0xFC at MIDI IN with real-time affection on); play and record
// count the same ticks from their own starts, so that overdub and the
// metronome keep one beat. On the internal clock a tick lasts
// 60 / (tempo x relative tempo x timebase) seconds. On MIDI clock each 0xF8
// at MIDI IN anchors the count (timebase / 24 ticks a clock, the first clock
// after a start being the start's own tick); between clocks the last interval
// carries the count on, but never to the tick of the next clock, which waits
// for that clock. Play and record standing by (on while the sequencer is
// stopped) wait for it to start.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

std::int64_t clickTicks(const State& s) {
    return std::int64_t{s.clocksPerClick} * ticksPerClock(s);
}

std::int64_t measureTicks(const State& s) {
    return clickTicks(s) * s.beatsPerMeasure;
}

namespace {

std::int64_t hostClockTicks(const State& s) {
    return std::int64_t{s.clockToHostClocks} * ticksPerClock(s);
}

bool graduating(const State& s) {
    return s.source == ClockSource::internal && s.graduation > 0 &&
           s.relativeTempo != s.relativeTarget;
}

std::int64_t currentRate(const State& s) {
    if (s.source == ClockSource::midi && s.clockInterval) {
        if (auto rate = rateOfInterval(ticksPerClock(s), *s.clockInterval)) {
            return *rate;
        }
    }
    unsigned relative = s.source == ClockSource::internal ? s.relativeTempo : kRelativeUnit;
    return internalRate(s.tempo, s.timebase, relative);
}

/// The grids' next ticks, each the first of its boundaries after `after` (the
/// measure end and the clock to the host after their own base, since they
/// mark the end of a span). With `keepAhead`, the grids handed ahead take
/// none of their boundaries again, and may take the tick running now.
void refreshGrids(State& s, std::int64_t after, bool keepAhead) {
    auto from = [&](std::int64_t next) {
        return keepAhead ? std::max(after - 1, next - 1) : after;
    };
    s.nextClickTick = nextBoundary(s.gridBase, clickTicks(s), from(s.nextClickTick));
    s.nextClockOutTick = nextBoundary(s.clockBase, ticksPerClock(s), from(s.nextClockOutTick));
    s.nextMeasureTick = nextBoundary(s.gridBase, measureTicks(s), std::max(after, s.gridBase));
    s.nextHostClockTick =
        nextBoundary(s.hostClockBase, hostClockTicks(s), std::max(after, s.hostClockBase));
    s.nextGraduationTick =
        nextBoundary(s.clockBase, ticksPerClock(s), std::max(after, s.clockBase));
}

/// The grids before their step changes: each base moves to its last boundary.
void rebaseGrids(State& s) {
    std::int64_t tick = seqTick(s, s.now);
    s.gridBase = lastBoundary(s.gridBase, measureTicks(s), tick);
    s.clockBase = lastBoundary(s.clockBase, ticksPerClock(s), tick);
    s.hostClockBase = lastBoundary(s.hostClockBase, hostClockTicks(s), tick);
}

void applyRate(State& s) {
    if (s.source == ClockSource::internal || !s.clockInterval) {
        changeRate(s.seq, s.now, currentRate(s));
    }
    timingChanged(s);
}

/// The sequencer runs from its count; under MIDI clock, its next tick waits
/// for a clock.
void runSequencer(State& s, bool fromStart) {
    std::int64_t from = s.seq.baseTick;
    s.seq.rate = currentRate(s);
    runTimeline(s.seq, s.now);
    if (s.source == ClockSource::midi) {
        if (fromStart) {
            s.nextClockTick = from;
            s.seq.limit = from;
        } else {
            s.nextClockTick = std::max(s.nextClockTick, from + 1);
            s.seq.limit = from + 1;
        }
    } else {
        s.seq.limit.reset();
    }
    refreshGrids(s, fromStart ? from - 1 : from, false);
}

} // namespace

unsigned ticksPerClock(const State& s) {
    return s.timebase / kClocksPerBeat;
}

std::int64_t seqTick(const State& s, Time at) {
    return tickAt(s.seq, at);
}

std::int64_t startingTick(const State& s) {
    // Waiting for the first clock after a start, the start's own tick is next.
    bool firstClock = s.seq.limit && *s.seq.limit == s.seq.baseTick;
    return seqTick(s, s.now) + (firstClock ? 1 : 0);
}

std::int64_t playTick(const State& s, Time at) {
    return s.playOn ? seqTick(s, at) - s.playOffset : s.playFrozen;
}

std::int64_t recordTick(const State& s, Time at) {
    return s.recordOn ? seqTick(s, at) - s.recordOffset : s.recordFrozen;
}

std::optional<Time> seqTickTime(const State& s, std::int64_t tick) {
    return tickTime(s.seq, tick);
}

std::optional<Time> playTickTime(const State& s, std::int64_t tick) {
    if (!s.playOn || !s.seq.running) {
        return std::nullopt;
    }
    return tickTime(s.seq, tick + s.playOffset);
}

std::optional<Time> recordTickTime(const State& s, std::int64_t tick) {
    if (!recordCounting(s)) {
        return std::nullopt;
    }
    return tickTime(s.seq, tick + s.recordOffset);
}

bool recordCounting(const State& s) {
    return s.recordOn && s.seq.running;
}

void sequencerStart(State& s) {
    s.pausedSequencer = false;
    if (s.seq.running) {
        // Started again: what the last run's beat and clocks handed ahead goes.
        withdrawAhead(s, true, false, false);
        stopTimeline(s.seq, s.now);
    }
    s.gridBase = s.seq.baseTick;
    s.clockBase = s.seq.baseTick;
    s.hostClockBase = s.seq.baseTick;
    if (s.realTimeOut) {
        transportOut(s, MIDI_START);
    }
    runSequencer(s, true);
    if (s.playOn) {
        playRuns(s);
    }
}

void sequencerContinue(State& s) {
    s.pausedSequencer = false;
    if (s.seq.running) {
        return;
    }
    if (s.realTimeOut) {
        transportOut(s, MIDI_CONTINUE);
    }
    runSequencer(s, false);
    if (s.playOn) {
        playRuns(s);
    }
}

void sequencerStop(State& s) {
    s.pausedSequencer = false;
    if (!s.seq.running) {
        return;
    }
    if (s.realTimeOut) {
        transportOut(s, MIDI_STOP);
    }
    withdrawAhead(s, false, false, true);
    stopTimeline(s.seq, s.now);
    s.clickOffTick.reset();
    notesOff(s, NotesOf::metronome);
    if (s.playOn && s.noteOffsAtStop) {
        stopSweep(s);
    }
}

void playRecordBits(State& s, std::uint8_t command) {
    PlayRecordFields fields = playRecordFields(command);
    bool continues = fields.sequencer == Transport::continues;
    // What stops, stops first; the sequencer starts before what rides on it.
    if (fields.record == Transport::stop) {
        stopRecord(s);
    }
    if (fields.play == Transport::stop) {
        stopPlay(s);
    }
    if (fields.sequencer == Transport::stop) {
        sequencerStop(s);
    } else if (fields.sequencer == Transport::start) {
        sequencerStart(s);
    } else if (continues) {
        sequencerContinue(s);
    }
    if (fields.play == Transport::start) {
        continues ? continuePlay(s) : startPlay(s);
    }
    if (fields.record == Transport::start) {
        continues ? continueRecord(s) : startRecord(s);
    }
}

void timingChanged(State& s) {
    retimeAhead(s);
}

void setTempo(State& s, unsigned tempo) {
    s.tempo = std::clamp(tempo, cardMinTempo, cardMaxTempo);
    applyRate(s);
}

void setTimebase(State& s, unsigned timebase) {
    rebaseGrids(s);
    std::int64_t tick = seqTick(s, s.now);
    rebase(s.seq, s.now);
    s.timebase = timebase;
    if (s.source == ClockSource::midi && s.seq.running) {
        s.nextClockTick = tick + ticksPerClock(s);
        s.seq.limit = s.nextClockTick;
    }
    refreshGrids(s, tick, true);
    applyRate(s);
}

void setRelativeTempo(State& s, unsigned relative) {
    s.relativeTarget = relative;
    if (s.graduation == 0) {
        s.relativeTempo = relative;
        applyRate(s);
    } else {
        s.nextGraduationTick =
            nextBoundary(s.clockBase, ticksPerClock(s), std::max(seqTick(s, s.now), s.clockBase));
    }
}

void clearRelativeTempo(State& s) {
    s.relativeTarget = kRelativeUnit;
    s.relativeTempo = kRelativeUnit;
    applyRate(s);
}

void setClockSource(State& s, ClockSource source) {
    if (source == s.source) {
        return;
    }
    std::int64_t tick = seqTick(s, s.now);
    rebase(s.seq, s.now);
    s.source = source;
    if (source == ClockSource::midi && s.seq.running) {
        s.nextClockTick = tick + 1;
        s.seq.limit = tick + 1;
    } else {
        s.seq.limit.reset();
    }
    applyRate(s);
}

void setBeatGrid(State& s, unsigned clocksPerClick, unsigned beatsPerMeasure) {
    rebaseGrids(s);
    s.clocksPerClick = std::max(clocksPerClick, 1u);
    s.beatsPerMeasure = std::max(beatsPerMeasure, 1u);
    refreshGrids(s, seqTick(s, s.now), true);
}

void setHostClock(State& s, bool on, unsigned clocks) {
    rebaseGrids(s);
    s.clockToHost = on;
    s.clockToHostClocks = std::max(clocks, 1u);
    refreshGrids(s, seqTick(s, s.now), true);
}

void gridsChanged(State& s) {
    refreshGrids(s, seqTick(s, s.now), true);
}

void clockIn(State& s, Time arrival) {
    if (s.source != ClockSource::midi) {
        return;
    }
    std::optional<Time> interval;
    if (s.lastClockIn) {
        interval = arrival - *s.lastClockIn;
    }
    s.lastClockIn = arrival;
    if (!s.seq.running) {
        if (interval && rateOfInterval(ticksPerClock(s), *interval)) {
            s.clockInterval = interval;
        }
        return;
    }
    if (interval && rateOfInterval(ticksPerClock(s), *interval)) {
        s.clockInterval = interval;
    }
    std::int64_t tick = s.nextClockTick;
    s.seq.baseTime = arrival;
    s.seq.baseTick = tick;
    s.seq.rate = currentRate(s);
    s.nextClockTick = tick + ticksPerClock(s);
    s.seq.limit = s.nextClockTick;
    timingChanged(s);
}

unsigned reportedTempo(const State& s) {
    if (s.source == ClockSource::midi && s.clockInterval) {
        if (auto rate = rateOfInterval(ticksPerClock(s), *s.clockInterval)) {
            return std::clamp(tempoOfRate(*rate, s.timebase), cardMinTempo, cardMaxTempo);
        }
    }
    return s.tempo;
}

std::optional<Due> nextEvent(const State& s) {
    std::optional<Due> next;
    auto consider = [&next](Due::What what, std::optional<Time> at, int track = 0) {
        if (at && (!next || *at < next->at)) {
            next = Due{what, track, *at};
        }
    };
    auto ahead = [&s](std::optional<Time> at) {
        return at ? std::optional<Time>(*at - s.playLead) : at;
    };
    if (recordCounting(s)) {
        // At one tick the overflow comes before the measure end.
        consider(Due::What::overflow, recordTickTime(s, s.referenceTick + MPU_OVERFLOW_TICKS));
        if (s.measureMarks) {
            consider(Due::What::measureEnd, seqTickTime(s, s.nextMeasureTick));
        }
    }
    if (s.seq.running) {
        if (s.metronome != MetronomeMode::off) {
            consider(Due::What::click, ahead(seqTickTime(s, s.nextClickTick)));
        }
        if (s.clickOffTick) {
            consider(Due::What::clickOff, ahead(seqTickTime(s, *s.clickOffTick)));
        }
        if (s.realTimeOut) {
            consider(Due::What::clockOut, ahead(seqTickTime(s, s.nextClockOutTick)));
        }
        if (s.clockToHost) {
            consider(Due::What::hostClock, seqTickTime(s, s.nextHostClockTick));
        }
        if (graduating(s)) {
            consider(Due::What::graduation, seqTickTime(s, s.nextGraduationTick));
        }
        if (s.playOn) {
            for (int index = 0; index <= kConductor; ++index) {
                if (s.tracks[index].pending) {
                    consider(Due::What::track, takenAt(s, s.tracks[index]), index);
                }
            }
        }
    }
    // Input held for its time comes after what the card does itself at that time.
    if (!s.heldInput.empty()) {
        consider(Due::What::input, s.heldInput.front().arrival);
    }
    return next;
}

void advanceTo(State& s, Time now) {
    s.now = std::max(s.now, now);
    s.present = std::max(s.present, s.now);
    dropPassedAhead(s);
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
            recordMeasureEnd(s);
            s.nextMeasureTick += measureTicks(s);
            break;
        case Due::What::click:
            click(s);
            s.nextClickTick += clickTicks(s);
            break;
        case Due::What::clickOff:
            clickOff(s);
            break;
        case Due::What::clockOut:
            clockOut(s);
            s.nextClockOutTick += ticksPerClock(s);
            break;
        case Due::What::hostClock:
            hostClock(s);
            s.nextHostClockTick += hostClockTicks(s);
            break;
        case Due::What::graduation: {
            unsigned step = s.graduation;
            unsigned from = s.relativeTempo;
            unsigned to = s.relativeTarget;
            s.relativeTempo =
                from < to ? std::min(from + step, to) : std::max(from, to + step) - step;
            s.nextGraduationTick += ticksPerClock(s);
            applyRate(s);
            break;
        }
        case Due::What::input: {
            HeldInput held = std::move(s.heldInput.front());
            s.heldInput.pop_front();
            takeMidiIn(s, held.bytes, held.arrival, held.thru);
            break;
        }
        }
    }
}

} // namespace mpu401
