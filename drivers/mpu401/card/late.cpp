// What comes too late to be sent: after a stall that the program did not ask
// for (it was stopped, the machine held it up, its thread starved), what fell
// due in it is not sent in a burst. A message due longer ago than the late
// limit when the card comes to it is skipped: a note-on, and with it its
// note-off; a click; a MIDI clock. Of a channel's controllers, program, pitch
// bend and pressure only the last goes, once the card has caught up (the next
// message on its time, or nothing more asked of the host), so that the
// channel's state after the stall is right. A note-off of a note that sounds
// always goes, at once: no note is left sounding. What goes late keeps its
// due time, long past, so that a port that places by time sends it before
// what the card hands next. Everything skipped is counted for the driver's
// one line about it.
#include "cardState.h"

#include <algorithm>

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
    s.late.longest = std::max(s.late.longest, s.present - due);
}

void sendLate(State& s, NoteOwner owner, const Message& message, Time due) {
    s.sink->midiOut(message.view(), due);
    noteSent(s, message.view(), owner);
    if (owner == NoteOwner::play) {
        pedalPlayed(s, message.view());
    }
}

// Kept to be sent once the card has caught up, in place of an earlier one
// that set the same.
void chase(State& s, NoteOwner owner, const Message& message, Time due) {
    auto same = std::find_if(s.chased.begin(), s.chased.end(), [&](const ChasedMessage& c) {
        return sameSetting(c.message, message);
    });
    if (same != s.chased.end()) {
        s.chased.erase(same);
        ++s.late.skipped;
    }
    s.chased.push_back({owner, message, due});
}

} // namespace

bool tooLate(const State& s, Time due) {
    return s.lateLimit > Time(0) && due < s.present - s.lateLimit;
}

bool lateRuleTakes(State& s, NoteOwner owner, const Message& message, Time due) {
    bool late = tooLate(s, due);
    switch (midi::lateAction(message.view(), late, s.skippedNotes)) {
    case midi::LateAction::skip:
        ++s.late.skipped;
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
    if (s.chased.empty()) {
        return;
    }
    std::vector<ChasedMessage> chased = std::move(s.chased);
    s.chased.clear();
    for (const ChasedMessage& c : chased) {
        sendLate(s, c.owner, c.message, c.due);
    }
}

} // namespace mpu401
