// What became of the peer a port was named to (`jack:NAME`, `alsa:NAME`): the
// line for a person when our port loses it and when it is connected to it
// again, and how long it was without it.
//
// The port looks at its server whenever something there changed (a client or
// a port came or went, a connection was made or broken) and says what it
// found; this decides. A peer that went away (its port, or its client, gone)
// is connected again as soon as a port of its name is there. One that was
// disconnected while it stayed is left to whoever disconnected it, until it is
// connected again or goes away (and then comes back).
#pragma once

#include "port.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mpu401 {

class PeerWatch {
  public:
    /// What the port found.
    struct Look {
        bool linked = false; // our port is connected to the peer
        std::string port;    // the port that the peer's name stands for now; empty: none
        std::string label;   // that port as the lines name it
    };
    /// How an attempt to connect went.
    enum class Connecting { done, pending, refused };

    /// `kind` names the server's ports in the lines ("JACK port"); the peer is
    /// `port` (named `label`), connected at the open.
    PeerWatch(bool output, std::string kind, std::string port, std::string label);

    /// Decides on a look, connecting with `connect` when the peer is to be
    /// connected again; appends the line for a person when there is one.
    void update(const Look& look, Time now,
                const std::function<Connecting(const std::string& port)>& connect,
                std::vector<PortNotice>& notices);
    /// How long, in all, our port was without its peer up to `now`.
    Time absence(Time now) const;
    /// The port that the peer's name last stood for.
    const std::string& port() const { return port_; }

  private:
    enum class State { linked, disconnected, gone, connecting };
    void lost(Time now, std::vector<PortNotice>& notices);
    void back(Time now, std::vector<PortNotice>& notices);

    bool output_;
    std::string kind_;
    std::string port_;
    std::string label_;
    State state_ = State::linked;
    std::optional<Time> lostAt_;
    Time absent_{0}; // before lostAt_
};

} // namespace mpu401
