// The open device: its parts, its place in the machine's wait, and what brings
// its card to the present. One device a process, under the machine's mutex;
// the contract's calls (driver.cpp) act on it. The follower keeps the
// program's descriptor up on the real clock while the program does not read.
#pragma once

#include "card/card.h"
#include "machine/machine.h"
#include "pollDescriptor.h"
#include "portSet.h"
#include "reports.h"
#include "settings.h"
#include "trace.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mpu401 {

using machine::Time;

// The program's pause (Ctrl-Z): since when, and the last one's span, in
// which input that arrived is dropped.
struct ProgramPause {
    std::optional<Time> since;
    std::optional<std::pair<Time, Time>> last;

    bool covers(Time arrival) const {
        return (since && arrival >= *since) ||
               (last && arrival >= last->first && arrival <= last->second);
    }
};

// The device, and its part in the machine's wait: the card's next event, the
// script's MIDI IN, the ports' descriptors, and the bytes held for the host.
struct Device final : machine::Source {
    DriverSettings settings;
    Trace trace;
    FailurePlan failures;
    PortSet ports; // before the card, which plays into them
    std::unique_ptr<Card> card;
    Reports reports;
    std::optional<Time> failingSince; // the first of the failing reads in a row
    ProgramPause pause;
    std::uint16_t mode = 0;
    std::uint32_t parameter = 0;
    PollDescriptor descriptor;

    bool liveInput() const override { return ports.liveInput(); }
    std::optional<Time> nextDue(Time now, bool reading) const override;
    std::array<int, 3> wakeFds() const override { return ports.wakeFds(); }
    bool active(Time now, bool reading) const override;
    void catchUp(Time now) override;
};

/// The device open in this process, or none.
extern std::unique_ptr<Device> openDevice;

/// Hands the card the MIDI IN that has arrived up to `now`, from the ports and
/// the script, oldest first, then lets it do everything due up to `now`.
void bringCardTo(Device& device, Time now);

/// Says what the card and the port skipped as too late in a stall, once the
/// stall is over, or at the end; on the virtual clock nothing is ever late.
void tellLate(Device& device, Time now, bool atEnd);
/// Says what the card refused toward the host, once the program has read the
/// buffer empty, or at the end.
void tellHostLoss(Device& device, bool atEnd);
/// Says what the card refused of the program's track data.
void tellRefused(Device& device, bool atEnd);
/// The card's own tempo to the transport's clocks (sync=jack without a
/// timebase master), whenever a call may have changed it.
void tellTempo(Device& device);

/// Ends the ports; false when the output could not deliver everything.
bool closePorts(Device& device);
/// Whether every device closed in this process delivered what it was sent.
bool deliveredEverything();

/// The end of every call: its outcome on the program's descriptor, and the
/// other waits (a read on another thread, the follower) look again at what is
/// due.
void afterCall(Device& device);
/// Starts the follower unless it runs; false when it cannot be started.
bool followDescriptor();
/// Once the machine has stopped: joins the follower, after letting `lock` go.
void endFollower(std::unique_lock<std::mutex>& lock);

} // namespace mpu401
