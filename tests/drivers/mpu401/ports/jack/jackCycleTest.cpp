// The process cycle's decisions without a server, row by row: what the
// driver's thread put into the rings, the withdrawal's moves on the ahead
// ring's records, the input events and the cycles' figures go in; what the
// cycles wrote into a fake output buffer, each event at its frame, what
// reached the driver, and the counts that a close and the reports stand on
// come out.
#include "jackCycle.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace mpu401::jackport;
using Bytes = std::vector<std::uint8_t>;

// Every cycle has 100 frames and lasts 1,000 us: a frame is 10 us.
constexpr jack_nframes_t cycleFrames = 100;
constexpr std::int64_t periodUsecs = 1000;
constexpr std::int64_t usecsPerFrame = periodUsecs / cycleFrames;
// JACK's time of the first cycle's first frame, and that frame's number, so
// that the frame counter wraps in the second cycle.
constexpr std::int64_t origin = 50'000'000;
constexpr std::uint32_t firstNumber = 0xFFFFFFFFu - 149;

// A fake output buffer that takes events as libjack's does: in order of
// their offsets, within the cycle, while its room lasts.
class FakeSink final : public EventSink {
  public:
    struct Event {
        jack_nframes_t offset;
        Bytes bytes;
    };

    FakeSink(std::size_t budget, std::size_t room) : budget_(budget), room_(room) {}

    std::uint8_t* reserve(jack_nframes_t offset, std::size_t size) override {
        if (offset >= cycleFrames || (!events.empty() && offset < events.back().offset) ||
            used_ + size > room_) {
            return nullptr;
        }
        used_ += size;
        events.push_back({offset, Bytes(size)});
        return events.back().bytes.data();
    }
    std::size_t budget() const override { return budget_; }

    std::vector<Event> events;

  private:
    std::size_t budget_;
    std::size_t room_;
    std::size_t used_ = 0;
};

class FakeSource final : public EventSource {
  public:
    std::uint32_t count() const override { return static_cast<std::uint32_t>(events.size()); }
    bool event(std::uint32_t index, InputEvent& into) const override {
        into = {events[index].first, events[index].second};
        return true;
    }

    std::vector<std::pair<jack_nframes_t, Bytes>> events;
};

enum class Do { out, next, ahead, thru, in, claim, withdraw, release, gap, connect, cycle };

struct Step {
    Do what;
    std::int64_t frame = 0; // out, ahead, thru: the frame, from the first cycle's first
                            // frame; in: into the next cycle; gap: frames skipped;
                            // claim, withdraw, release: the ahead record's number
    Bytes bytes = {};
    std::size_t budget = 4096; // cycle: the empty buffer's budget and its room
    std::size_t room = 1 << 16;
};

// A card's message that is to leave at `frame`: due one period before it.
Step out(std::int64_t frame, Bytes bytes) {
    return {Do::out, frame, std::move(bytes)};
}
// One for the next cycle, whatever its time (the virtual clock).
Step next(Bytes bytes) {
    return {Do::next, 0, std::move(bytes)};
}
// Play handed ahead of its time, numbered from 1 in the order put.
Step ahead(std::int64_t frame, Bytes bytes) {
    return {Do::ahead, frame, std::move(bytes)};
}
// Thru left in the thru ring by the cycle its input came in, at that frame.
Step thru(std::int64_t frame, Bytes bytes) {
    return {Do::thru, frame, std::move(bytes)};
}
// An input event at `offset` frames into the next cycle.
Step in(std::int64_t offset, Bytes bytes) {
    return {Do::in, offset, std::move(bytes)};
}
// A withdrawal's moves on ahead record `number`: its claim (the transcript
// says whether it won), then withdrawn or pending again.
Step claim(std::int64_t number) {
    return {Do::claim, number};
}
Step withdraw(std::int64_t number) {
    return {Do::withdraw, number};
}
Step release(std::int64_t number) {
    return {Do::release, number};
}
// The server skips `frames` before the next cycle (the program did not run).
Step gap(std::int64_t frames) {
    return {Do::gap, frames};
}
// A peer is connected to our output before the next cycle.
Step connect() {
    return {Do::connect};
}
Step cycle(std::size_t budget = 4096, std::size_t room = 1 << 16) {
    return {Do::cycle, 0, {}, budget, room};
}

struct Setup {
    std::optional<midi::ThruRoute> route = {}; // the card's thru route, given by the output
    bool outActive = true;
    bool inActive = true;
    std::size_t inRing = 1 << 16; // bytes
    std::size_t thruRing = 1 << 16;
    std::uint32_t missedFloor = 0;
};

// The counts, as one line of those that are not 0.
struct Counts {
    std::uint64_t delivered = 0;
    std::uint64_t undeliverable = 0;
    std::uint64_t withdrawn = 0;
    std::uint64_t skipped = 0;
    std::int64_t longestLate = 0; // us
    std::uint64_t missed = 0;     // frames
    std::uint64_t wakes = 0;      // of the driver's thread

    std::string line() const {
        std::string text;
        auto add = [&](const char* name, std::int64_t value) {
            if (value != 0) {
                text += (text.empty() ? "" : " ") + std::string(name) + " " + std::to_string(value);
            }
        };
        add("delivered", static_cast<std::int64_t>(delivered));
        add("undeliverable", static_cast<std::int64_t>(undeliverable));
        add("withdrawn", static_cast<std::int64_t>(withdrawn));
        add("skipped", static_cast<std::int64_t>(skipped));
        add("late", longestLate);
        add("missed", static_cast<std::int64_t>(missed));
        add("wakes", static_cast<std::int64_t>(wakes));
        return text;
    }
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // What left, each "FRAME BYTES" with the frame counted from the first
    // cycle's first frame, and the claims, in the order they happened.
    std::vector<std::string> out;
    Counts counts = {};
    // What reached the driver: "FRAME BYTES" and how thru took it.
    std::vector<std::string> driver = {};
    Setup setup = {};
};

Bytes on(std::uint8_t key) {
    return {0x90, key, 0x40};
}
Bytes off(std::uint8_t key) {
    return {0x80, key, 0x00};
}
Bytes sysex(std::size_t size) {
    Bytes bytes(size, 0x01);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// "12 90 3c 40"; system exclusive longer than 8 bytes as "12 sysex(300)".
std::string eventLine(std::int64_t frame, const Bytes& bytes) {
    std::string line = std::to_string(frame);
    if (bytes.size() > 8 && bytes.front() == 0xF0) {
        return line + " sysex(" + std::to_string(bytes.size()) + ")";
    }
    for (std::uint8_t byte : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", byte);
        line += hex;
    }
    return line;
}

const char* thruName(std::uint32_t flags) {
    switch (static_cast<midi::ThruBy>(flags)) {
    case midi::ThruBy::card:
        return "card";
    case midi::ThruBy::portPassed:
        return "passed";
    case midi::ThruBy::portHeld:
        return "held";
    }
    return "?";
}

class CycleRun {
  public:
    explicit CycleRun(const Setup& setup) {
        EXPECT_TRUE(jack_.outRing.create(1 << 16) && jack_.aheadRing.create(1 << 16) &&
                    jack_.inRing.create(setup.inRing) && jack_.thruRing.create(setup.thruRing));
        jack_.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        jack_.progressFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        jack_.out.active = setup.outActive;
        jack_.in.active = setup.inActive;
        jack_.thru = setup.route ? thruWord(*setup.route) : 0;
        jack_.missedFloor = setup.missedFloor;
    }

    void step(const Step& step) {
        RingHeader header{0, static_cast<std::uint32_t>(step.bytes.size()), 0, 0};
        switch (step.what) {
        case Do::out:
            header.time = origin - periodUsecs + step.frame * usecsPerFrame;
            put(jack_.outRing, header, step.bytes);
            break;
        case Do::next:
            header.flags = ringNextCycle;
            put(jack_.outRing, header, step.bytes);
            break;
        case Do::ahead:
            header.time = origin - periodUsecs + step.frame * usecsPerFrame;
            header.seq = ++aheadCount_;
            state(header.seq).store(aheadPending);
            put(jack_.aheadRing, header, step.bytes);
            break;
        case Do::thru:
            header.time = origin + step.frame * usecsPerFrame;
            put(jack_.thruRing, header, step.bytes);
            break;
        case Do::in:
            source_.events.emplace_back(static_cast<jack_nframes_t>(step.frame), step.bytes);
            break;
        case Do::claim:
            transcript.push_back("claim " + std::to_string(step.frame) +
                                 (claimAhead(state(step.frame)) ? " won" : " lost"));
            break;
        case Do::withdraw:
            state(step.frame).store(aheadWithdrawn);
            break;
        case Do::release:
            state(step.frame).store(aheadPending);
            break;
        case Do::gap:
            first_ += step.frame;
            break;
        case Do::connect:
            countOutputConnections(jack_, ++connected_);
            break;
        case Do::cycle:
            runOne(step.budget, step.room);
            break;
        }
    }

    // What reached the driver, taken from the ring toward it.
    std::vector<std::string> driver() {
        std::vector<std::string> lines;
        RingHeader header{};
        while (jack_.inRing.head(header)) {
            Bytes bytes(header.size);
            jack_.inRing.take(header, bytes.data());
            lines.push_back(eventLine((header.time - origin) / usecsPerFrame, bytes) + " " +
                            thruName(header.flags));
        }
        return lines;
    }

    Counts counts() {
        std::uint64_t wakes = 0;
        [[maybe_unused]] ssize_t got = ::read(jack_.wakeFd, &wakes, sizeof wakes);
        return {jack_.delivered.load(),
                jack_.undeliverable.load(),
                jack_.withdrawn.load(),
                jack_.skipped.load(),
                jack_.longestLate.load(),
                jack_.missedFrames.load(),
                wakes};
    }

    JackClient& jack() { return jack_; }
    std::vector<std::string> transcript;

  private:
    std::atomic<std::uint8_t>& state(std::uint64_t number) {
        return jack_.aheadStates[number % aheadSlots];
    }

    static void put(RecordRing& ring, const RingHeader& header, const Bytes& bytes) {
        ASSERT_TRUE(ring.fits(bytes.size()));
        ring.put(header, bytes);
    }

    void runOne(std::size_t budget, std::size_t room) {
        Cycle cycle;
        cycle.frames = cycleFrames;
        cycle.startUsecs = origin + first_ * usecsPerFrame;
        cycle.periodUsecs = periodUsecs;
        cycle.firstFrame = firstNumber + static_cast<std::uint32_t>(first_);
        FakeSink sink(budget, room);
        runCycle(jack_, cycle, &source_, &sink);
        for (const FakeSink::Event& event : sink.events) {
            transcript.push_back(eventLine(first_ + event.offset, event.bytes));
        }
        source_.events.clear();
        first_ += cycleFrames;
    }

    JackClient jack_;
    FakeSource source_;
    std::int64_t first_ = 0; // the cycle's first frame, from the first cycle's
    std::uint64_t aheadCount_ = 0;
    int connected_ = 0;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class JackCycle : public testing::TestWithParam<Case> {};

TEST_P(JackCycle, Row) {
    const Case& c = GetParam();
    CycleRun run(c.setup);
    for (const Step& step : c.steps) {
        run.step(step);
    }
    EXPECT_EQ(run.transcript, c.out);
    EXPECT_EQ(run.driver(), c.driver);
    EXPECT_EQ(run.counts().line(), c.counts.line());
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// The card's output: the output ring and the ahead ring merged by time,
// each message one period after it is due, in the order sent.
INSTANTIATE_TEST_SUITE_P(
    Merge, JackCycle,
    testing::Values(Case{"due_frame",
                         {out(10, on(60)), out(40, off(60)), cycle()},
                         {"10 90 3c 40", "40 80 3c 00"},
                         {.delivered = 2}},
                    Case{"later_cycle",
                         {out(10, on(60)), out(150, off(60)), cycle(), cycle()},
                         {"10 90 3c 40", "150 80 3c 00"},
                         {.delivered = 2}},
                    Case{"by_time",
                         {ahead(5, on(60)), out(20, on(62)), ahead(30, off(60)), cycle()},
                         {"5 90 3c 40", "20 90 3e 40", "30 80 3c 00"},
                         {.delivered = 3}},
                    // Of equal times the ahead ring's first: a stop's note-offs follow
                    // what it could not take back.
                    Case{"equal_times",
                         {out(20, off(60)), ahead(20, on(62)), cycle()},
                         {"20 90 3e 40", "20 80 3c 00"},
                         {.delivered = 2}},
                    // Frames that have passed: the earliest still free.
                    Case{"passed_frames",
                         {out(-30, on(60)), out(-10, on(62)), out(20, on(64)), cycle()},
                         {"0 90 3c 40", "0 90 3e 40", "20 90 40 40"},
                         {.delivered = 3}},
                    // Sent later, due earlier: never before the one sent before it.
                    Case{"never_earlier",
                         {out(50, on(60)), out(30, off(60)), cycle()},
                         {"50 90 3c 40", "50 80 3c 00"},
                         {.delivered = 2}},
                    // The virtual clock's: at the next cycle's first frame, never late.
                    Case{"next_cycle",
                         {next(on(60)), next(off(60)), cycle(), next(on(62)), cycle()},
                         {"0 90 3c 40", "0 80 3c 00", "100 90 3e 40"},
                         {.delivered = 3}}),
    caseName);

// What a cycle's buffer takes: each event costs a header and its bytes in
// 8-byte words, against the empty buffer less a margin of 64; the first
// event is always tried. The rest waits for the next cycles.
INSTANTIATE_TEST_SUITE_P(
    Budget, JackCycle,
    testing::Values(
        Case{"header_each",
             {out(10, on(60)), out(11, on(62)), out(12, on(64)), out(13, on(65)), out(14, on(67)),
              cycle(64 + 3 * 24), cycle(64 + 3 * 24)},
             {"10 90 3c 40", "11 90 3e 40", "12 90 40 40", "100 90 41 40", "100 90 43 40"},
             {.delivered = 5}},
        Case{"words_of_8",
             {out(10, on(60)), out(11, sysex(9)), out(12, on(62)), out(13, sysex(9)),
              cycle(64 + 24 + 32), cycle(64 + 24 + 32 - 1), cycle()},
             {"10 90 3c 40", "11 sysex(9)", "100 90 3e 40", "200 sysex(9)"},
             {.delivered = 4}},
        Case{"first_tried",
             {out(10, sysex(200)), out(11, on(60)), cycle(100), cycle()},
             {"10 sysex(200)", "100 90 3c 40"},
             {.delivered = 2}},
        Case{"buffer_full",
             {out(10, on(60)), out(11, on(62)), out(12, on(64)), cycle(4096, 6), cycle()},
             {"10 90 3c 40", "11 90 3e 40", "100 90 40 40"},
             {.delivered = 3}},
        // Too large for any buffer: dropped as undeliverable; the rest goes.
        Case{"too_large",
             {out(10, sysex(300)), out(20, on(60)), cycle(4096, 100)},
             {"20 90 3c 40"},
             {.delivered = 1, .undeliverable = 1}},
        Case{"thru_too_large", {thru(10, sysex(300)), cycle(4096, 100)}, {}},
        Case{"thru_waits",
             {thru(10, on(60)), out(10, off(62)), cycle(64 + 24), cycle()},
             {"10 80 3e 00", "100 90 3c 40"},
             {.delivered = 1}}),
    caseName);

// After a stall: what fell due more than 100 ms (10,000 frames) before its
// cycle goes by the late rule, and is counted with its lateness.
INSTANTIATE_TEST_SUITE_P(
    Late, JackCycle,
    testing::Values(Case{"on_takes_off",
                         {out(-20000, on(60)), out(-5000, off(60)), out(10, on(62)), cycle()},
                         {"10 90 3e 40"},
                         {.delivered = 1, .skipped = 2, .longestLate = 200000}},
                    Case{"at_the_limit",
                         {out(-10001, on(62)), out(-10000, on(60)), cycle()},
                         {"0 90 3c 40"},
                         {.delivered = 1, .skipped = 1, .longestLate = 100010}},
                    // A note that sounds is let go, however late.
                    Case{"off_goes",
                         {out(10, on(60)), out(150, off(60)), cycle(), gap(20000), cycle()},
                         {"10 90 3c 40", "20100 80 3c 00"},
                         {.delivered = 2, .missed = 20000, .wakes = 1}},
                    // A channel's settings and system exclusive go at once; a clock and
                    // polyphonic pressure are moments that have passed.
                    Case{"settings_go",
                         {out(-20000, {0xB0, 0x07, 0x64}), out(-20000, {0xF8}),
                          out(-20000, {0xA0, 0x3C, 0x40}), out(-20000, {0xE0, 0x00, 0x40}),
                          out(-20000, {0xF0, 0x7D, 0xF7}), cycle()},
                         {"0 b0 07 64", "0 e0 00 40", "0 f0 7d f7"},
                         {.delivered = 3, .skipped = 2, .longestLate = 200000}},
                    // Skipped, it was the process thread's: a withdrawal finds it gone.
                    Case{"ahead_skipped",
                         {ahead(-20000, on(60)), cycle(), claim(1)},
                         {"claim 1 lost"},
                         {.skipped = 1, .longestLate = 200000}},
                    // Thru leaves in the cycle it came in, never late.
                    Case{"thru_never", {thru(-20000, on(60)), cycle()}, {"0 90 3c 40"}}),
    caseName);

// The ahead ring's records, which a withdrawal on the driver's thread races
// the process thread for: whoever moves a pending record first wins it.
INSTANTIATE_TEST_SUITE_P(
    Ahead, JackCycle,
    testing::Values(
        // Claimed in a withdrawal under way: it waits, and so does the rest
        // of the ahead ring; the output ring goes on.
        Case{"claimed_waits",
             {ahead(10, on(60)), ahead(20, on(62)), out(30, on(64)), claim(2), claim(1), cycle(),
              release(2), release(1), cycle()},
             {"claim 2 won", "claim 1 won", "30 90 40 40", "100 90 3c 40", "100 90 3e 40"},
             {.delivered = 3}},
        Case{"claimed_dropped",
             {ahead(10, on(60)), ahead(20, on(62)), claim(2), claim(1), cycle(), withdraw(2),
              withdraw(1), cycle()},
             {"claim 2 won", "claim 1 won"},
             {.withdrawn = 2}},
        Case{"withdrawn_behind",
             {ahead(10, on(60)), ahead(20, on(62)), claim(2), cycle(), withdraw(2), cycle()},
             {"claim 2 won", "10 90 3c 40"},
             {.delivered = 1, .withdrawn = 1}},
        // Taken in a cycle: the withdrawal finds it on its way.
        Case{"taken_wins",
             {ahead(10, on(60)), ahead(150, on(62)), cycle(), claim(2), claim(1), withdraw(2),
              cycle()},
             {"10 90 3c 40", "claim 2 won", "claim 1 lost"},
             {.delivered = 1, .withdrawn = 1}},
        // Taken in a cycle that had no room left for it: it is still the
        // process thread's, and goes in the next.
        Case{"taken_no_room",
             {ahead(10, on(60)), ahead(11, on(62)), cycle(64 + 24), claim(2), cycle()},
             {"10 90 3c 40", "claim 2 lost", "100 90 3e 40"},
             {.delivered = 2}},
        // An output that a close left: what is in its rings counts as gone.
        Case{"closed_drops",
             {out(10, on(60)), ahead(20, on(62)), thru(5, on(64)), cycle()},
             {},
             {.withdrawn = 2},
             {},
             {.outActive = false}}),
    caseName);

const midi::ThruRoute channel1{0x0001, false};

// The input: each event dated by its frame, and, by the route the output
// gives, thru in the cycle it came in, merged with the card's output.
INSTANTIATE_TEST_SUITE_P(
    Thru, JackCycle,
    testing::Values(
        Case{"by_route",
             {in(20, on(60)), in(30, {0x91, 0x3C, 0x40}), in(40, {0xF8}), cycle()},
             {"20 90 3c 40"},
             {.wakes = 1},
             {"20 90 3c 40 passed", "30 91 3c 40 held", "40 f8 held"},
             {.route = channel1}},
        // At one frame the card's goes first: it was due a period earlier.
        Case{"card_first",
             {out(20, off(62)), in(20, on(60)), thru(15, {0x91, 0x3C, 0x40}), cycle()},
             {"15 91 3c 40", "20 80 3e 00", "20 90 3c 40"},
             {.delivered = 1, .wakes = 1},
             {"20 90 3c 40 passed"},
             {.route = channel1}},
        Case{
            "sysex_pieces",
            {in(10, {0xF0, 0x7D, 0x01}), in(11, {0x02, 0x03, 0xF7}), in(12, {0x3C, 0x40}), cycle()},
            {"10 f0 7d 01", "11 02 03 f7"},
            {.wakes = 1},
            {"10 f0 7d 01 passed", "11 02 03 f7 passed", "12 3c 40 card"},
            {.route = midi::ThruRoute{0, true}}},
        Case{"no_route", {in(20, on(60)), cycle()}, {}, {.wakes = 1}, {"20 90 3c 40 card"}},
        Case{"output_closed",
             {in(20, on(60)), cycle()},
             {},
             {.wakes = 1},
             {"20 90 3c 40 card"},
             {.route = channel1, .outActive = false}},
        Case{"input_closed", {in(20, on(60)), cycle()}, {}, {}, {}, {.inActive = false}},
        Case{"empty_event", {in(20, {}), cycle()}, {}, {}, {}, {.route = channel1}},
        Case{"next_cycles",
             {cycle(), in(5, on(60)), cycle(), in(99, off(60)), cycle()},
             {"105 90 3c 40", "299 80 3c 00"},
             {.wakes = 2},
             {"105 90 3c 40 passed", "299 80 3c 00 passed"},
             {.route = channel1}},
        // The driver has not read for long: what finds no room is lost, thru too.
        Case{"driver_full",
             {in(10, on(60)), in(11, on(62)), in(12, on(64)), cycle()},
             {"10 90 3c 40", "11 90 3e 40"},
             {.wakes = 1},
             {"10 90 3c 40 passed", "11 90 3e 40 passed"},
             {.route = channel1, .inRing = 64}},
        // No room for thru: the card passes it on, late but not lost.
        Case{"thru_full",
             {in(10, on(60)), in(11, on(62)), in(12, on(64)), cycle()},
             {"10 90 3c 40", "11 90 3e 40"},
             {.wakes = 1},
             {"10 90 3c 40 passed", "11 90 3e 40 passed", "12 90 40 40 card"},
             {.route = channel1, .thruRing = 64}}),
    caseName);

// Cycles that the server skipped while the input was in use, in runs of at
// least the floor (150 frames here), across the frame counter's wrap.
INSTANTIATE_TEST_SUITE_P(
    Missed, JackCycle,
    testing::Values(
        Case{"counted",
             {cycle(), gap(200), cycle(), cycle(), gap(150), cycle()},
             {},
             {.missed = 350, .wakes = 2},
             {},
             {.missedFloor = 150}},
        Case{"below_floor", {cycle(), gap(149), cycle()}, {}, {}, {}, {.missedFloor = 150}},
        Case{"input_closed",
             {cycle(), gap(200), cycle()},
             {},
             {},
             {},
             {.inActive = false, .missedFloor = 150}},
        Case{"first_cycle", {gap(500), cycle()}, {}, {}, {}, {.missedFloor = 150}}),
    caseName);

// A peer connected since the last cycle first gets each channel's state as
// the messages written before that cycle left it, thru's too, at the cycle's
// first frame; then what it has not heard yet, play handed ahead included.
INSTANTIATE_TEST_SUITE_P(
    Replay, JackCycle,
    testing::Values(Case{"state_first",
                         {out(10, {0xB0, 0x07, 0x64}), out(20, {0xC0, 0x05}), out(30, on(60)),
                          cycle(), connect(), out(110, on(62)), cycle()},
                         {"10 b0 07 64", "20 c0 05", "30 90 3c 40", "100 c0 05", "100 b0 07 64",
                          "110 90 3e 40"},
                         {.delivered = 4}},
                    Case{"notes_alone",
                         {out(10, on(60)), cycle(), connect(), out(110, off(60)), cycle()},
                         {"10 90 3c 40", "110 80 3c 00"},
                         {.delivered = 2}},
                    Case{"ahead_after",
                         {out(10, {0xB0, 0x07, 0x64}), ahead(150, {0xB0, 0x07, 0x20}), cycle(),
                          connect(), cycle()},
                         {"10 b0 07 64", "100 b0 07 64", "150 b0 07 20"},
                         {.delivered = 2}},
                    Case{"thru_too",
                         {in(20, {0xB0, 0x0A, 0x10}), cycle(), connect(), cycle()},
                         {"20 b0 0a 10", "100 b0 0a 10"},
                         {.wakes = 1},
                         {"20 b0 0a 10 passed"},
                         {.route = channel1}},
                    // One buffer cannot carry it: the rest of it first in the next.
                    Case{"over_cycles",
                         {out(10, {0xB0, 0x01, 0x01}), out(11, {0xB0, 0x02, 0x02}),
                          out(12, {0xE0, 0x00, 0x50}), cycle(), connect(), out(110, on(60)),
                          cycle(64 + 2 * 24), cycle(64 + 2 * 24)},
                         {"10 b0 01 01", "11 b0 02 02", "12 e0 00 50", "100 b0 01 01",
                          "100 b0 02 02", "200 e0 00 50", "200 90 3c 40"},
                         {.delivered = 4}}),
    caseName);

// The graph's watch, one character a cycle of 100 frames: '.' a healthy one,
// 'x' one after an xrun, 'L' one at a load of 99 %, 'g' one after our own
// cycles went missing. A stretch (1,000 frames here) with a fifth of its
// cycles troubled, twice in a row, tells the driver's thread once, until a
// stretch runs freely.
TEST(JackGraphWatch, HeldUpTwiceTellsOnce) {
    struct Row {
        const char* name;
        std::string cycles;
        std::uint64_t told;
    };
    const std::string held = "xx........";
    const std::string free = "..........";
    const std::vector<Row> rows = {
        {"healthy", free + free + free, 0},
        {"xruns", held + held, 1},
        {"below", "x........." + std::string("x.........") + "x.........", 0},
        {"load", "LL........" + std::string("L.L......."), 1},
        {"once", held + held + held + held, 1},
        {"again", held + held + free + held + held, 2},
        {"one_alone", held + free + held + free, 0},
        {"our_gap", held + "xxg......." + held, 0},
    };
    for (const Row& row : rows) {
        JackClient jack;
        jack.stretchFrames = 1000;
        jack.outWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::uint32_t frame = firstNumber;
        for (char c : row.cycles) {
            frame += c == 'g' ? 500 : 0;
            jack.xruns += c == 'x' ? 1 : 0;
            watchGraph(jack, {cycleFrames, origin, periodUsecs, frame}, c == 'L' ? 99.0f : 1.0f);
            frame += cycleFrames;
        }
        EXPECT_EQ(jack.heldUp.load(), row.told) << row.name;
    }
}

// The largest event the buffer takes is known from the first cycle on, for
// the output to cut system exclusive into pieces that fit; a cycle that
// wrote marks the count a close waits past.
TEST(JackCycleCounts, LimitAndLastWrite) {
    CycleRun run({});
    run.step(cycle(1000));
    EXPECT_EQ(run.jack().outEventLimit.load(), 1000u);
    run.step(out(250, on(60)));
    run.step(cycle(2000));
    EXPECT_EQ(run.jack().outEventLimit.load(), 1000u);
    EXPECT_EQ(run.jack().deliveredInCycle.load(), 0u);
    run.step(cycle());
    EXPECT_EQ(run.jack().cycles.load(), 3u);
    EXPECT_EQ(run.jack().deliveredInCycle.load(), 3u);
    EXPECT_EQ(run.transcript, std::vector<std::string>{"250 90 3c 40"});
}

} // namespace
