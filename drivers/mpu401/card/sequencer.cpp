// The card's sequencer: the ticks that play, record, the metronome, MIDI
// real-time out and the clock to the host all count, at the tempo or on the
// MIDI clocks at MIDI IN, and the grids of beats, measures and clocks on them.
// Play and record count the same ticks from their own starts, so that overdub
// and the metronome keep one beat. On MIDI clock the count runs on the line
// fitted to the latest clocks, past the next clock's tick too, so that what
// falls due there is dated by the clock's predicted time and handed ahead as
// on the internal clock; each clock corrects it. A clock that keeps to the
// line within half a tick joins the fit; one off it once is taken for
// jitter, two off it the same way start a new course at the last interval,
// so that a change of tempo is followed within a clock. A clock overdue by
// half a tick holds the count at its own tick until it comes, so that nothing
// after a clock that never comes is played, and the count never goes back:
// no tick is counted twice. A master's song position, taken while the
// sequencer stands still, is where its next continue goes on.
#include "cardState.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace mpu401 {

namespace {

/// A song position counts MIDI beats, sixteenths of six clocks.
constexpr unsigned kClocksPerMidiBeat = 6;

unsigned ticksPerClock(const State& s) {
    return s.seq.timebase / kClocksPerBeat;
}

/// Started under MIDI clock, waiting for the master's first clock (or its
/// predicted time): the start's own tick is the next to run.
bool waitingForFirstClock(const State& s) {
    return s.seq.line.running && s.seq.source == ClockSource::midi &&
           tickAt(s.seq.line, s.kept.now) < s.seq.runFrom;
}

/// Stopped, or started and still waiting for the master's first clock.
bool standingStill(const State& s) {
    return !s.seq.line.running || waitingForFirstClock(s);
}

} // namespace

std::int64_t clickTicks(const State& s) {
    return std::int64_t{s.seq.clocksPerClick} * ticksPerClock(s);
}

std::int64_t measureTicks(const State& s) {
    return clickTicks(s) * s.seq.beatsPerMeasure;
}

std::int64_t hostClockTicks(const State& s) {
    return std::int64_t{s.seq.clockToHostClocks} * ticksPerClock(s);
}

namespace {

std::int64_t currentRate(const State& s) {
    if (s.seq.source == ClockSource::midi && s.seq.clockInterval) {
        if (auto rate = rateOfInterval(ticksPerClock(s), *s.seq.clockInterval)) {
            return *rate;
        }
    }
    unsigned relative = s.seq.source == ClockSource::internal ? s.seq.relativeTempo : kRelativeUnit;
    return internalRate(s.seq.tempo, s.seq.timebase, relative);
}

/// How the grids take their next ticks: afresh as the sequencer runs, or
/// while it runs, where the grids handed ahead take none of their boundaries
/// again and may take the tick running now.
enum class Refresh : std::uint8_t { afresh, keepAhead };

/// The grids' next ticks, each the first of its boundaries after `after` (the
/// measure end and the clock to the host after their own base, since they
/// mark the end of a span).
void refreshGrids(State& s, std::int64_t after, Refresh how) {
    auto from = [&](std::optional<std::int64_t> handed) {
        if (how == Refresh::afresh) {
            return after;
        }
        return std::max(after - 1, handed.value_or(after - 1));
    };
    s.seq.nextClickTick = nextBoundary(s.seq.gridBase, clickTicks(s), from(s.seq.clickHanded));
    s.seq.nextClockOutTick =
        nextBoundary(s.seq.clockBase, ticksPerClock(s), from(s.seq.clockOutHanded));
    s.seq.nextMeasureTick =
        nextBoundary(s.seq.gridBase, measureTicks(s), std::max(after, s.seq.gridBase));
    s.seq.nextHostClockTick =
        nextBoundary(s.seq.hostClockBase, hostClockTicks(s), std::max(after, s.seq.hostClockBase));
    s.seq.nextGraduationTick =
        nextBoundary(s.seq.clockBase, ticksPerClock(s), std::max(after, s.seq.clockBase));
}

/// The grids before their step changes: each base moves to its last boundary.
void rebaseGrids(State& s) {
    std::int64_t tick = seqTick(s, s.kept.now);
    s.seq.gridBase = lastBoundary(s.seq.gridBase, measureTicks(s), tick);
    s.seq.clockBase = lastBoundary(s.seq.clockBase, ticksPerClock(s), tick);
    s.seq.hostClockBase = lastBoundary(s.seq.hostClockBase, hostClockTicks(s), tick);
}

void applyRate(State& s) {
    if (s.seq.source == ClockSource::internal || !s.seq.clockInterval) {
        changeRate(s.seq.line, s.kept.now, currentRate(s));
    }
    retimeAhead(s);
}

/// Where the sequencer runs from: the start's own tick, or on from its count.
enum class RunFrom : std::uint8_t { start, count };

/// When the master's next clock comes, while its clocks run: one interval
/// after the last, if that came no longer than an interval and a half ago.
std::optional<Time> nextClockExpected(const State& s) {
    if (!s.seq.lastClockIn || !s.seq.clockInterval) {
        return std::nullopt;
    }
    Time interval = *s.seq.clockInterval;
    if (s.kept.now - *s.seq.lastClockIn > interval + interval / 2) {
        return std::nullopt;
    }
    return *s.seq.lastClockIn + interval;
}

/// The sequencer runs; under MIDI clock, its next tick stands for the next
/// clock, predicted on the master's clocks while they run, else waited for.
void runSequencer(State& s, RunFrom runFrom) {
    bool fromStart = runFrom == RunFrom::start;
    std::int64_t from = s.seq.line.baseTick;
    s.seq.runFrom = from;
    s.seq.line.rate = currentRate(s);
    runTimeline(s.seq.line, s.kept.now);
    if (s.seq.source == ClockSource::midi) {
        // A count that stopped on the tick of a clock that never came (it ran
        // there on the clock's predicted time) has that clock still to come.
        std::int64_t first = fromStart || from == s.seq.nextClockTick
                                 ? from
                                 : std::max(s.seq.nextClockTick, from + 1);
        s.seq.nextClockTick = first;
        if (std::optional<Time> next = nextClockExpected(s)) {
            s.seq.line.baseTick = first;
            s.seq.line.baseTime = *next;
            s.seq.line.limit.reset();
            s.seq.line.reached = fromStart ? from - 1 : from;
        } else {
            s.seq.line.limit = fromStart ? from : from + 1;
        }
    } else {
        s.seq.line.limit.reset();
    }
    refreshGrids(s, fromStart ? from - 1 : from, Refresh::afresh);
}

/// The continue after a song position: the position's tick waits for the
/// master's next clock, as a start's own tick does, and the measures and the
/// beat count from the song's start; play goes on at the position.
void continueAtPosition(State& s) {
    unsigned beats = *s.seq.songPosition;
    s.seq.songPosition.reset();
    if (s.sw.realTimeOut) {
        songPositionOut(s, beats);
        transportOut(s, MIDI_CONTINUE);
    }
    std::int64_t ticks = std::int64_t{beats} * kClocksPerMidiBeat * ticksPerClock(s);
    std::int64_t from = s.seq.line.baseTick;
    s.seq.gridBase = from - ticks;
    s.seq.clockBase = from;
    s.seq.hostClockBase = from;
    runSequencer(s, RunFrom::start);
    playFromPosition(s, ticks);
    if (s.play.on) {
        playRuns(s);
    }
}

} // namespace

std::int64_t seqTick(const State& s, Time at) {
    return tickAt(s.seq.line, at);
}

std::int64_t startingTick(const State& s) {
    // Waiting for the first clock after a start, the start's own tick is next.
    std::int64_t now = seqTick(s, s.kept.now);
    return s.seq.line.running ? std::max(now, s.seq.runFrom) : now;
}

Sequencer::Sequencer(const CardSettings& settings, Time now)
    : tempo(std::clamp(settings.tempo, cardMinTempo, cardMaxTempo)),
      timebase(isCardTimebase(settings.timebase) ? settings.timebase : cardDefaultTimebase),
      source(settings.sync) {
    line.rate = internalRate(tempo, timebase, relativeTempo);
    line.baseTime = now;
}

void sequencerStart(State& s) {
    ++s.seq.transports;
    s.seq.songPosition.reset(); // a start begins at the song's start
    if (s.seq.line.running) {
        // Started again: what the last run's beat and clocks handed ahead goes.
        withdrawAhead(s, Withdrawal::restart);
        stopTimeline(s.seq.line, s.kept.now);
    }
    s.seq.gridBase = s.seq.line.baseTick;
    s.seq.clockBase = s.seq.line.baseTick;
    s.seq.hostClockBase = s.seq.line.baseTick;
    if (s.sw.realTimeOut) {
        transportOut(s, MIDI_START);
    }
    runSequencer(s, RunFrom::start);
    if (s.play.on) {
        playRuns(s);
    }
}

void sequencerContinue(State& s) {
    ++s.seq.transports;
    if (s.seq.songPosition) {
        continueAtPosition(s);
        return;
    }
    if (s.seq.line.running) {
        return;
    }
    if (s.sw.realTimeOut) {
        transportOut(s, MIDI_CONTINUE);
    }
    runSequencer(s, RunFrom::count);
    if (s.play.on) {
        playRuns(s);
    }
}

void sequencerStop(State& s) {
    ++s.seq.transports;
    if (!s.seq.line.running) {
        return;
    }
    if (s.sw.realTimeOut) {
        transportOut(s, MIDI_STOP);
    }
    withdrawAhead(s, Withdrawal::sequencerStop);
    stopTimeline(s.seq.line, s.kept.now);
    clickStopped(s);
    if (s.play.on && s.sw.noteOffsAtStop) {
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

void setTempo(State& s, unsigned tempo) {
    s.seq.tempo = std::clamp(tempo, cardMinTempo, cardMaxTempo);
    applyRate(s);
}

void setTimebase(State& s, unsigned timebase) {
    rebaseGrids(s);
    std::int64_t tick = seqTick(s, s.kept.now);
    rebase(s.seq.line, s.kept.now);
    // The beat and the clocks keep their place in time; ticks change their length.
    for (std::int64_t* at : {&s.seq.gridBase, &s.seq.clockBase, &s.seq.hostClockBase}) {
        *at = rescaledTick(*at, tick, s.seq.timebase, timebase);
    }
    for (std::optional<std::int64_t>* handed : {&s.seq.clickHanded, &s.seq.clockOutHanded}) {
        if (*handed) {
            **handed = rescaledTick(**handed, tick, s.seq.timebase, timebase);
        }
    }
    clickRescaled(s, tick, s.seq.timebase, timebase);
    // The clocks the count is fitted to keep their times, in the new ticks.
    for (ClockTaken& clock : s.seq.clocksTaken) {
        clock.tick = rescaledTick(clock.tick, tick, s.seq.timebase, timebase);
    }
    s.seq.timebase = timebase;
    if (s.seq.source == ClockSource::midi && s.seq.line.running) {
        s.seq.line.rate = currentRate(s);
        s.seq.nextClockTick = tick + ticksPerClock(s);
        if (s.seq.line.limit) {
            s.seq.line.limit = std::min(*s.seq.line.limit, s.seq.nextClockTick);
        }
    }
    refreshGrids(s, tick, Refresh::keepAhead);
    applyRate(s);
}

void setRelativeTempo(State& s, unsigned relative) {
    s.seq.relativeTarget = relative;
    if (s.seq.graduation == 0) {
        s.seq.relativeTempo = relative;
        applyRate(s);
    } else {
        s.seq.nextGraduationTick = nextBoundary(s.seq.clockBase, ticksPerClock(s),
                                                std::max(seqTick(s, s.kept.now), s.seq.clockBase));
    }
}

void setGraduation(State& s, unsigned steps) {
    s.seq.graduation = steps;
    if (steps == 0) {
        setRelativeTempo(s, s.seq.relativeTarget);
    }
}

void graduate(State& s) {
    unsigned step = s.seq.graduation;
    unsigned from = s.seq.relativeTempo;
    unsigned to = s.seq.relativeTarget;
    s.seq.relativeTempo = from < to ? std::min(from + step, to) : std::max(from, to + step) - step;
    s.seq.nextGraduationTick += ticksPerClock(s);
    applyRate(s);
}

void clearRelativeTempo(State& s) {
    s.seq.relativeTarget = kRelativeUnit;
    s.seq.relativeTempo = kRelativeUnit;
    applyRate(s);
}

void setClockSource(State& s, ClockSource source) {
    if (source == s.seq.source) {
        return;
    }
    std::int64_t tick = seqTick(s, s.kept.now);
    rebase(s.seq.line, s.kept.now);
    s.seq.source = source;
    if (source == ClockSource::midi) {
        // The master's next clock stands for the tick after the one reached.
        s.seq.nextClockTick = tick + 1;
    }
    if (source == ClockSource::midi && s.seq.line.running) {
        s.seq.line.limit = tick + 1;
    } else {
        s.seq.line.limit.reset();
    }
    applyRate(s);
}

void setBeatGrid(State& s, unsigned clocksPerClick, unsigned beatsPerMeasure) {
    rebaseGrids(s);
    s.seq.clocksPerClick = std::max(clocksPerClick, 1u);
    s.seq.beatsPerMeasure = std::max(beatsPerMeasure, 1u);
    refreshGrids(s, seqTick(s, s.kept.now), Refresh::keepAhead);
}

void setHostClock(State& s, bool on, unsigned clocks) {
    rebaseGrids(s);
    s.seq.clockToHost = on;
    s.seq.clockToHostClocks = std::max(clocks, 1u);
    refreshGrids(s, seqTick(s, s.kept.now), Refresh::keepAhead);
}

void gridsChanged(State& s) {
    refreshGrids(s, seqTick(s, s.kept.now), Refresh::keepAhead);
}

std::int64_t gridPassed(State& s, Grid grid) {
    auto pass = [](std::int64_t& next, std::int64_t step) {
        return std::exchange(next, next + step);
    };
    switch (grid) {
    case Grid::click:
        s.seq.clickHanded = s.seq.nextClickTick;
        return pass(s.seq.nextClickTick, clickTicks(s));
    case Grid::measure:
        return pass(s.seq.nextMeasureTick, measureTicks(s));
    case Grid::clockOut:
        s.seq.clockOutHanded = s.seq.nextClockOutTick;
        return pass(s.seq.nextClockOutTick, ticksPerClock(s));
    case Grid::hostClock:
        return pass(s.seq.nextHostClockTick, hostClockTicks(s));
    }
    return 0;
}

namespace {

/// How many of the latest clocks the count is fitted to while they keep to
/// one course: enough to smooth a master's (or a port's) jitter of a few
/// tenths of a millisecond, few enough to follow a tempo that changes.
constexpr std::size_t kFitClocks = 8;

/// Where a clock came against the time the count predicted for it.
enum class Course : std::uint8_t {
    on,      // within half a tick
    early,   // earlier
    late,    // later
    unknown, // nothing predicted it (the first clock, or one after a transport)
};

Course courseOf(const State& s, std::int64_t tick, Time arrival) {
    std::optional<Time> predicted = tickTime(s.seq.line, tick);
    std::optional<Time> before = tickTime(s.seq.line, tick - 1);
    if (!predicted || !before) {
        return Course::unknown;
    }
    Time halfTick = (*predicted - *before) / 2;
    if (arrival + halfTick < *predicted) {
        return Course::early;
    }
    return arrival <= *predicted + halfTick ? Course::on : Course::late;
}

/// The line through the clocks taken (least squares over their ticks): the
/// time it gives `tick`, and a clock's interval, when there are two or more.
std::pair<Time, std::optional<Time>> fitClocks(const std::vector<ClockTaken>& clocks,
                                               std::int64_t tick, std::int64_t ticksPerClock) {
    std::size_t n = clocks.size();
    const ClockTaken& first = clocks.front();
    if (n < 2) {
        return {first.arrival, std::nullopt};
    }
    double meanTick = 0;
    double meanTime = 0;
    for (const ClockTaken& c : clocks) {
        meanTick += double(c.tick - first.tick) / double(n);
        meanTime += double((c.arrival - first.arrival).count()) / double(n);
    }
    double covariance = 0;
    double spread = 0;
    for (const ClockTaken& c : clocks) {
        double dt = double(c.tick - first.tick) - meanTick;
        covariance += dt * (double((c.arrival - first.arrival).count()) - meanTime);
        spread += dt * dt;
    }
    double perTick = covariance / spread;
    double at = meanTime + perTick * (double(tick - first.tick) - meanTick);
    return {first.arrival + Time(std::llround(at)),
            Time(std::llround(perTick * double(ticksPerClock)))};
}

} // namespace

void clockIn(State& s, Time arrival) {
    if (s.seq.source != ClockSource::midi) {
        return;
    }
    // An interval across a start, continue or stop is no tempo: the master
    // may have sent no clocks while it stood.
    std::optional<Time> interval;
    if (s.seq.lastClockIn && s.seq.transportsAtClock == s.seq.transports &&
        rateOfInterval(ticksPerClock(s), arrival - *s.seq.lastClockIn)) {
        interval = arrival - *s.seq.lastClockIn;
    }
    std::optional<Time> previous = s.seq.lastClockIn;
    s.seq.lastClockIn = arrival;
    s.seq.transportsAtClock = s.seq.transports;
    if (!s.seq.line.running) {
        if (interval) {
            s.seq.clockInterval = interval;
        }
        return;
    }
    std::int64_t tick = s.seq.nextClockTick;
    s.seq.nextClockTick = tick + ticksPerClock(s);
    Course course = interval ? courseOf(s, tick, arrival) : Course::unknown;
    std::int8_t side = course == Course::early ? -1 : course == Course::late ? 1 : 0;
    bool again = side != 0 && side == std::exchange(s.seq.offCourse, side);
    std::vector<ClockTaken>& taken = s.seq.clocksTaken;
    if (side != 0 && !again && taken.size() >= 2) {
        // Off its course once: taken for jitter. The count keeps its course,
        // but goes no further than the next clock's tick.
        if (course == Course::late) {
            s.seq.line.limit = s.seq.nextClockTick + 1;
        }
        retimeAhead(s);
        return;
    }
    if (course == Course::on) {
        taken.push_back({tick, arrival});
    } else {
        // A new course (twice off the old one the same way), at the last interval.
        taken.clear();
        if (interval) {
            taken.push_back({tick - ticksPerClock(s), *previous});
        }
        taken.push_back({tick, arrival});
    }
    if (taken.size() > kFitClocks) {
        taken.erase(taken.begin());
    }
    auto [at, fitted] = fitClocks(taken, tick, ticksPerClock(s));
    if (fitted && rateOfInterval(ticksPerClock(s), *fitted)) {
        s.seq.clockInterval = fitted;
    }
    std::int64_t reached = seqTick(s, s.kept.now);
    s.seq.line.baseTime = at;
    s.seq.line.baseTick = tick;
    s.seq.line.rate = currentRate(s);
    s.seq.line.limit.reset();
    s.seq.line.reached.reset();
    if (reached > tickAt(s.seq.line, s.kept.now)) {
        s.seq.line.reached = reached;
    }
    retimeAhead(s);
}

std::optional<Time> clockOverdueAt(const State& s) {
    if (s.seq.source != ClockSource::midi || !s.seq.line.running || s.seq.line.limit ||
        !s.seq.lastClockIn) {
        return std::nullopt;
    }
    std::optional<Time> next = tickTime(s.seq.line, s.seq.nextClockTick);
    std::optional<Time> after = tickTime(s.seq.line, s.seq.nextClockTick + 1);
    if (!next || !after) {
        return std::nullopt;
    }
    return *next + (*after - *next) / 2 + s.kept.inputDelay;
}

void setInputDelay(State& s, Time delay) {
    s.kept.inputDelay = std::max(delay, Time(0));
}

void clockOverdue(State& s) {
    s.seq.line.limit = std::min(seqTick(s, s.kept.now), s.seq.nextClockTick) + 1;
    retimeAhead(s);
}

void songPositionIn(State& s, unsigned beats) {
    // Taken when the card follows the master: under its clock, or with real-time affection.
    bool follows = s.seq.source == ClockSource::midi || s.sw.realTimeAffection;
    if (follows && standingStill(s)) {
        s.seq.songPosition = beats;
    }
}

unsigned reportedTempo(const State& s) {
    if (s.seq.source == ClockSource::midi && s.seq.clockInterval) {
        if (auto rate = rateOfInterval(ticksPerClock(s), *s.seq.clockInterval)) {
            return std::clamp(tempoOfRate(*rate, s.seq.timebase), cardMinTempo, cardMaxTempo);
        }
    }
    return s.seq.tempo;
}

} // namespace mpu401
