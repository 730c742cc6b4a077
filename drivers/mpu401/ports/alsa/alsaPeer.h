// The peer an ALSA sequencer port of ours was named to ("client:port", a
// client's name or number, as the setting gave it), on the driver's thread.
//
// Our port listens to the system's announce port, which tells of every client
// and port that starts or exits and every subscription made or undone; the
// port hands each such event here, and at its next notices the peer is looked
// at again: still subscribed, or else a port of its name there to subscribe to
// again (a client that comes back under its name gets another number).
#pragma once

#include "peerWatch.h"

#include <alsa/asoundlib.h>

#include <optional>
#include <string>
#include <vector>

namespace mpu401 {

class AlsaPeer {
  public:
    /// Our `port` of `seq`, subscribed at the open to `connected`, which
    /// `target` named; false from `listening` when the system's announcements
    /// cannot be had.
    AlsaPeer(snd_seq_t* seq, int port, bool output, std::string target,
             const snd_seq_addr_t& connected);

    /// Whether the announcements reach our port.
    bool listening() const { return listening_; }
    /// Whether `event` is one of the system's announcements; it is noted.
    bool announcement(const snd_seq_event_t& event);
    /// What became of the peer, after announcements.
    void look(Time now, std::vector<PortNotice>& notices);
    Time absence(Time now) const { return watch_.absence(now); }

  private:
    snd_seq_t* seq_;
    int port_;
    bool output_;
    std::string target_;
    bool listening_ = false;
    bool changed_ = false;
    PeerWatch watch_;
};

/// "14:0 'Midi Through Port-0'": a port as the lines name it.
std::string alsaPortLabel(snd_seq_t* seq, const snd_seq_addr_t& address);
/// The port that `target` names now for our port of that direction (one that
/// takes our output, or one that gives input), if there is one.
std::optional<snd_seq_addr_t> alsaNamedPort(snd_seq_t* seq, const std::string& target, bool output);

} // namespace mpu401
