// What the sequencer hands to MIDI OUT before its time: play's messages, the
// metronome's clicks and the MIDI clocks of real-time out go to the sink a
// lead ahead of their due time (setPlayLead), so that a port can place each
// exactly whenever the driver's thread runs. The card keeps them until they
// are due. A stop withdraws them from the port; a change of the ticks' timing
// (a tempo, relative tempo, timebase or clock source change, an incoming MIDI
// clock) withdraws them and hands them again at their new times, each once:
// none is lost and none doubled.
//
// What a port cannot take back is left as it is: a message due within a
// quarter lead of the present (a JACK port queues those for its next cycle),
// and everything ahead when the last re-timing's withdrawn messages may not yet
// have been dropped by the port (JACK keeps one withdrawal at a time). What is
// left keeps its place: nothing handed later is due before it.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

using namespace std::chrono_literals;

/// A change smaller than this leaves a message where it is.
constexpr Time kRetimeTolerance = 200us;

Time commitMargin(const State& s) {
    return s.playLead / 4 + 1ms;
}

void send(State& s, AheadMessage& m, Time due) {
    m.due = due;
    m.handed = s.now;
    s.sink->midiOut(m.message.view(), due);
}

} // namespace

Message messageOf(std::span<const std::uint8_t> bytes) {
    Message message;
    message.length = std::min(bytes.size(), message.bytes.size());
    std::copy_n(bytes.begin(), message.length, message.bytes.begin());
    return message;
}

void handOut(State& s, Source source, std::int64_t tick, const Message& message) {
    Time due = seqTickTime(s, tick).value_or(s.now);
    if (s.keptUntil > s.now) {
        due = std::max(due, s.keptUntil);
    }
    AheadMessage m{due, tick, source, message, s.now};
    send(s, m, due);
    if (due > s.now) {
        s.ahead.push_back(m);
    }
}

void dropPassedAhead(State& s) {
    if (!s.ahead.empty()) {
        std::erase_if(s.ahead, [&s](const AheadMessage& m) { return m.due <= s.now; });
    }
}

void withdrawAhead(State& s, bool keepPlay, bool keepOthers, bool resumePlay) {
    dropPassedAhead(s);
    if (s.ahead.empty()) {
        return;
    }
    s.sink->withdraw(s.now);
    std::vector<AheadMessage> kept;
    for (const AheadMessage& m : s.ahead) {
        bool keep = m.source == Source::play ? keepPlay : keepOthers;
        if (keep) {
            kept.push_back(m);
            continue;
        }
        // Whichever of its messages had left, the sweep that follows ends
        // every note and pedal it touched.
        std::span<const std::uint8_t> bytes = m.message.view();
        std::uint8_t kind = bytes[0] & 0xF0;
        std::uint8_t channel = bytes[0] & 0x0F;
        if (bytes.size() >= 2 && (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF)) {
            s.notes[channel][bytes[1] & 0x7F] =
                m.source == Source::play ? NoteOwner::play : NoteOwner::metronome;
        }
        if (m.source == Source::play) {
            if (bytes.size() >= 3 && kind == MIDI_CONTROL_CHANGE) {
                std::array<std::uint8_t, 3> down = {bytes[0], bytes[1], 0x7F};
                pedalPlayed(s, down);
            }
            if (resumePlay) {
                s.resume.push_back({m.tick - s.playOffset, m.message});
            }
        }
    }
    s.ahead.clear();
    s.staleDues.clear();
    for (AheadMessage& m : kept) {
        // Only what the port took as handed ahead was withdrawn.
        if (m.due - m.handed > commitMargin(s)) {
            send(s, m, m.due);
        }
        s.ahead.push_back(m);
    }
}

void retimeAhead(State& s) {
    dropPassedAhead(s);
    Time margin = commitMargin(s);
    std::erase_if(s.staleDues, [&](Time due) { return due <= s.now - margin; });
    if (s.ahead.empty()) {
        return;
    }
    bool changed = false;
    Time committed{0};
    for (const AheadMessage& m : s.ahead) {
        Time due = seqTickTime(s, m.tick).value_or(s.now);
        if (m.due <= s.now + margin) {
            committed = std::max(committed, m.due);
        } else if (due - m.due > kRetimeTolerance || m.due - due > kRetimeTolerance) {
            changed = true;
        }
    }
    bool safe = std::none_of(s.staleDues.begin(), s.staleDues.end(), [&](Time due) {
        return due > s.now - margin && due <= s.now + margin;
    });
    if (!changed || !safe) {
        for (const AheadMessage& m : s.ahead) {
            s.keptUntil = std::max(s.keptUntil, m.due);
        }
        return;
    }
    s.keptUntil = std::max(s.keptUntil, committed);
    s.sink->withdraw(s.now + margin);
    s.staleDues.clear();
    std::vector<AheadMessage> moved;
    std::vector<AheadMessage> left;
    for (AheadMessage& m : s.ahead) {
        if (m.due <= s.now + margin) {
            left.push_back(m);
        } else {
            s.staleDues.push_back(m.due);
            moved.push_back(m);
        }
    }
    // Handed again in the order of their new times, of equal times as before.
    std::stable_sort(moved.begin(), moved.end(),
                     [&](const AheadMessage& a, const AheadMessage& b) { return a.tick < b.tick; });
    s.ahead = std::move(left);
    for (AheadMessage& m : moved) {
        Time due = std::max(seqTickTime(s, m.tick).value_or(s.now), s.now);
        if (s.keptUntil > s.now) {
            due = std::max(due, s.keptUntil);
        }
        send(s, m, due);
        if (due > s.now) {
            s.ahead.push_back(m);
        }
    }
}

} // namespace mpu401
