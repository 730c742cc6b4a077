// What the sequencer hands to MIDI OUT before its time: play's messages, the
// metronome's clicks and the MIDI clocks of real-time out go to the sink a
// lead ahead of their due time (setPlayLead), so that a port can place each
// exactly whenever the driver's thread runs. The card keeps them until they
// are due. A stop withdraws them from the port; a change of the ticks' timing
// (a tempo, relative tempo, timebase or clock source change, an incoming MIDI
// clock) withdraws them and hands them again at their new times, each once:
// none is lost and none doubled.
//
// A withdrawal is exact: the port says from which time it took back what was
// handed, and what is due up to then leaves as handed (it has gone, or is on
// its way). A message counts for the notes and pedals the card tracks only
// once it has left, at its due time or when a withdrawal finds it on its way,
// so that a sweep ends exactly what sounded: a note-on taken back never
// sounded, a note-off taken back leaves its note sounding. The sweep's own
// messages and whatever is handed after a withdrawal go no earlier than what
// it left to leave.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

using namespace std::chrono_literals;

/// A change smaller than this leaves a message where it is.
constexpr Time kRetimeTolerance = 200us;

void send(State& s, AheadMessage& m, Time due) {
    m.due = due;
    m.handed = s.now;
    s.sink->midiOut(m.message.view(), due);
}

/// Takes from the ahead list, in the order of their times, the messages that
/// `gone` picks, and lets each of them count as left.
template <typename Gone> void takeLeft(State& s, Gone gone) {
    auto first = std::stable_partition(s.ahead.begin(), s.ahead.end(),
                                       [&](const AheadMessage& m) { return !gone(m); });
    std::stable_sort(first, s.ahead.end(),
                     [](const AheadMessage& a, const AheadMessage& b) { return a.due < b.due; });
    for (auto m = first; m != s.ahead.end(); ++m) {
        messageLeft(s, m->source, m->message);
    }
    s.ahead.erase(first, s.ahead.end());
}

/// Asks the port to take back what is due from now on; what it could not
/// take back counts as left. Whatever follows goes after it.
Time takeBack(State& s) {
    Time kept = std::max(s.sink->withdraw(s.now), s.now);
    s.keptUntil = std::max(s.keptUntil, kept);
    takeLeft(s, [&](const AheadMessage& m) { return m.due <= kept; });
    return kept;
}

} // namespace

Message messageOf(std::span<const std::uint8_t> bytes) {
    Message message;
    message.length = std::min(bytes.size(), message.bytes.size());
    std::copy_n(bytes.begin(), message.length, message.bytes.begin());
    return message;
}

void messageLeft(State& s, Source source, const Message& message) {
    if (source == Source::clock) {
        return;
    }
    noteSent(s, message.view(), source == Source::play ? NoteOwner::play : NoteOwner::metronome);
    if (source == Source::play) {
        pedalPlayed(s, message.view());
    }
}

Time sweepDue(const State& s) {
    return std::max(s.now, s.keptUntil);
}

void handOut(State& s, Source source, std::int64_t tick, const Message& message) {
    Time due = seqTickTime(s, tick).value_or(s.now);
    NoteOwner owner = source == Source::play ? NoteOwner::play : NoteOwner::metronome;
    if (lateRuleTakes(s, owner, message, due)) {
        return;
    }
    sendChased(s);
    if (s.keptUntil > s.now) {
        due = std::max(due, s.keptUntil);
    }
    AheadMessage m{due, tick, source, message, s.now};
    send(s, m, due);
    if (due > s.now) {
        s.ahead.push_back(m);
    } else {
        messageLeft(s, source, message);
    }
}

void dropPassedAhead(State& s) {
    if (std::any_of(s.ahead.begin(), s.ahead.end(),
                    [&s](const AheadMessage& m) { return m.due <= s.now; })) {
        takeLeft(s, [&s](const AheadMessage& m) { return m.due <= s.now; });
    }
}

void withdrawAhead(State& s, bool keepPlay, bool keepOthers, bool resumePlay) {
    sendChased(s);
    dropPassedAhead(s);
    if (s.ahead.empty()) {
        return;
    }
    takeBack(s);
    std::vector<AheadMessage> kept;
    for (const AheadMessage& m : s.ahead) {
        bool keep = m.source == Source::play ? keepPlay : keepOthers;
        if (keep) {
            kept.push_back(m);
        } else if (m.source == Source::play && resumePlay) {
            s.resume.push_back({m.tick - s.playOffset, m.message});
        }
    }
    // What is kept was taken back with the rest: it goes again, at its time.
    s.ahead.clear();
    for (AheadMessage& m : kept) {
        send(s, m, std::max(m.due, s.keptUntil));
        s.ahead.push_back(m);
    }
}

void retimeAhead(State& s) {
    dropPassedAhead(s);
    bool changed = std::any_of(s.ahead.begin(), s.ahead.end(), [&s](const AheadMessage& m) {
        Time due = seqTickTime(s, m.tick).value_or(s.now);
        return due - m.due > kRetimeTolerance || m.due - due > kRetimeTolerance;
    });
    if (!changed) {
        return;
    }
    takeBack(s);
    // Handed again in the order of their new times, of equal times as before.
    std::vector<AheadMessage> moved = std::move(s.ahead);
    s.ahead.clear();
    std::stable_sort(moved.begin(), moved.end(),
                     [](const AheadMessage& a, const AheadMessage& b) { return a.tick < b.tick; });
    for (AheadMessage& m : moved) {
        Time due = std::max(seqTickTime(s, m.tick).value_or(s.now), sweepDue(s));
        send(s, m, due);
        if (due > s.now) {
            s.ahead.push_back(m);
        } else {
            messageLeft(s, m.source, m.message);
        }
    }
}

} // namespace mpu401
