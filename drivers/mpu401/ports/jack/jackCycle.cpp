// One process cycle's decisions (jackCycle.h). What they promise is said in
// mpu401(4), under PORTS and STALLS AND PAUSES; the reasons stand at the code.
#include "jackCycle.h"

#include <limits>
#include <optional>

namespace mpu401::jackport {
namespace {

// What an event takes of a cycle's budget: its bytes in 8-byte words and a
// header, as servers that carry MIDI in a buffer of their own lay it out.
std::size_t eventCost(std::size_t size) {
    return 16 + (size + 7) / 8 * 8;
}

std::atomic<std::uint8_t>& stateOf(JackClient& jack, const RingHeader& header) {
    return jack.aheadStates[header.seq % aheadSlots];
}

// Whether the late rule skips a record's message (midi/lateRule.h); a
// message the card would keep as the latest of its kind goes here at once.
bool skipsMessage(JackClient& jack, const RecordRing& ring, const RingHeader& header, bool late) {
    std::array<std::uint8_t, 3> bytes{};
    std::size_t size = std::min(ring.peek(header, bytes), bytes.size());
    return midi::lateAction({bytes.data(), size}, late, jack.skippedNotes) ==
           midi::LateAction::skip;
}

void countLate(JackClient& jack, std::int64_t lateUsecs) {
    jack.skipped.fetch_add(1, std::memory_order_release);
    std::int64_t longest = jack.longestLate.load(std::memory_order_relaxed);
    while (lateUsecs > longest &&
           !jack.longestLate.compare_exchange_weak(longest, lateUsecs, std::memory_order_relaxed)) {
    }
}

// A peer connected since the last cycle gets each channel's state as the
// messages written before this cycle left it, at the cycle's first frame,
// before anything else: what the peer did not hear yet comes after it. A
// replay that one buffer cannot carry goes on in the next cycles, and the
// rest waits for it; true once it is whole.
bool writeReplay(JackClient& jack, EventSink& sink, std::size_t budget, std::size_t& spent,
                 std::uint32_t& events) {
    StateReplay& replay = jack.replay;
    std::uint64_t made = jack.outConnections.load(std::memory_order_acquire);
    if (made != replay.connectionsSeen) {
        replay.connectionsSeen = made;
        replay.replaying = replay.played;
        replay.sent = 0;
        replay.active = true;
    }
    if (!replay.active) {
        return true;
    }
    std::size_t index = 0;
    bool full = false;
    replay.replaying.replay([&](std::span<const std::uint8_t> message) {
        if (full || index++ < replay.sent) {
            return;
        }
        std::size_t cost = eventCost(message.size());
        std::uint8_t* event =
            events > 0 && spent + cost > budget ? nullptr : sink.reserve(0, message.size());
        if (event == nullptr) {
            full = events > 0; // else no buffer takes it: it is passed over
            replay.sent += full ? 0 : 1;
            return;
        }
        std::copy(message.begin(), message.end(), event);
        replay.played.take(message);
        spent += cost;
        ++events;
        ++replay.sent;
    });
    replay.active = full;
    return !full;
}

void writeOutput(JackClient& jack, EventSink& sink, const Cycle& cycle) {
    jack_nframes_t earliest = 0; // events go in order, never before this offset
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
    std::uint32_t events = 0;
    // A server that copies the port's events into a buffer of its own drops
    // the whole cycle when they overflow it: a cycle takes no more than the
    // empty port buffer holds, counted as that copy counts, less a margin.
    std::size_t budget = sink.budget();
    budget = budget > 64 ? budget - 64 : budget;
    std::size_t spent = 0;
    if (!writeReplay(jack, sink, budget, spent, events)) {
        return;
    }
    const std::int64_t lateUsecs =
        std::chrono::duration_cast<std::chrono::microseconds>(lateLimit).count();
    bool aheadHeld = false; // its head is claimed by a withdrawal under way
    constexpr std::int64_t firstOfAll = std::numeric_limits<std::int64_t>::min();
    while (true) {
        // The card's: the earlier of the two rings' heads; a withdrawn one is
        // dropped. Thru's: the head of the thru ring.
        RingHeader present{};
        RingHeader ahead{};
        RingHeader thru{};
        bool hasPresent = jack.outRing.head(present);
        bool hasAhead = !aheadHeld && jack.aheadRing.head(ahead);
        bool hasThru = jack.thruRing.head(thru);
        if (hasAhead) {
            std::uint8_t state = stateOf(jack, ahead).load(std::memory_order_acquire);
            if (state == aheadWithdrawn) {
                jack.aheadRing.drop(ahead);
                ++dropped;
                continue;
            }
            if (state == aheadClaimed) {
                aheadHeld = true; // it waits, with what follows it, for the next cycle
                continue;
            }
        }
        if (!hasPresent && !hasAhead && !hasThru) {
            break;
        }
        // Of equal times the ahead ring's first: a stop's note-offs follow
        // what it could not take back.
        bool fromAhead =
            hasAhead &&
            (!hasPresent || ((present.flags & ringNextCycle) == 0 && ahead.time <= present.time));
        RingHeader card = fromAhead ? ahead : present;
        // Frames into this cycle: the card's one period after it is due,
        // thru at the frame it came in.
        std::int64_t cardFrame = firstOfAll;
        if ((hasPresent || hasAhead) && (card.flags & ringNextCycle) == 0) {
            cardFrame = cycle.framesTo(card.time) + cycle.frames;
        }
        bool fromThru =
            hasThru && ((!hasPresent && !hasAhead) || cycle.framesTo(thru.time) < cardFrame);
        RecordRing& ring = fromThru ? jack.thruRing : fromAhead ? jack.aheadRing : jack.outRing;
        RingHeader header = fromThru ? thru : card;
        std::int64_t inCycle = fromThru ? cycle.framesTo(thru.time) : cardFrame;
        if (inCycle >= static_cast<std::int64_t>(cycle.frames)) {
            break; // for a later cycle, and so is everything else
        }
        jack_nframes_t offset = earliest;
        if (inCycle > static_cast<std::int64_t>(earliest)) {
            offset = static_cast<jack_nframes_t>(inCycle);
        }
        // When the card's should have gone: its time and one period. Thru
        // leaves in the cycle it came in, never late.
        bool late = false;
        std::int64_t lateBy = 0;
        if (!fromThru && (header.flags & ringNextCycle) == 0) {
            lateBy = cycle.startUsecs - (header.time + cycle.periodUsecs);
            late = lateBy > lateUsecs;
        }
        if (!fromThru && fromAhead && !takeAhead(stateOf(jack, ahead))) {
            aheadHeld = true; // claimed just now: decided by the next cycle
            continue;
        }
        if (!fromThru && skipsMessage(jack, ring, header, late)) {
            ring.drop(header);
            countLate(jack, lateBy);
            continue;
        }
        std::size_t cost = eventCost(header.size);
        if (events > 0 && spent + cost > budget) {
            break; // the rest in the next cycles
        }
        std::uint8_t* event = sink.reserve(offset, header.size);
        if (event == nullptr) {
            if (events > 0) {
                break; // the buffer is full: the rest in the next cycles
            }
            // Not even an empty buffer takes it: it can never go. (Thru of
            // an input event that large is lost to MIDI OUT; the card still
            // takes the input.)
            ring.drop(header);
            if (!fromThru) {
                jack.undeliverable.fetch_add(1, std::memory_order_release);
            }
            continue;
        }
        ring.take(header, event);
        jack.replay.played.take({event, header.size});
        earliest = offset;
        spent += cost;
        ++events;
        if (!fromThru) {
            ++written;
        }
    }
    if (dropped > 0) {
        jack.withdrawn.fetch_add(dropped, std::memory_order_release);
    }
    if (written > 0) {
        jack.delivered.fetch_add(written, std::memory_order_release);
        jack.deliveredInCycle.store(jack.cycles.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_release);
    }
}

// Takes the cycle's input into the ring toward the driver; with a route,
// what it passes goes to the thru ring too, for this cycle's output.
void readInput(JackClient& jack, const EventSource& source, const Cycle& cycle,
               const std::optional<midi::ThruRoute>& route) {
    std::uint32_t count = source.count();
    bool any = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        InputEvent event;
        if (!source.event(i, event) || event.bytes.empty()) {
            continue;
        }
        std::span<const std::uint8_t> bytes = event.bytes;
        midi::ThruBy thru =
            midi::thruOfEvent(route.value_or(midi::ThruRoute{}), bytes, jack.inSysex);
        if (!jack.inRing.fits(bytes.size())) {
            continue; // the driver has not read for a long time: this one is lost, thru too
        }
        RingHeader header{cycle.usecsAt(event.frame), static_cast<std::uint32_t>(bytes.size()), 0,
                          0};
        if (!route) {
            thru = midi::ThruBy::card;
        } else if (thru == midi::ThruBy::portPassed) {
            if (jack.thruRing.fits(bytes.size())) {
                jack.thruRing.put(header, bytes);
            } else {
                thru = midi::ThruBy::card; // no room: the card passes it on, late but not lost
            }
        }
        header.flags = static_cast<std::uint32_t>(thru);
        jack.inRing.put(header, bytes);
        any = true;
    }
    if (any) {
        JackClient::signal(jack.wakeFd);
    }
}

// The transport's messages for this cycle into the ring toward the driver,
// each at its frame's time; after a start by the card's program, afresh.
void followInto(JackClient& jack, const Cycle& cycle, const TransportView& view) {
    std::uint64_t starts = jack.cardStarts.load(std::memory_order_acquire);
    if (starts != jack.followedStarts) {
        jack.followedStarts = starts;
        jack.follow = TransportFollow{};
    }
    if (std::uint64_t resumes = jack.resumes.load(std::memory_order_acquire);
        resumes != jack.followedResumes) {
        jack.followedResumes = resumes;
        jack.follow.afresh = true;
    }
    TransportMessages messages;
    followTransport(jack.follow, view, cycle.firstFrame, cycle.frames,
                    jack.ownTempo.load(std::memory_order_relaxed), messages);
    bool any = false;
    for (std::size_t i = 0; i < messages.count; ++i) {
        const TransportMessage& message = messages.items[i];
        if (!jack.transportRing.fits(message.size)) {
            break; // the driver has not read for a long time
        }
        RingHeader header{cycle.usecsAt(message.offset), message.size, 0, 0};
        jack.transportRing.put(header, {message.bytes.data(), message.size});
        any = true;
    }
    if (any) {
        JackClient::signal(jack.wakeFd);
    }
}

// Cycles that the server skipped (the program did not run) show as a cycle
// whose first frame is not where the last one ended.
void noteMissedCycles(JackClient& jack, const Cycle& cycle) {
    auto missed = static_cast<std::int32_t>(cycle.firstFrame - jack.nextFrame);
    if (jack.framesKnown && missed > 0 && static_cast<std::uint32_t>(missed) >= jack.missedFloor &&
        jack.in.active.load(std::memory_order_acquire)) {
        jack.missedFrames.fetch_add(static_cast<std::uint64_t>(missed), std::memory_order_release);
        JackClient::signal(jack.wakeFd);
    }
    jack.nextFrame = cycle.firstFrame + cycle.frames;
    jack.framesKnown = true;
}

} // namespace

void watchGraph(JackClient& jack, const Cycle& cycle, float load) {
    GraphWatch& watch = jack.graphWatch;
    bool ranFreely = !watch.framesKnown || cycle.firstFrame == watch.nextFrame;
    watch.nextFrame = cycle.firstFrame + cycle.frames;
    watch.framesKnown = true;
    std::uint64_t xruns = jack.xruns.load(std::memory_order_relaxed);
    bool troubled = xruns != watch.xrunsSeen || load >= 98.0f;
    watch.xrunsSeen = xruns;
    if (!ranFreely) {
        // Our own cycles went missing: who held whom up is not ours to say.
        watch = GraphWatch{xruns, watch.nextFrame, true};
        return;
    }
    watch.frames += cycle.frames;
    ++watch.cycles;
    watch.troubled += troubled ? 1 : 0;
    if (watch.frames < jack.stretchFrames) {
        return;
    }
    bool held = watch.troubled * 5 >= watch.cycles;
    watch.heldStretches = held ? watch.heldStretches + 1 : 0;
    if (watch.heldStretches >= 2 && !watch.told) {
        watch.told = true;
        jack.heldUp.fetch_add(1, std::memory_order_release);
        JackClient::signal(jack.outWakeFd);
    }
    watch.told = watch.told && held;
    watch.frames = 0;
    watch.cycles = 0;
    watch.troubled = 0;
}

void countOutputConnections(JackClient& jack, int connected) {
    if (connected > jack.replay.connected) {
        jack.outConnections.fetch_add(1, std::memory_order_release);
    }
    jack.replay.connected = connected;
}

void runCycle(JackClient& jack, const Cycle& cycle, const EventSource* input, EventSink* output,
              const TransportView* transport) {
    noteMissedCycles(jack, cycle);
    if (transport != nullptr) {
        followInto(jack, cycle, *transport);
    } else {
        jack.follow.known = false; // a following that begins again starts afresh
    }
    bool writing = output != nullptr && jack.out.active.load(std::memory_order_acquire);
    // The input first, so that thru leaves in this cycle.
    if (input != nullptr && jack.in.active.load(std::memory_order_acquire)) {
        std::uint32_t word = jack.thru.load(std::memory_order_acquire);
        std::optional<midi::ThruRoute> route;
        if (writing && (word & thruGivenBit) != 0) {
            route = thruRouteOf(word);
        }
        readInput(jack, *input, cycle, route);
    }
    if (output != nullptr) {
        if (jack.outEventLimit.load(std::memory_order_relaxed) == 0) {
            jack.outEventLimit.store(output->budget(), std::memory_order_release);
        }
        if (writing) {
            writeOutput(jack, *output, cycle);
        } else {
            // Left by a close that gave up: they count as gone.
            std::uint64_t skipped = jack.outRing.dropAll() + jack.aheadRing.dropAll();
            if (skipped > 0) {
                jack.withdrawn.fetch_add(skipped, std::memory_order_release);
            }
            jack.thruRing.dropAll();
        }
    }
    jack.cycles.fetch_add(1, std::memory_order_release);
    if (jack.waiters.load(std::memory_order_acquire) > 0) {
        JackClient::signal(jack.progressFd);
    }
}

} // namespace mpu401::jackport
