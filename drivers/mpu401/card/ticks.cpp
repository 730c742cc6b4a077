// The card's tempo and tick arithmetic.
#include "ticks.h"

#include "cardSettings.h"

#include <algorithm>

namespace mpu401 {

namespace {

// A 64-bit product of nanoseconds and a rate would overflow in a long song: at rate 768000, after
// a little over three hours.
__extension__ typedef __int128 Wide;

constexpr std::int64_t kNanosecondsPerMinute = 60'000'000'000;
// A rate counts ticks a minute times kRelativeUnit.
constexpr Wide kRateTime = Wide{kNanosecondsPerMinute} * kRelativeUnit;

std::int64_t floorDiv(Wide a, Wide b) {
    Wide q = a / b;
    // Division truncates toward zero, so a negative inexact quotient is one too high: -7 / 2 gives
    // -3, corrected to -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return static_cast<std::int64_t>(q);
}

std::int64_t ceilDiv(Wide a, Wide b) {
    return -floorDiv(-a, b);
}

} // namespace

std::int64_t internalRate(unsigned tempo, unsigned timebase, unsigned relative) {
    std::int64_t tb = timebase;
    std::int64_t rate = std::int64_t{tempo} * tb * relative;
    // Both bounds are at relative 1/1, so a relative tempo cannot carry the product past the
    // card's range.
    return std::clamp(rate, std::int64_t{cardMinTempo} * tb * kRelativeUnit,
                      std::int64_t{cardMaxTempo} * tb * kRelativeUnit);
}

std::optional<std::int64_t> rateOfInterval(std::int64_t ticks, Time interval) {
    if (interval <= Time(0) || interval > std::chrono::seconds(1)) {
        return std::nullopt;
    }
    // Half the interval rounds to the nearest rate: one tick in 5 ms gives 768000.
    std::int64_t rate = floorDiv(Wide{ticks} * kRateTime + interval.count() / 2, interval.count());
    return rate > 0 ? std::optional<std::int64_t>(rate) : std::nullopt;
}

unsigned tempoOfRate(std::int64_t rate, unsigned timebase) {
    std::int64_t per = std::int64_t{timebase} * kRelativeUnit;
    return static_cast<unsigned>((rate + per / 2) / per);
}

std::int64_t tickAt(const Timeline& line, Time at) {
    std::int64_t tick = line.baseTick;
    if (line.running && line.rate > 0) {
        // Flooring puts a time just before the base in tick baseTick - 1.
        tick += floorDiv(Wide{(at - line.baseTime).count()} * line.rate, kRateTime);
    }
    if (line.reached) {
        tick = std::max(tick, *line.reached);
    }
    // Applied last, so the limit holds even against `reached`: with limit 10 the count stays at 9.
    if (line.limit) {
        tick = std::min(tick, *line.limit - 1);
    }
    return tick;
}

std::optional<Time> tickTime(const Timeline& line, std::int64_t tick) {
    if (line.limit && tick >= *line.limit) {
        return std::nullopt;
    }
    if (!line.running || line.rate <= 0) {
        // Stopped: the count's own tick begins again at the start.
        if (tick >= line.baseTick) {
            return std::nullopt;
        }
        return line.baseTime;
    }
    // Rounds up to match tickAt's floor: if ticks last 2.5 ns, tick 1 begins at 3, since at 2
    // tickAt still gives 0.
    return line.baseTime + Time(ceilDiv(Wide{tick - line.baseTick} * kRateTime, line.rate));
}

void rebase(Timeline& line, Time now) {
    if (!line.running) {
        return;
    }
    std::int64_t tick = tickAt(line, now);
    // Keeps the part of the tick already elapsed. With 5 ms ticks from 0, a call at 12 ms moves
    // the base to 10 ms, tick 2. A zero rate gives no time, hence `now`.
    line.baseTime = tickTime(line, tick).value_or(now);
    line.baseTick = tick;
}

void changeRate(Timeline& line, Time now, std::int64_t rate) {
    // Must come first, as it counts the elapsed ticks at the old rate.
    rebase(line, now);
    line.rate = rate;
}

void stopTimeline(Timeline& line, Time now) {
    if (line.running) {
        // Read before `running` is cleared, or the ticks since the base would be lost. It already
        // includes `reached`, which can then go.
        line.baseTick = tickAt(line, now);
        line.baseTime = now;
        line.running = false;
        line.reached.reset();
    }
}

void runTimeline(Timeline& line, Time now) {
    if (!line.running) {
        line.baseTime = now;
        line.running = true;
    }
}

std::int64_t rescaledTick(std::int64_t at, std::int64_t about, unsigned from, unsigned to) {
    // With 120 to 48 ticks a beat about 100, tick 250 becomes 100 + 150 * 48 / 120 = 160.
    return about + floorDiv(Wide{at - about} * to, from);
}

std::int64_t nextBoundary(std::int64_t base, std::int64_t step, std::int64_t after) {
    if (after < base) {
        return base;
    }
    // Strictly later: base 10, step 4, after 14 gives 18. The step must be positive.
    return base + ((after - base) / step + 1) * step;
}

std::int64_t lastBoundary(std::int64_t base, std::int64_t step, std::int64_t at) {
    if (at < base) {
        // Rounds the distance up to stay at or before `at`: base 10, step 4, at 5 gives 2.
        return base - ((base - at + step - 1) / step) * step;
    }
    return base + ((at - base) / step) * step;
}

} // namespace mpu401
