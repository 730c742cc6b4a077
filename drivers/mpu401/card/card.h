// A software MPU-401: the card as a state machine.
//
// Interface: the host side takes commands (with an acknowledge, and a reply byte
// for requests), data-stream writes, and gives back the bytes waiting for the
// host; the MIDI side takes MIDI IN bytes with their arrival time and hands every
// MIDI OUT message to a MidiSink with the time it is due. The card reads no
// clock and does no I/O: time passes only through advance(now), and MIDI IN
// carries its arrival and the present. Every other call acts at the card's
// present, the time of the last advance, and does at once what it makes due
// then (a start of play asks for data at once). Time never goes back: an
// advance to an earlier time than the last one stays at the last one, but
// MIDI IN that comes late keeps its arrival time for recording and thru, and
// MIDI IN dated ahead of the present waits for its time instead of bringing
// the card forward.
#pragma once

#include "cardSettings.h"
#include "machine/machineTime.h"
#include "midi/midiThru.h"
#include "mpu401/protocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mpu401 {

using machine::Time;

/// Receives what leaves MIDI OUT: one complete message per call in intelligent
/// mode, the bytes of one host write in UART mode.
class MidiSink {
  public:
    virtual ~MidiSink() = default;
    virtual void midiOut(std::span<const std::uint8_t> bytes, Time due) = 0;
    /// Play handed messages ahead of their time (see Card::setPlayLead) and
    /// stops, or their time changes: every message handed that is due after
    /// the time returned (`after`, or later when the port could no longer
    /// take back something due after it) is dropped, and everything due up
    /// to it leaves as handed. The card counts a note as sounding only once
    /// its message has left, so that its sweeps end only what sounded.
    virtual Time withdraw(Time after) { return after; }
    /// What MIDI thru passes on, at the card's start and whenever that
    /// changes: for a sink whose port passes thru itself as its input arrives
    /// (input the card is then handed with midi::ThruBy::portPassed or portHeld).
    virtual void thruRoute(midi::ThruRoute /*route*/) {}
};

/// What the card skipped because it fell due more than the late limit before
/// the card could send it (see Card::setLateLimit).
struct LateSkips {
    std::uint64_t skipped = 0;
    Time longest{0}; // how late the latest of them was
};

/// How the card took a command.
enum class CommandOutcome {
    acknowledged,  // done (a request's reply byte is in CommandReply::reply)
    noAcknowledge, // ignored: the card is in UART mode
    illegal,       // a byte the card must never be sent
};

struct CommandReply {
    CommandOutcome outcome = CommandOutcome::acknowledged;
    std::optional<std::uint8_t> reply; // requests 0xA0-0xAF only
};

// Which command bytes the card defines, and which take a data byte, are named
// with the rest of the contract's bytes: isDefinedCommand, takesDataByte.

/// What the card refused toward the host because its buffer was full.
struct HostLoss {
    std::size_t messages = 0;  // recorded MIDI IN messages, each refused whole
    std::size_t uartBytes = 0; // MIDI IN bytes in UART mode
    std::size_t marks = 0;     // measure-end marks left out of a recording
    bool any() const { return messages > 0 || uartBytes > 0 || marks > 0; }
};

/// A track's answer that the card refused: a byte where its timing byte
/// belongs that is no timing value. The card skipped that answer and asked
/// the track again.
struct RefusedAnswer {
    int track = 0;         // 1-8, or 0: the conductor
    std::uint8_t byte = 0; // what stood where the timing byte belongs
    Time at{0};            // when the card took it
};

class Card {
  public:
    Card(const CardSettings& settings, MidiSink& midiOut);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    /// A command without data, or a request.
    CommandReply command(std::uint8_t command);
    /// A command with its data byte (0xE0 tempo, 0xEC active tracks, ...).
    CommandReply commandWithData(std::uint8_t command, std::uint8_t data);

    /// Bytes the host writes to the data stream.
    void hostWrite(std::span<const std::uint8_t> bytes);
    /// Moves up to out.size() bytes waiting for the host into out; returns the count.
    std::size_t hostRead(std::span<std::uint8_t> out);
    /// Number of bytes waiting for the host.
    std::size_t hostPending() const;

    /// Bytes that arrived at MIDI IN at `arrival`, which is the present: the
    /// card is brought to it first (any framing, running status allowed).
    void midiIn(std::span<const std::uint8_t> bytes, Time arrival);
    /// The same, handed over at `now`: the card is brought to the arrival, or
    /// to `now` when that comes first; input dated after the card's present
    /// waits, and takes its turn when the card is brought to its time. `thru` says whether the
    /// port passed the bytes on as MIDI thru already (by the route the sink
    /// was given) or left that to the card: the card tracks the notes that
    /// thru sounded either way, and sends thru only for midi::ThruBy::card.
    void midiIn(std::span<const std::uint8_t> bytes, Time arrival, Time now,
                midi::ThruBy thru = midi::ThruBy::card);

    /// Does everything that falls due up to `now`: played messages, requests, recording marks.
    void advance(Time now);
    /// When the card next has something to do on its own, if anything.
    std::optional<Time> nextDue() const;
    /// Hands each played message to the sink `lead` before its due time (with
    /// that due time), so that a port can place it exactly whenever the
    /// driver's thread runs. A stop, a clear of the play map, a reset and the
    /// process end withdraw what is not yet due and sweep its notes too. Play
    /// alone runs ahead: recording, UART mode and MIDI thru keep to the present.
    void setPlayLead(Time lead);
    /// MIDI IN reaches the card up to `delay` after its arrival time (a port
    /// that takes its input a cycle at a time): a MIDI clock that has not come
    /// counts as overdue only once that long has passed too.
    void setInputDelay(Time delay);
    /// A message due longer ago than `limit` when the card comes to send it
    /// (the program stopped or starved) is skipped, so that a stall never
    /// becomes a burst: a note-on and its note-off, a click, a MIDI clock;
    /// of the controllers, programs, pitch bends and pressures of a channel
    /// only the last goes, once the card has caught up. A note-off of a note
    /// that sounds always goes. MIDI thru takes the same rule for input that
    /// arrived that long ago. 0 (the default) skips nothing.
    void setLateLimit(Time limit);
    /// What was skipped since the last call, and starts counting anew.
    LateSkips takeLate();
    /// The program is paused (Ctrl-Z): the sequencer stops where it is,
    /// keeping what play holds, and every note the card turned on and every
    /// pedal it pressed is let go. Does nothing while paused.
    void pause();
    /// Goes on after a pause from where it stopped, as a continue does: what
    /// a stop withdrew is handed again, but for the note-offs and pedals that
    /// the pause already let go. Nothing of the pause is played late.
    void resume();

    /// When play next has an event of a track to hand on, if it has one. The
    /// recording's own marks (timing overflow, measure end) do not count: they
    /// come for as long as the card records, whatever happens.
    std::optional<Time> nextPlayDue() const;

    /// Note-offs for every note the card left sounding, and the pedals that play
    /// left pressed let up (the process ends without a reset).
    void silence();
    /// MIDI IN's source went away: the notes that thru passed on from it, which
    /// nothing will end now, get their note-offs.
    void sourceGone();

    /// What was refused toward the host since the last call, and starts counting anew.
    HostLoss takeLosses();
    /// The track answers refused since the last call, oldest first.
    std::vector<RefusedAnswer> takeRefusedAnswers();

    bool inUartMode() const;
    /// The card's own tempo in beats a minute, its relative tempo applied,
    /// whatever clock it follows: the tempo of a master that takes the card's.
    double ownTempo() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace mpu401
