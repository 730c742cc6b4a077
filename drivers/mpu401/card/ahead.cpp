// What the sequencer hands to MIDI OUT before its time: play's messages, the
// clicks and the MIDI clocks go to the sink a lead ahead of their due time,
// and the card keeps them until they are due. A stop withdraws them; a change
// of the ticks' timing withdraws them and hands them again at their new times,
// each once; one whose tick waits for a MIDI clock is taken back and kept
// until the tick has a time. A withdrawal is exact: what the port could not
// take back leaves as handed, and a message counts for the notes and pedals
// the card tracks only once it has left, so that a sweep ends exactly what
// sounded.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

using namespace std::chrono_literals;

/// A change smaller than this leaves a message where it is.
constexpr Time kRetimeTolerance = 200us;

/// How far a message handed ahead may be from its tick's time before it is
/// handed again. On MIDI clock, what is due more than a clock away is placed
/// again by the clocks to come, so its tolerance grows with how far ahead it
/// is: the master's jitter, carried far ahead, does not take everything back
/// at every clock.
Time retimeTolerance(const State& s, const AheadMessage& m) {
    if (s.seq.source != ClockSource::midi || !s.seq.clockInterval) {
        return kRetimeTolerance;
    }
    Time beyond = m.due - s.kept.now - *s.seq.clockInterval;
    return kRetimeTolerance + std::max(beyond, Time(0)) / 32;
}

/// What a message of the sequencer's does to the notes and pedals the card
/// tracks, once it has left.
void messageLeft(State& s, Source source, const Message& message) {
    if (source == Source::clock) {
        return;
    }
    noteSent(s, message.view(), source == Source::play ? NoteOwner::play : NoteOwner::metronome);
    if (source == Source::play) {
        pedalPlayed(s, message.view());
    }
}

void send(State& s, AheadMessage& m, Time due) {
    m.due = due;
    m.handed = s.kept.now;
    s.kept.sink->midiOut(m.message.view(), due);
}

/// Takes from the ahead list, in the order of their times, the messages with
/// the sink that `gone` picks, and lets each of them count as left.
template <typename Gone> void takeLeft(State& s, Gone gone) {
    auto first =
        std::stable_partition(s.ahead.messages.begin(), s.ahead.messages.end(),
                              [&](const AheadMessage& m) { return m.waiting || !gone(m); });
    std::stable_sort(first, s.ahead.messages.end(),
                     [](const AheadMessage& a, const AheadMessage& b) { return a.due < b.due; });
    for (auto m = first; m != s.ahead.messages.end(); ++m) {
        messageLeft(s, m->source, m->message);
    }
    s.ahead.messages.erase(first, s.ahead.messages.end());
}

/// Asks the port to take back what is due from now on; what it could not
/// take back counts as left. Whatever follows goes after it.
Time takeBack(State& s) {
    Time kept = std::max(s.kept.sink->withdraw(s.kept.now), s.kept.now);
    s.ahead.keptUntil = std::max(s.ahead.keptUntil, kept);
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

void setPlayLead(State& s, Time lead) {
    s.kept.playLead = std::max(lead, Time(0));
}

Time sweepDue(const State& s) {
    return std::max(s.kept.now, s.ahead.keptUntil);
}

void handOut(State& s, Source source, std::int64_t tick, const Message& message, Untimed untimed) {
    std::optional<Time> at = tickTime(s.seq.line, tick);
    if (!at && untimed == Untimed::waits) {
        AheadMessage waiting{s.kept.now, tick, source, message, s.kept.now, true};
        s.ahead.messages.push_back(waiting);
        return;
    }
    Time due = at.value_or(s.kept.now);
    NoteOwner owner = source == Source::play ? NoteOwner::play : NoteOwner::metronome;
    if (lateRuleTakes(s, owner, message, due)) {
        return;
    }
    sendChased(s);
    if (s.ahead.keptUntil > s.kept.now) {
        due = std::max(due, s.ahead.keptUntil);
    }
    AheadMessage m{due, tick, source, message, s.kept.now};
    send(s, m, due);
    if (due > s.kept.now) {
        s.ahead.messages.push_back(m);
    } else {
        messageLeft(s, source, message);
    }
}

void dropPassedAhead(State& s) {
    if (std::any_of(s.ahead.messages.begin(), s.ahead.messages.end(),
                    [&s](const AheadMessage& m) { return !m.waiting && m.due <= s.kept.now; })) {
        takeLeft(s, [&s](const AheadMessage& m) { return m.due <= s.kept.now; });
    }
}

void withdrawAhead(State& s, Withdrawal why) {
    bool keepPlay = why == Withdrawal::restart;
    bool keepOthers = why == Withdrawal::playStop || why == Withdrawal::playMap;
    bool resumePlay = why == Withdrawal::sequencerStop || why == Withdrawal::playStop;
    sendChased(s);
    dropPassedAhead(s);
    if (s.ahead.messages.empty()) {
        return;
    }
    takeBack(s);
    std::vector<AheadMessage> kept;
    for (const AheadMessage& m : s.ahead.messages) {
        bool keep = m.source == Source::play ? keepPlay : keepOthers;
        if (keep) {
            kept.push_back(m);
        } else if (m.source == Source::play && resumePlay) {
            keepToResume(s, m.tick, m.message);
        }
    }
    // What is kept was taken back with the rest: it goes again, at its time.
    s.ahead.messages.clear();
    for (AheadMessage& m : kept) {
        if (!m.waiting) {
            send(s, m, std::max(m.due, s.ahead.keptUntil));
        }
        s.ahead.messages.push_back(m);
    }
}

void retimeAhead(State& s) {
    dropPassedAhead(s);
    // A message moves when its time changed, when its tick lost its time (it
    // waits for a clock), or when its waiting tick has one again.
    auto moves = [&s](const AheadMessage& m) {
        std::optional<Time> due = tickTime(s.seq.line, m.tick);
        if (!due || m.waiting) {
            return due.has_value() == m.waiting;
        }
        Time tolerance = retimeTolerance(s, m);
        return *due - m.due > tolerance || m.due - *due > tolerance;
    };
    auto handedMoves = [&](const AheadMessage& m) { return !m.waiting && moves(m); };
    if (std::none_of(s.ahead.messages.begin(), s.ahead.messages.end(), moves)) {
        return;
    }
    // Taken back whole when anything with the sink moves; else only what
    // waited is handed, after what stays.
    bool takenBack = std::any_of(s.ahead.messages.begin(), s.ahead.messages.end(), handedMoves);
    if (takenBack) {
        takeBack(s);
    }
    // Handed again in the order of their new times, of equal times as before.
    std::vector<AheadMessage> moved = std::move(s.ahead.messages);
    s.ahead.messages.clear();
    std::stable_sort(moved.begin(), moved.end(),
                     [](const AheadMessage& a, const AheadMessage& b) { return a.tick < b.tick; });
    for (AheadMessage& m : moved) {
        std::optional<Time> at = tickTime(s.seq.line, m.tick);
        if ((!takenBack && !m.waiting) || !at) {
            m.waiting = m.waiting || !at;
            s.ahead.messages.push_back(m);
            continue;
        }
        m.waiting = false;
        Time due = std::max(*at, sweepDue(s));
        send(s, m, due);
        if (due > s.kept.now) {
            s.ahead.messages.push_back(m);
        } else {
            messageLeft(s, m.source, m.message);
        }
    }
}

} // namespace mpu401
