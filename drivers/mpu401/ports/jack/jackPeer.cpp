// The peer a JACK port of ours was named to, on the driver's thread: whenever
// the server's graph changed, whether our port is still connected to it and,
// when not, whether a port of its name is there to connect again.
#include "jackClient.h"

namespace mpu401::jackport {

JackPeer::JackPeer(JackClient& jack, PortSlot& slot, unsigned long flags, std::string target,
                   const std::string& connected)
    : jack_(jack), slot_(slot), flags_(flags), target_(std::move(target)),
      seen_(slot.changes.load(std::memory_order_acquire)),
      watch_(flags == JackPortIsOutput, "JACK port", connected, connected) {}

void JackPeer::look(Time now, std::vector<PortNotice>& notices) {
    std::uint64_t changes = slot_.changes.load(std::memory_order_acquire);
    jack_port_t* ours = slot_.port.load(std::memory_order_acquire);
    // Out of the graph (the program is stopped) our ports have no connections:
    // they are looked at once it has joined it again.
    if (changes == seen_ || ours == nullptr || jack_.failed.load() || jack_.outOfGraph) {
        return;
    }
    seen_ = changes;
    // Still connected to the port it was connected to, or else to the one
    // its name stands for now.
    PeerWatch::Look found;
    found.linked = jack_port_connected_to(ours, watch_.port().c_str()) != 0;
    found.port = found.linked ? watch_.port() : namedPort(jack_.client, target_, flags_);
    found.label = found.port;
    watch_.update(
        found, now,
        [&](const std::string& peer) {
            if (!connectPorts(jack_, ours, flags_, peer)) {
                return PeerWatch::Connecting::refused;
            }
            // jackd connects at once; PipeWire some cycles later,
            // which the graph's change then says.
            return jack_port_connected_to(ours, peer.c_str()) != 0 ? PeerWatch::Connecting::done
                                                                   : PeerWatch::Connecting::pending;
        },
        notices);
}

} // namespace mpu401::jackport
