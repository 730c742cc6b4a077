// The card's tempo and tick arithmetic, apart from everything that counts
// ticks: a timeline maps the driver's time to ticks and back, exactly, in
// integers, from a base (a time at which a tick began) and a rate. The base
// moves only when the rate changes or the timeline stops, starts, or is
// anchored to an incoming clock, so that long songs do not drift.
#pragma once

#include "machine/machineTime.h"

#include <cstdint>
#include <optional>

namespace mpu401 {

using machine::Time;

/// A relative tempo of 1/1 (0xE1's data byte): rates carry this factor.
inline constexpr std::int64_t kRelativeUnit = 0x40;

/// Ticks a minute times kRelativeUnit at `tempo`, `timebase` and `relative`,
/// the tempo that results held within the card's range.
std::int64_t internalRate(unsigned tempo, unsigned timebase, unsigned relative);

/// The rate at which `ticks` pass in `interval` (an incoming clock's), or none
/// when the interval is no tempo at all (not positive, or over a second).
std::optional<std::int64_t> rateOfInterval(std::int64_t ticks, Time interval);

/// The tempo in beats a minute, rounded, of a rate at a timebase.
unsigned tempoOfRate(std::int64_t rate, unsigned timebase);

struct Timeline {
    Time baseTime{0}; // when tick baseTick began (while running)
    std::int64_t baseTick = 0;
    std::int64_t rate = 0; // ticks a minute times kRelativeUnit
    bool running = false;  // stopped: the count stays at baseTick
    /// The first tick that waits for an incoming clock, when ticks follow one.
    std::optional<std::int64_t> limit;
    /// A tick the count has reached already, when the base was moved back
    /// behind it (a clock that came late stands for an earlier tick): the
    /// count stays there until the base's ticks catch up.
    std::optional<std::int64_t> reached{};
};

/// The tick that runs at `at` (the last one begun), never before `reached`.
std::int64_t tickAt(const Timeline& line, Time at);
/// When `tick` begins; none while it waits for a start or a clock.
std::optional<Time> tickTime(const Timeline& line, std::int64_t tick);
/// Moves the base to the start of the tick running at `now`, before the rate changes.
void rebase(Timeline& line, Time now);
/// A new rate from `now` on, the tick count kept.
void changeRate(Timeline& line, Time now, std::int64_t rate);
/// Stops the count at the tick running at `now`.
void stopTimeline(Timeline& line, Time now);
/// Runs on from the stopped count: its tick begins again at `now`.
void runTimeline(Timeline& line, Time now);

/// A tick `at` of a count that goes on at `about` with another timebase
/// (`from` ticks a beat, then `to`), moved to keep its place in beats.
std::int64_t rescaledTick(std::int64_t at, std::int64_t about, unsigned from, unsigned to);

/// The first of the ticks base + n x step that comes after `after`.
std::int64_t nextBoundary(std::int64_t base, std::int64_t step, std::int64_t after);
/// The last of them at or before `at`.
std::int64_t lastBoundary(std::int64_t base, std::int64_t step, std::int64_t at);

} // namespace mpu401
