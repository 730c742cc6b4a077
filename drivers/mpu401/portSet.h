// The device's MIDI ports: the output and the input that the `out` and `in`
// settings name, `auto` with its fallback, the JACK transport as MIDI IN's
// master under sync=jack, and their close with what the output delivered. The set is the card's
// MidiSink, so MIDI OUT goes on to the output port; it hands on the input with the time the card
// takes it at, says the ports' notices, a port that failed, a port that `auto` chose and nothing is
// connected to when it is first used, and how long MIDI IN's named peer was gone during a take. A
// port that failed is used no more.
#pragma once

#include "card/card.h"
#include "ports/port.h"
#include "settings.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mpu401 {

/// The time at which the card takes input that its port dated `dated`,
/// handed over at `now`, when the port's input before it was taken at
/// `previous`: its own, no further ahead of the present than any port's
/// period, and never before the input that came before it.
Time inputTakenAt(Time dated, Time now, Time previous);

class PortSet final : public MidiSink {
  public:
    /// Opens the ports, and the JACK transport as MIDI IN's master when
    /// `transportTempo` gives the card's tempo at reset (beats a minute);
    /// false with a message in `error`, and nothing left open.
    bool open(const PortSetting& out, const PortSetting& in, std::optional<double> transportTempo,
              const PortContext& context, std::string& error);
    /// Ends the ports and the take that runs: false, after saying why, when
    /// the output could not deliver everything it was sent (a file not
    /// written, messages not sent, a named peer that was gone for a while).
    bool close(Time now);

    /// A port has failed (its server went away): every call fails.
    bool failed() const { return failed_; }
    /// A port that still feeds MIDI IN, or the transport.
    bool liveInput() const { return (in_ != nullptr || transport_ != nullptr) && !failed_; }
    /// The live ports' descriptors: the input, the output, the transport;
    /// -1 for none.
    std::array<int, 3> wakeFds() const;
    /// The card's own tempo, for the transport's clocks where no timebase
    /// master gives one.
    void cardTempo(double beatsPerMinute);
    /// The program started or continued the card: the transport says afresh
    /// where it stands.
    void cardStarted();
    /// How far ahead of its time play hands the output a message.
    Time playLead() const;
    /// How late MIDI IN can reach the card after its time (InputPort::delay).
    Time inputDelay() const;
    /// What the output skipped as too late since the last call.
    LateOutput takeLate();
    /// Waits until what was sent to the output has left.
    void drain(Time now);
    /// The program stops (Ctrl-Z): once what was sent has left, the ports
    /// step out of others' way; `resume` brings them back, connected as before.
    void pause(Time now);
    void resume();

    /// The input that arrived since the last call, oldest first, each with
    /// the time at which the card takes it. Following the transport, MIDI
    /// IN's own clock, start, continue, stop and song position are left out.
    std::span<const TimedMidi> receive(Time now);
    /// Says what the ports have to tell since the last look; MIDI IN's peer
    /// lost makes the source gone once the card has taken what the port
    /// dated before then.
    void takeNotices(Time now);
    /// When MIDI IN's source is to be taken as gone, if it went.
    std::optional<Time> sourceGoneDue() const { return sourceGoneAt_; }
    /// True once, when the source that went is gone by `now`.
    bool takeSourceGone(Time now);

    /// MIDI IN is used (a recording started, UART mode): an input that
    /// `auto` chose says, once, if nothing is connected to it.
    void inputUsed();
    /// A take starts (record started or continued, standing by included).
    void takeStarts(Time now);
    /// The take ends: says how long MIDI IN's peer was gone during it.
    void takeEnds(Time now);

    void midiOut(std::span<const std::uint8_t> bytes, Time due) override;
    Time withdraw(Time after) override;
    void thruRoute(midi::ThruRoute route) override;

  private:
    bool outputLive() const { return out_ != nullptr && !failed_; }
    bool inputLive() const { return in_ != nullptr && !failed_; }
    void portGone(bool output);
    void outputUsed(); // says the unconnected hint that auto owes, once

    PortSetting outSetting_;
    PortSetting inSetting_;
    bool realClock_ = true;
    std::unique_ptr<OutputPort> out_;
    std::unique_ptr<InputPort> in_;
    std::unique_ptr<MasterPort> transport_;
    double toldTempo_ = 0;
    bool failed_ = false;
    std::vector<TimedMidi> arrived_;
    std::vector<PortNotice> notices_;
    Time latestArrival_{0}; // when the card takes the last input a port handed
    std::optional<Time> sourceGoneAt_;
    // `auto` chose the port: said once, when it is first used, if connected to nothing.
    bool outHintDue_ = false;
    bool inHintDue_ = false;
    std::optional<Time> takeAbsenceFrom_; // a take runs: MIDI IN's absence at its start
};

} // namespace mpu401
