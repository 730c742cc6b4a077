// The named peer's states: connected; disconnected while it stays (left to
// whoever did it); gone; being connected again (the server makes the
// connection some cycles after the call).
#include "peerWatch.h"

namespace mpu401 {

PeerWatch::PeerWatch(bool output, std::string kind, std::string port, std::string label)
    : output_(output), kind_(std::move(kind)), port_(std::move(port)), label_(std::move(label)) {}

void PeerWatch::update(const Look& look, Time now,
                       const std::function<Connecting(const std::string&)>& connect,
                       std::vector<PortNotice>& notices) {
    if (look.linked) {
        port_ = look.port.empty() ? port_ : look.port;
        label_ = look.label.empty() ? label_ : look.label;
        if (state_ != State::linked) {
            back(now, notices);
        }
        state_ = State::linked;
        return;
    }
    if (state_ == State::linked) {
        lost(now, notices);
        state_ = State::disconnected;
    }
    if (look.port.empty()) {
        state_ = State::gone;
        return;
    }
    // A port of the peer's name is there, and ours is not connected to it.
    if (state_ == State::disconnected || (state_ == State::connecting && look.port == port_)) {
        return;
    }
    port_ = look.port;
    label_ = look.label;
    switch (connect(look.port)) {
    case Connecting::done:
        back(now, notices);
        state_ = State::linked;
        break;
    case Connecting::pending:
        state_ = State::connecting;
        break;
    case Connecting::refused:
        state_ = State::gone; // tried again at the next change
        break;
    }
}

Time PeerWatch::absence(Time now) const {
    return absent_ + (lostAt_ && now > *lostAt_ ? now - *lostAt_ : Time(0));
}

void PeerWatch::lost(Time now, std::vector<PortNotice>& notices) {
    lostAt_ = now;
    std::string line = "MPU401: MIDI " + std::string(output_ ? "OUT" : "IN") +
                       " is no longer connected to " + kind_ + " " + label_ + ": " +
                       (output_ ? "what it plays goes nowhere" : "nothing comes in") +
                       " until that port is back or connected again";
    notices.push_back({PortNotice::Kind::peerLost, std::move(line)});
}

void PeerWatch::back(Time now, std::vector<PortNotice>& notices) {
    absent_ = absence(now);
    lostAt_.reset();
    std::string line = "MPU401: MIDI " + std::string(output_ ? "OUT" : "IN") + " is connected to " +
                       kind_ + " " + label_ + " again";
    notices.push_back({PortNotice::Kind::peerBack, std::move(line)});
}

} // namespace mpu401
