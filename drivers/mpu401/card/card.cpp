// The software MPU-401 card: the device interface that the driver and the
// MIDI ports see (card.h), over the card's rooms (cardState.h), and the
// program's pause. Time passes only through advance and MIDI IN; every other
// call acts at the card's present and settles what it made due there.
#include "card.h"

#include "cardState.h"

#include <algorithm>
#include <utility>

namespace mpu401 {

struct Card::State : CardState {
    using CardState::CardState;
};

namespace {

/// Does what a call made due at the card's present.
void settle(CardState& s) {
    advanceTo(s, s.kept.now);
}

Kept madeOf(const CardSettings& settings, MidiSink& sink) {
    Kept kept;
    kept.settings = settings;
    kept.sink = &sink;
    return kept;
}

} // namespace

Card::Card(const CardSettings& settings, MidiSink& midiOut)
    : state_(std::make_unique<State>(madeOf(settings, midiOut))) {
    tellThru(*state_);
}

Card::~Card() = default;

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
    hostData(s, bytes);
    settle(s);
}

std::size_t Card::hostRead(std::span<std::uint8_t> out) {
    return takeFromHost(*state_, out);
}

std::size_t Card::hostPending() const {
    return state_->host.bytes.size();
}

void Card::midiIn(std::span<const std::uint8_t> bytes, Time arrival) {
    midiIn(bytes, arrival, arrival);
}

void Card::midiIn(std::span<const std::uint8_t> bytes, Time arrival, Time now, midi::ThruBy thru) {
    CardState& s = *state_;
    notePresent(s, now);
    // Everything due before the arrival happens first; the card goes no
    // further than the present.
    advanceTo(s, std::min(arrival, now));
    if (arrival > s.kept.now) {
        holdMidiIn(s, bytes, arrival, thru);
        return;
    }
    takeMidiIn(s, bytes, arrival, thru);
}

void Card::advance(Time now) {
    advanceTo(*state_, now);
}

std::optional<Time> Card::nextDue() const {
    return nextDueTime(*state_);
}

void Card::setPlayLead(Time lead) {
    mpu401::setPlayLead(*state_, lead);
}

void Card::setInputDelay(Time delay) {
    mpu401::setInputDelay(*state_, delay);
}

void Card::setLateLimit(Time limit) {
    mpu401::setLateLimit(*state_, limit);
}

LateSkips Card::takeLate() {
    return mpu401::takeLate(*state_);
}

void Card::pause() {
    CardState& s = *state_;
    if (s.pause.paused) {
        return;
    }
    bool running = s.seq.line.running;
    if (running) {
        sequencerStop(s);
    }
    if (s.play.on) {
        // Play's notes are let go even with no note-offs at a stop (0x30),
        // and the track's own note-offs for them are not sent again.
        stopSweep(s);
    }
    notesOff(s, NotesOf::everyone);
    pedalsUp(s, NotesOf::everyone);
    s.pause.paused = true;
    s.pause.stoppedAt.reset();
    if (running) {
        s.pause.stoppedAt = s.seq.transports;
    }
}

void Card::resume() {
    CardState& s = *state_;
    if (!s.pause.paused) {
        return;
    }
    bool continues = s.pause.stoppedAt == s.seq.transports && !s.seq.line.running;
    s.pause = Pause{};
    if (continues) {
        sequencerContinue(s);
    }
    settle(s);
}

std::optional<Time> Card::nextPlayDue() const {
    return nextPlayTime(*state_);
}

void Card::silence() {
    CardState& s = *state_;
    withdrawAhead(s, Withdrawal::everything);
    notesOff(s, NotesOf::everyone);
    pedalsUp(s, NotesOf::everyone);
}

void Card::sourceGone() {
    notesOff(*state_, NotesOf::thru);
    pedalsUp(*state_, NotesOf::thru);
}

HostLoss Card::takeLosses() {
    return mpu401::takeLosses(*state_);
}

std::vector<RefusedAnswer> Card::takeRefusedAnswers() {
    return std::exchange(state_->kept.refused, {});
}

bool Card::inUartMode() const {
    return state_->sw.uart;
}

double Card::ownTempo() const {
    const Sequencer& seq = state_->seq;
    return static_cast<double>(internalRate(seq.tempo, seq.timebase, seq.relativeTempo)) /
           static_cast<double>(std::int64_t{seq.timebase} * kRelativeUnit);
}

} // namespace mpu401
