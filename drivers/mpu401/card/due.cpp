// The passing of time: what falls due next among the rooms, and the card
// brought to a time, each thing done in the order of its time and at it. The
// card's present moves only here, and never back.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

struct Due {
    enum class What {
        track,
        overflow,
        measureEnd,
        click,
        clickOff,
        clockOut,
        hostClock,
        graduation,
        clockOverdue,
        input
    } what;
    int track = 0;
    Time at{0};
};

std::optional<Due> nextEvent(const State& s) {
    std::optional<Due> next;
    auto consider = [&next](Due::What what, std::optional<Time> at, int track = 0) {
        if (at && (!next || *at < next->at)) {
            next = Due{what, track, *at};
        }
    };
    auto ahead = [&s](std::optional<Time> at) {
        return at ? std::optional<Time>(*at - s.kept.playLead) : at;
    };
    if (recordCounting(s)) {
        // At one tick the overflow comes before the measure end.
        consider(Due::What::overflow, recordTickTime(s, s.rec.referenceTick + MPU_OVERFLOW_TICKS));
        if (s.sw.measureMarks) {
            consider(Due::What::measureEnd, tickTime(s.seq.line, s.seq.nextMeasureTick));
        }
    }
    if (s.seq.line.running) {
        if (s.sw.metronome != MetronomeMode::off) {
            consider(Due::What::click, ahead(tickTime(s.seq.line, s.seq.nextClickTick)));
        }
        if (s.click.offTick) {
            consider(Due::What::clickOff, ahead(tickTime(s.seq.line, *s.click.offTick)));
        }
        if (s.sw.realTimeOut) {
            consider(Due::What::clockOut, ahead(tickTime(s.seq.line, s.seq.nextClockOutTick)));
        }
        if (s.seq.clockToHost) {
            consider(Due::What::hostClock, tickTime(s.seq.line, s.seq.nextHostClockTick));
        }
        if (graduating(s)) {
            consider(Due::What::graduation, tickTime(s.seq.line, s.seq.nextGraduationTick));
        }
        if (s.play.on) {
            for (int index = 0; index <= kConductor; ++index) {
                if (s.play.tracks[index].pending) {
                    consider(Due::What::track, takenAt(s, s.play.tracks[index]), index);
                }
            }
        }
        // What falls due before a clock is overdue goes first.
        consider(Due::What::clockOverdue, clockOverdueAt(s));
    }
    // Input held for its time comes after what the card does itself at that time.
    if (!s.kept.heldInput.empty()) {
        consider(Due::What::input, s.kept.heldInput.front().arrival);
    }
    return next;
}

} // namespace

void notePresent(State& s, Time now) {
    s.kept.present = std::max(s.kept.present, now);
}

std::optional<Time> nextDueTime(const State& s) {
    auto due = nextEvent(s);
    if (!due) {
        return std::nullopt;
    }
    return due->at;
}

void advanceTo(State& s, Time now) {
    Time until = std::max(s.kept.now, now);
    notePresent(s, until);
    dropPassedAhead(s);
    while (auto due = nextEvent(s)) {
        if (due->at > until) {
            break;
        }
        // Each thing acts at its own time: a tempo it changes changes from there.
        s.kept.now = std::max(s.kept.now, due->at);
        switch (due->what) {
        case Due::What::track:
            playEvent(s, due->track);
            break;
        case Due::What::overflow:
            recordOverflow(s);
            break;
        case Due::What::measureEnd:
            recordMeasureEnd(s, gridPassed(s, Grid::measure));
            break;
        case Due::What::click:
            click(s, gridPassed(s, Grid::click));
            break;
        case Due::What::clickOff:
            clickOff(s);
            break;
        case Due::What::clockOut:
            clockOut(s, gridPassed(s, Grid::clockOut));
            break;
        case Due::What::hostClock:
            gridPassed(s, Grid::hostClock);
            hostClock(s);
            break;
        case Due::What::graduation:
            graduate(s);
            break;
        case Due::What::clockOverdue:
            clockOverdue(s);
            break;
        case Due::What::input:
            takeHeldInput(s);
            break;
        }
    }
    s.kept.now = until;
    dropPassedAhead(s);
}

} // namespace mpu401
