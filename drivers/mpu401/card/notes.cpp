// The notes sounding at MIDI OUT and who turned them on, the pedals that play
// pressed and thru passed down, and the channel reference tables that choose
// the channels whose notes a stop ends. Every note-off sweep sends one
// note-off for each note marked sounding that it takes, and no note gets two.
#include "cardState.h"

namespace mpu401 {

// Keeps one owner for each channel and key, and pedal bits for each channel, so that a sweep can
// end just what is sounding. Messages sent update the owners through noteSent and play's pedals
// through pedalPlayed; notesOff and pedalsUp read that state, send the endings and clear it. A
// stop also leaves marks, which takeSwept uses up when play later reaches the same note-off or
// pedal release. The channel tables narrow the sweeps of play's and the host's notes, and leave
// those of thru and the metronome alone.
bool channelTracked(const State& s, std::uint8_t channel) {
    bool anyTable = false;
    for (std::size_t table = 0; table < s.notes.tableOn.size(); ++table) {
        if (s.notes.tableOn[table]) {
            anyTable = true;
            if (s.notes.tableChannel[table] == channel) {
                return true;
            }
        }
    }
    // With no table on, the card tracks every channel.
    return !anyTable;
}

namespace {

/// Whether a sweep takes the channel: the ones the card tracks, or every one.
bool sweepsChannel(const State& s, NotesOf which, std::uint8_t channel) {
    bool everyChannel =
        which == NotesOf::everyone || which == NotesOf::metronome || which == NotesOf::thru;
    return everyChannel || channelTracked(s, channel);
}

/// The pedal bits of a channel after a control change of three bytes.
void setPedal(std::uint8_t& down, std::span<const std::uint8_t> message) {
    for (std::size_t pedal = 0; pedal < MIDI_PEDALS.size(); ++pedal) {
        if (message[1] == MIDI_PEDALS[pedal]) {
            auto bit = static_cast<std::uint8_t>(1u << pedal);
            // Other pedals keep their bits: with down at 1, pressing pedal 1 gives 3 and releasing
            // it gives 1 again.
            down = message[2] >= MIDI_PEDAL_DOWN_FROM ? down | bit : down & ~bit;
        }
    }
}

bool sweepTakes(NotesOf which, NoteOwner owner) {
    switch (which) {
    case NotesOf::play:
        return owner == NoteOwner::play;
    case NotesOf::card:
        return owner == NoteOwner::play || owner == NoteOwner::host;
    case NotesOf::metronome:
        return owner == NoteOwner::metronome;
    case NotesOf::thru:
        return owner == NoteOwner::thru;
    case NotesOf::everyone:
        // A key without an owner is silent, so even the widest sweep passes over it.
        return owner != NoteOwner::none;
    }
    return false;
}

} // namespace

// The last note-on decides the owner of a key, and a note-off from anyone clears it. A note-on
// with velocity 0 counts as a note-off: 0x93 0x3C 0x40 sets the owner of key 60 on channel index
// 3, and 0x93 0x3C 0x00 clears it.
void noteSent(State& s, std::span<const std::uint8_t> message, NoteOwner owner) {
    if (message.size() < 3) {
        return;
    }
    std::uint8_t kind = message[0] & 0xF0;
    std::uint8_t channel = message[0] & 0x0F;
    std::uint8_t key = message[1] & 0x7F;
    if (kind == MIDI_NOTE_ON && message[2] > 0) {
        s.notes.owners[channel][key] = owner;
    } else if (kind == MIDI_NOTE_OFF || kind == MIDI_NOTE_ON) {
        s.notes.owners[channel][key] = NoteOwner::none;
    } else if (kind == MIDI_CONTROL_CHANGE && owner == NoteOwner::thru) {
        // Only thru's pedals are noted here; play's come in through pedalPlayed and are kept
        // apart, so that each can be swept without the other.
        setPedal(s.notes.thruPedalsDown[channel], message);
    }
}

bool takeSwept(State& s, std::span<const std::uint8_t> message) {
    if (message.size() < 3) {
        return false;
    }
    std::uint8_t kind = message[0] & 0xF0;
    std::uint8_t channel = message[0] & 0x0F;
    if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
        bool& swept = s.notes.sweptNotes[channel][message[1] & 0x7F];
        bool off = kind == MIDI_NOTE_OFF || message[2] == 0;
        bool was = swept && off;
        // Any note message uses up the mark. A new note-on must clear it too, or that note's own
        // note-off would be held back and the note would hang.
        swept = false;
        return was;
    }
    if (kind == MIDI_CONTROL_CHANGE) {
        for (std::size_t pedal = 0; pedal < MIDI_PEDALS.size(); ++pedal) {
            if (message[1] != MIDI_PEDALS[pedal]) {
                continue;
            }
            auto bit = static_cast<std::uint8_t>(1u << pedal);
            bool was =
                (s.notes.sweptPedals[channel] & bit) != 0 && message[2] < MIDI_PEDAL_DOWN_FROM;
            s.notes.sweptPedals[channel] &= static_cast<std::uint8_t>(~bit);
            return was;
        }
    }
    return false;
}

void pedalPlayed(State& s, std::span<const std::uint8_t> message) {
    if (message.size() < 3 || (message[0] & 0xF0) != MIDI_CONTROL_CHANGE) {
        return;
    }
    setPedal(s.notes.pedalsDown[message[0] & 0x0F], message);
}

void pedalsUp(State& s, NotesOf which) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        if (!sweepsChannel(s, which, channel)) {
            continue;
        }
        bool thru = which == NotesOf::thru || which == NotesOf::everyone;
        std::uint8_t down = which == NotesOf::thru ? 0 : s.notes.pedalsDown[channel];
        if (thru) {
            // Joining both masks gives a pedal held by play and thru a single release.
            down |= s.notes.thruPedalsDown[channel];
            s.notes.thruPedalsDown[channel] = 0;
        }
        if (which != NotesOf::thru) {
            s.notes.pedalsDown[channel] = 0;
        }
        for (std::size_t pedal = 0; pedal < MIDI_PEDALS.size(); ++pedal) {
            if ((down >> pedal & 1) == 0) {
                continue;
            }
            std::array<std::uint8_t, 3> up = {
                static_cast<std::uint8_t>(MIDI_CONTROL_CHANGE | channel), MIDI_PEDALS[pedal], 0};
            s.kept.sink->midiOut(up, sweepDue(s));
        }
    }
}

// The marks must be set before the two sweeps, which clear the owners and pedal bits they are made
// from. If play's key 60 is ended here, its own note-off after a continue finds the mark and is
// not sent again.
void stopSweep(State& s) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        if (!channelTracked(s, channel)) {
            continue;
        }
        for (std::uint8_t key = 0; key < 128; ++key) {
            if (s.notes.owners[channel][key] == NoteOwner::play) {
                s.notes.sweptNotes[channel][key] = true;
            }
        }
        s.notes.sweptPedals[channel] |= s.notes.pedalsDown[channel];
    }
    notesOff(s, NotesOf::play);
    pedalsUp(s, NotesOf::play);
}

void notesOff(State& s, NotesOf which) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        if (!sweepsChannel(s, which, channel)) {
            continue;
        }
        for (std::uint8_t key = 0; key < 128; ++key) {
            NoteOwner& owner = s.notes.owners[channel][key];
            if (!sweepTakes(which, owner)) {
                continue;
            }
            // The owner is a reference into the table, so this clears the entry and a second sweep
            // finds nothing to end.
            owner = NoteOwner::none;
            std::array<std::uint8_t, 3> off = {static_cast<std::uint8_t>(MIDI_NOTE_OFF | channel),
                                               key, MIDI_PLAIN_RELEASE};
            s.kept.sink->midiOut(off, sweepDue(s));
        }
    }
}

void setTableChannel(State& s, std::size_t table, std::uint8_t channel) {
    s.notes.tableChannel[table] = channel;
}

// The first table turned on narrows tracking from all channels to its own; turning the last one
// off widens it to all again.
void setTable(State& s, std::size_t table, bool on) {
    s.notes.tableOn[table] = on;
}

} // namespace mpu401
