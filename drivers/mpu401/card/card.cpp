// The software MPU-401 card: the device interface that the driver and the
// MIDI ports see, over the card's rooms (cardState.h names them).
//
//   advance(now) / nextDue()  the passing of time; the card keeps no clock.
//       Every call below but MIDI IN acts at the time of the last advance.
//   command(byte) / commandWithData(byte, data)
//       the command port: every defined command is acknowledged (in intelligent
//       mode) and does its work; a request 0xA0-0xAF also gives one reply byte.
//       In UART mode only the reset is recognised.
//   hostWrite(bytes)  the data port, host to card: track and conductor data
//       answering the card's requests while playing, the messages the host
//       sends at once (0xD0-0xDF); raw MIDI in UART mode.
//   hostRead(out)     the data port, card to host: requests, the all-end mark,
//       recorded data, clock to host, system data; raw MIDI IN in UART mode.
//   midiIn(bytes, arrival[, now, thru])  MIDI IN, with the time the bytes
//       arrived; input dated after the present waits until the card comes to
//       its time. A port may pass MIDI thru itself, by the route the card
//       gives its sink (MidiSink::thruRoute), and say so with the input.
//   MidiSink::midiOut        MIDI OUT, each message with the time it is due.
#include "card.h"

#include "cardState.h"

#include <algorithm>

namespace mpu401 {

struct Card::State : CardState {};

Card::Card(const CardSettings& settings, MidiSink& midiOut) : state_(std::make_unique<State>()) {
    state_->settings = settings;
    state_->sink = &midiOut;
    reset(*state_);
    tellThru(*state_);
}

Card::~Card() = default;

namespace {

/// Does what a call made due at the card's present.
void settle(CardState& s) {
    advanceTo(s, s.now);
}

} // namespace

CommandReply Card::command(std::uint8_t command) {
    CardState& s = *state_;
    CommandReply reply = doCommand(s, command);
    tellThru(s);
    settle(s);
    return reply;
}

CommandReply Card::commandWithData(std::uint8_t command, std::uint8_t data) {
    CardState& s = *state_;
    CommandReply reply = doCommandWithData(s, command, data);
    tellThru(s);
    settle(s);
    return reply;
}

void Card::hostWrite(std::span<const std::uint8_t> bytes) {
    CardState& s = *state_;
    if (bytes.empty()) {
        return;
    }
    if (s.uart) {
        s.sink->midiOut(bytes, s.now);
        midi::frameMidi(s.uartOutFramer, bytes, [&](std::span<const std::uint8_t> message) {
            if (midi::isChannelStatus(message[0]) && message.size() <= 3) {
                noteSent(s, message, NoteOwner::host);
            }
        });
        return;
    }
    hostData(s, bytes);
    settle(s);
}

std::size_t Card::hostRead(std::span<std::uint8_t> out) {
    CardState& s = *state_;
    std::size_t count = std::min(out.size(), s.toHost.size());
    std::copy_n(s.toHost.begin(), count, out.begin());
    s.toHost.erase(s.toHost.begin(), s.toHost.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::size_t Card::hostPending() const {
    return state_->toHost.size();
}

void Card::midiIn(std::span<const std::uint8_t> bytes, Time arrival) {
    midiIn(bytes, arrival, arrival);
}

void Card::midiIn(std::span<const std::uint8_t> bytes, Time arrival, Time now, midi::ThruBy thru) {
    CardState& s = *state_;
    s.present = std::max(s.present, now);
    // Everything due before the arrival happens first; the card goes no
    // further than the present.
    advanceTo(s, std::min(arrival, now));
    if (arrival > s.now) {
        holdMidiIn(s, bytes, arrival, thru);
        return;
    }
    takeMidiIn(s, bytes, arrival, thru);
}

void Card::advance(Time now) {
    advanceTo(*state_, now);
}

std::optional<Time> Card::nextDue() const {
    auto due = nextEvent(*state_);
    if (!due) {
        return std::nullopt;
    }
    return due->at;
}

void Card::setPlayLead(Time lead) {
    state_->playLead = std::max(lead, Time(0));
}

void Card::setLateLimit(Time limit) {
    state_->lateLimit = std::max(limit, Time(0));
}

LateSkips Card::takeLate() {
    LateSkips late = state_->late;
    state_->late = LateSkips{};
    return late;
}

void Card::pause() {
    CardState& s = *state_;
    if (s.paused) {
        return;
    }
    bool running = s.seq.running;
    if (running) {
        sequencerStop(s);
    }
    if (s.playOn) {
        // Play's notes are let go even with no note-offs at a stop (0x30),
        // and the track's own note-offs for them are not sent again.
        stopSweep(s);
    }
    notesOff(s, NotesOf::everyone);
    pedalsUp(s);
    s.paused = true;
    s.pausedSequencer = running;
}

void Card::resume() {
    CardState& s = *state_;
    if (!s.paused) {
        return;
    }
    bool continues = s.pausedSequencer && !s.seq.running;
    s.paused = false;
    s.pausedSequencer = false;
    if (continues) {
        sequencerContinue(s);
    }
    settle(s);
}

std::optional<Time> Card::nextPlayDue() const {
    const CardState& s = *state_;
    std::optional<Time> next;
    if (!s.playOn || !s.seq.running) {
        return next;
    }
    for (const Track& track : s.tracks) {
        if (track.pending) {
            std::optional<Time> at = takenAt(s, track);
            if (at && (!next || *at < *next)) {
                next = at;
            }
        }
    }
    return next;
}

void Card::silence() {
    CardState& s = *state_;
    withdrawAhead(s, false, false, false);
    notesOff(s, NotesOf::everyone);
    pedalsUp(s);
}

void Card::sourceGone() {
    CardState& s = *state_;
    notesOff(s, NotesOf::thru);
}

HostLoss Card::takeLosses() {
    HostLoss lost = state_->lost;
    state_->lost = HostLoss{};
    return lost;
}

bool Card::inUartMode() const {
    return state_->uart;
}

} // namespace mpu401
