// What comes too late to be sent: after a stall that the program did not ask
// for, what fell due in it is not sent in a burst. A message due longer ago
// than the late limit is judged by the late rule (midi/lateRule.h); what the
// rule keeps of a channel's settings goes once the card has caught up, and
// what goes late keeps its due time, so that a port that places by time sends
// it before what the card hands next. Everything skipped is counted.
#include "cardState.h"

#include <algorithm>
#include <utility>

namespace mpu401 {

namespace {

/// Whether two messages set the same thing of a channel, the later one
/// making the earlier one's value void.
bool sameSetting(const Message& a, const Message& b) {
    if (a.bytes[0] != b.bytes[0]) {
        return false;
    }
    return (a.bytes[0] & 0xF0) != MIDI_CONTROL_CHANGE || a.bytes[1] == b.bytes[1];
}

void lateBy(State& s, Time due) {
    s.kept.late.longest = std::max(s.kept.late.longest, s.kept.present - due);
}

void sendLate(State& s, NoteOwner owner, const Message& message, Time due) {
    s.kept.sink->midiOut(message.view(), due);
    noteSent(s, message.view(), owner);
    if (owner == NoteOwner::play) {
        pedalPlayed(s, message.view());
    }
}

// Kept to be sent once the card has caught up, in place of an earlier one
// that set the same.
void chase(State& s, NoteOwner owner, const Message& message, Time due) {
    auto same =
        std::find_if(s.late.chased.begin(), s.late.chased.end(),
                     [&](const ChasedMessage& c) { return sameSetting(c.message, message); });
    if (same != s.late.chased.end()) {
        s.late.chased.erase(same);
        ++s.kept.late.skipped;
    }
    s.late.chased.push_back({owner, message, due});
}

/// Whether a message due at `due` is too late to be sent now.
bool tooLate(const State& s, Time due) {
    return s.kept.lateLimit > Time(0) && due < s.kept.present - s.kept.lateLimit;
}

} // namespace

void setLateLimit(State& s, Time limit) {
    s.kept.lateLimit = std::max(limit, Time(0));
}

LateSkips takeLate(State& s) {
    return std::exchange(s.kept.late, LateSkips{});
}

bool lateRuleTakes(State& s, NoteOwner owner, const Message& message, Time due) {
    bool late = tooLate(s, due);
    switch (midi::lateAction(message.view(), late, s.late.skippedNotes)) {
    case midi::LateAction::skip:
        ++s.kept.late.skipped;
        if (late) {
            lateBy(s, due);
        }
        return true;
    case midi::LateAction::latest:
        lateBy(s, due);
        chase(s, owner, message, due);
        return true;
    case midi::LateAction::send:
        break;
    }
    if (!late) {
        return false;
    }
    lateBy(s, due);
    sendLate(s, owner, message, due);
    return true;
}

void sendChased(State& s) {
    if (s.late.chased.empty()) {
        return;
    }
    std::vector<ChasedMessage> chased = std::move(s.late.chased);
    s.late.chased.clear();
    for (const ChasedMessage& c : chased) {
        sendLate(s, c.owner, c.message, c.due);
    }
}

} // namespace mpu401
