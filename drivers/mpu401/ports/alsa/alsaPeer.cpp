// The named peer of an ALSA port: looked at again after the system's
// announcements, subscribed to again when a port of its name is there.
#include "alsaPeer.h"

namespace mpu401 {

namespace {

// Gives the numeric form, such as "14:0". The watch keeps its port in this form, and look() parses
// it back into an address.
std::string addressText(const snd_seq_addr_t& address) {
    return std::to_string(address.client) + ":" + std::to_string(address.port);
}

// Asks the sequencer for the one subscription from sender to dest, so the order of the two
// matters. A failed query counts as not subscribed.
bool subscribed(snd_seq_t* seq, const snd_seq_addr_t& sender, const snd_seq_addr_t& dest) {
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_port_subscribe_set_sender(subscription, &sender);
    snd_seq_port_subscribe_set_dest(subscription, &dest);
    return snd_seq_get_port_subscription(seq, subscription) == 0;
}

} // namespace

// When the port's information cannot be read, as after it has exited, the label is the bare
// address without a name.
std::string alsaPortLabel(snd_seq_t* seq, const snd_seq_addr_t& address) {
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    std::string label = addressText(address);
    if (snd_seq_get_any_port_info(seq, address.client, address.port, info) >= 0) {
        label += std::string(" '") + snd_seq_port_info_get_name(info) + "'";
    }
    return label;
}

std::optional<snd_seq_addr_t> alsaNamedPort(snd_seq_t* seq, const std::string& target,
                                            bool output) {
    // Both bits are required: a port that can be written to or read but not subscribed to does not
    // count.
    unsigned wanted = output ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                             : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    snd_seq_addr_t address{};
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    // The order matters: parsing fills the address that the port query uses, and the query fills
    // the info whose capabilities are tested last.
    if (snd_seq_parse_address(seq, &address, target.c_str()) < 0 ||
        snd_seq_get_any_port_info(seq, address.client, address.port, info) < 0 ||
        (snd_seq_port_info_get_capability(info) & wanted) != wanted) {
        return std::nullopt;
    }
    return address;
}

AlsaPeer::AlsaPeer(snd_seq_t* seq, int port, bool output, std::string target,
                   const snd_seq_addr_t& connected)
    : seq_(seq), port_(port), output_(output), target_(std::move(target)),
      watch_(output, "ALSA port", addressText(connected), alsaPortLabel(seq, connected)) {
    listening_ =
        snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) >= 0;
}

bool AlsaPeer::announcement(const snd_seq_event_t& event) {
    if (event.source.client != SND_SEQ_CLIENT_SYSTEM ||
        event.source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE) {
        return false;
    }
    // Only a flag is set, so a burst of announcements costs a single look.
    changed_ = true;
    return true;
}

void AlsaPeer::look(Time now, std::vector<PortNotice>& notices) {
    if (!changed_) {
        return;
    }
    changed_ = false;
    // The sender is our port for an output and the peer for an input.
    snd_seq_addr_t ours{static_cast<unsigned char>(snd_seq_client_id(seq_)),
                        static_cast<unsigned char>(port_)};
    // Still subscribed to the port it was subscribed to, or else to the one
    // its name stands for now.
    PeerWatch::Look found;
    snd_seq_addr_t peer{};
    if (snd_seq_parse_address(seq_, &peer, watch_.port().c_str()) >= 0) {
        found.linked = output_ ? subscribed(seq_, ours, peer) : subscribed(seq_, peer, ours);
    }
    if (!found.linked) {
        // The name is resolved afresh, since a client that came back may have another number: a
        // peer once at 128:0 may now be at 130:0.
        std::optional<snd_seq_addr_t> named = alsaNamedPort(seq_, target_, output_);
        if (named) {
            peer = *named;
        }
        // An empty port tells the watch that nothing suitable bears the name now.
        found.port = named ? addressText(peer) : "";
    } else {
        found.port = watch_.port();
    }
    found.label = found.port.empty() ? "" : alsaPortLabel(seq_, peer);
    watch_.update(
        found, now,
        [&](const std::string&) {
            // Connects to the address resolved above, not to the string passed in. The new
            // subscription is itself announced, so a later look finds it linked.
            int result = output_ ? snd_seq_connect_to(seq_, port_, peer.client, peer.port)
                                 : snd_seq_connect_from(seq_, port_, peer.client, peer.port);
            return result >= 0 ? PeerWatch::Connecting::done : PeerWatch::Connecting::refused;
        },
        notices);
}

} // namespace mpu401
