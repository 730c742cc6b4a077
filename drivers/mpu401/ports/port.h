// The card's MIDI ports: where MIDI OUT goes and where MIDI IN comes from.
//
// Every port sits behind one of these two small interfaces, so the card and the
// driver never know whether they play into JACK, the ALSA sequencer or a file.
// Times are the driver's (nanoseconds since the open); a port that speaks
// another clock converts with the PortContext.
#pragma once

#include "midiTime.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mpu401 {

/// What a port needs to know of the driver's clock.
struct PortContext {
    bool realClock = true;
    /// CLOCK_MONOTONIC at the open, in nanoseconds: driver time 0.
    std::chrono::nanoseconds monotonicOrigin{0};
};

/// A message or a chunk of bytes with its time (due for output, arrival for input).
struct TimedMidi {
    Time time{0};
    std::vector<std::uint8_t> bytes;
};

class OutputPort {
  public:
    virtual ~OutputPort() = default;
    /// Sends one message (or, in UART mode, one host write) that is due at `due`;
    /// `now` is the driver's time at the call. False when the port has failed.
    virtual bool send(std::span<const std::uint8_t> bytes, Time due, Time now) = 0;
    /// Delivers what is still queued and finishes (a file port writes its file).
    /// False when that failed; the port is not used afterwards.
    virtual bool close(Time now) = 0;
};

class InputPort {
  public:
    virtual ~InputPort() = default;
    /// Appends every message that has arrived since the last call, oldest first.
    /// False when the port has failed.
    virtual bool receive(std::vector<TimedMidi>& arrived) = 0;
    /// A descriptor that becomes readable when input arrives, for a read that
    /// waits; -1 when the port has none.
    virtual int wakeFd() const { return -1; }
    virtual void close() {}
};

/// Opening the ports named by the `out` and `in` settings. Each returns null after
/// putting a one-line reason (naming the file or port) into `error`; the JACK
/// ports add the ports that could be connected instead, a line each. A port
/// that opens may leave a line in `error` for the user (one that waits for a
/// connection).
std::unique_ptr<OutputPort> openLogPort(const std::string& path, const PortContext& context,
                                        std::string& error);
std::unique_ptr<OutputPort> openSmfPort(const std::string& path, const PortContext& context,
                                        std::string& error);
/// `port` empty: register only; otherwise also connect to that port.
std::unique_ptr<OutputPort> openJackOutput(const std::string& port, const PortContext& context,
                                           std::string& error);
std::unique_ptr<InputPort> openJackInput(const std::string& port, const PortContext& context,
                                         std::string& error);
std::unique_ptr<OutputPort> openAlsaOutput(const std::string& port, const PortContext& context,
                                           std::string& error);
std::unique_ptr<InputPort> openAlsaInput(const std::string& port, const PortContext& context,
                                         std::string& error);
/// For `auto`: whether a JACK server answers, and whether an ALSA sequencer exists
/// (both quietly, without the libraries' own messages).
bool jackServerRunning();
bool alsaSequencerPresent();

} // namespace mpu401
