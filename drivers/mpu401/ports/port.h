// The card's MIDI ports: where MIDI OUT goes and where MIDI IN comes from.
//
// Every port sits behind one of these two small interfaces, so the card and the
// driver never know whether they play into JACK, the ALSA sequencer or a file.
// Times are the driver's (nanoseconds since the open); a port that speaks
// another clock converts with the PortContext.
//
// The contract every port keeps: an open says whether it gave a port, no port,
// or an error with one line for a person (naming the port or file and the
// reason); a close says whether everything sent has been delivered, and if not,
// why, in one line. A port named to a peer (`jack:PORT`, `alsa:PORT`) hands
// the driver a notice when it loses that peer and when it is connected to it
// again, and keeps how long it was without it. An output that a port is
// connected to while it runs sends that port each channel's state first, as
// what had left made it (midi/channelState.h). Ports never print: the driver
// reports their lines.
#pragma once

#include "machine/clock.h"
#include "machine/machineTime.h"
#include "midi/midiThru.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mpu401 {

using machine::Time;

/// What a port needs to know of the driver's clock, and the one way between
/// its times and CLOCK_MONOTONIC, which every port's own clock is paired with.
struct PortContext {
    bool realClock = true;
    /// CLOCK_MONOTONIC at the open, in nanoseconds: driver time 0.
    Time monotonicOrigin{0};

    Time monotonicOf(Time driverTime) const { return monotonicOrigin + driverTime; }
    Time driverTimeOf(Time monotonic) const { return monotonic - monotonicOrigin; }
    /// The driver's time now, on the real clock.
    Time now() const { return driverTimeOf(machine::monotonicNow()); }
};

/// A message or a chunk of bytes with its time (due for output, arrival for input).
struct TimedMidi {
    Time time{0};
    std::vector<std::uint8_t> bytes;
    /// Input: whether the port passed it on as MIDI thru itself (see
    /// OutputPort::setThru), kept it back, or left thru to the card.
    midi::ThruBy thru = midi::ThruBy::card;
    /// Input: the card's master's (sync=jack), which says where the master
    /// stands whenever it comes, after a pause of the program too.
    bool fromMaster = false;
};

/// How late a message may leave: one that falls due longer ago than this
/// before it can go (the program stopped or starved, the server held up) is
/// skipped rather than sent in a burst with the rest, but for a note-off of a
/// note that sounds, which always goes; a note-on skipped takes its note-off
/// with it.
inline constexpr Time lateLimit = std::chrono::milliseconds(100);

/// Messages skipped for being late beyond lateLimit, and the longest lateness seen.
struct LateOutput {
    std::uint64_t skipped = 0;
    Time longest{0};
};

/// A line for a person from a port, between its open and its close, and what
/// it means for the driver.
struct PortNotice {
    enum class Kind : std::uint8_t {
        peerLost,    // no longer connected to the peer it was named to
        peerBack,    // connected to a port of that name again
        inputMissed, // input that the server could not deliver (the program did not run)
        peerStalled, // a port connected to ours holds the server's cycles up
    };
    Kind kind;
    std::string line;
};

/// How a close ended: everything sent was delivered, or a one-line reason why not.
struct PortClosed {
    bool delivered = true;
    std::string error;

    static PortClosed done() { return {}; }
    static PortClosed failed(std::string line) { return {false, std::move(line)}; }
};

class OutputPort {
  public:
    virtual ~OutputPort() = default;
    /// Sends one message (or, in UART mode, one host write) that is due at `due`;
    /// `now` is the driver's time at the call. False when the port has failed.
    virtual bool send(std::span<const std::uint8_t> bytes, Time due, Time now) = 0;
    /// Delivers what is still queued and finishes (a file port writes its file);
    /// returns once it has, or failed with the reason. The port is not used
    /// afterwards; a second close has nothing left to deliver.
    virtual PortClosed close(Time now) = 0;
    /// How long before its due time play hands a message to this port: a port
    /// that places each message on its own time whenever it is handed one asks
    /// for a lead; the others take each message when it is due (0).
    virtual Time playLead() const { return Time(0); }
    /// Takes back what was sent to leave later: every message due after the
    /// time returned, which is `after` or later, is dropped, and every message
    /// due up to it leaves as sent. A port that can no longer take back
    /// something due after `after` (it has gone, or is on its way) gives the
    /// latest due time of such a message.
    virtual Time withdraw(Time after) { return after; }
    /// Waits until everything sent has left, as a close does, and goes on;
    /// false when that could not be seen (the server failed or stalled).
    virtual bool drain(Time /*now*/) { return true; }
    /// What the port skipped since the last call because it fell due more
    /// than lateLimit before it could leave (the process or the server was
    /// held up), and by how much the latest of them was late.
    virtual LateOutput takeLate() { return {}; }
    /// The card's MIDI thru route, at its start and whenever it changes. A
    /// port that can pass thru itself, from an input of its own as the input
    /// arrives, does so by this route from then on and marks that input
    /// (TimedMidi::thru); the others leave thru to the card.
    virtual void setThru(midi::ThruRoute /*route*/) {}
    /// A descriptor that becomes readable when the port fails (its server goes
    /// away) or has a notice, for a read that waits; -1 when the port has none.
    virtual int wakeFd() const { return -1; }
    /// Whether the port has failed; sends fail from then on.
    virtual bool failed() const { return false; }
    /// On the driver's thread, whenever wakeFd woke it: looks at what became of
    /// the peer the port was named to (connects it again when a port of that
    /// name is there) and appends what a person is to be told since the last call.
    virtual void takeNotices(Time /*now*/, std::vector<PortNotice>& /*notices*/) {}
    /// How long, in all, the port was without the peer it was named to, from
    /// the open to `now`; 0 for a port named to none.
    virtual Time peerAbsence(Time /*now*/) const { return Time(0); }
    /// The line that says the port is connected to nothing, and how to connect
    /// it; empty while something is connected (or the port needs nothing).
    virtual std::string unconnectedLine() const { return {}; }
    /// The program stops (Ctrl-Z), once what was sent has left: a port that
    /// others would wait for meanwhile (a client in a server's graph) steps
    /// out of their way; `resume`, at the continue, brings it back with the
    /// connections it had.
    virtual void pause() {}
    virtual void resume() {}
};

class InputPort {
  public:
    virtual ~InputPort() = default;
    /// Appends every message that has arrived since the last call, oldest first.
    /// False when the port has failed.
    virtual bool receive(std::vector<TimedMidi>& arrived) = 0;
    /// A descriptor that becomes readable when input arrives (or the port has
    /// a notice), for a read that waits; -1 when the port has none.
    virtual int wakeFd() const { return -1; }
    virtual void close() {}
    /// How long after its time a message can reach receive at the most: a
    /// port that takes its input a cycle at a time gives the cycle; one that
    /// has each message as it arrives, 0.
    virtual Time delay() const { return Time(0); }
    /// As for an output; called after receive.
    virtual void takeNotices(Time /*now*/, std::vector<PortNotice>& /*notices*/) {}
    virtual Time peerAbsence(Time /*now*/) const { return Time(0); }
    virtual std::string unconnectedLine() const { return {}; }
    virtual void pause() {}
    virtual void resume() {}
};

/// An input that is the card's master (the JACK transport, under sync=jack):
/// it says nothing until the program first starts the card, and follows
/// what the card's program does.
class MasterPort : public InputPort {
  public:
    /// The card's own tempo in beats a minute, whenever it may have changed:
    /// the master counts its clocks at it where it has no tempo of its own.
    virtual void cardTempo(double beatsPerMinute) = 0;
    /// The program started or continued the card's sequencer, play or
    /// recording, which begins at the song's start: the master says afresh
    /// where it stands, and goes on from there.
    virtual void cardStarted() = 0;
};

/// What an open gave: a port, no port at all, or an error with its one line.
enum class OpenOutcome { none, port, error };

template <typename Port> struct PortOpened {
    OpenOutcome outcome = OpenOutcome::none;
    std::unique_ptr<Port> port; // set for OpenOutcome::port only
    std::string error;          // set for OpenOutcome::error only
    /// A line for a person about a port that opened but will stay silent as it
    /// is (one nothing is connected to, with how to connect one); may be empty.
    std::string notice;
    /// A line for a person about how the port serves when that is worse than
    /// it could be (its timing coarser than the system's finest), said however
    /// the port was chosen; may be empty.
    std::string remark;

    static PortOpened none() { return {}; }
    static PortOpened opened(std::unique_ptr<Port> port) {
        return {OpenOutcome::port, std::move(port), {}, {}, {}};
    }
    static PortOpened failed(std::string line) {
        return {OpenOutcome::error, nullptr, std::move(line), {}, {}};
    }
};
using OutputOpened = PortOpened<OutputPort>;
using InputOpened = PortOpened<InputPort>;
using MasterOpened = PortOpened<MasterPort>;

/// Opening the ports named by the `out` and `in` settings.
OutputOpened openLogPort(const std::string& path, const PortContext& context);
OutputOpened openSmfPort(const std::string& path, const PortContext& context);
/// `port` empty: register only; otherwise also connect to that port.
OutputOpened openJackOutput(const std::string& port, const PortContext& context);
InputOpened openJackInput(const std::string& port, const PortContext& context);
/// The JACK transport as MIDI IN's master (sync=jack): its start, stop,
/// position and clocks as a MIDI master's messages, the clocks at
/// `cardTempo` (beats a minute) until cardTempo says otherwise where no
/// timebase master gives a tempo.
MasterOpened openJackTransport(const PortContext& context, double cardTempo);
OutputOpened openAlsaOutput(const std::string& port, const PortContext& context);
InputOpened openAlsaInput(const std::string& port, const PortContext& context);
/// For `auto`: whether a JACK server answers, and whether an ALSA sequencer exists
/// (both quietly, without the libraries' own messages).
bool jackServerRunning();
bool alsaSequencerPresent();
/// Where no JACK server answers: how to reach the PipeWire server that runs
/// here through its own libjack ("run the program under pw-jack ..."); empty
/// when there is none, or this process already runs on PipeWire's libjack.
std::string pipewireHint();

} // namespace mpu401
