// The lines that point a person to the ports: which ports of the right
// direction there are, when a named one cannot be had, and how to connect one
// of ours that waits for a connection or is connected to nothing. One wording
// and one limit for JACK and the ALSA sequencer, each with its own tools.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mpu401 {

/// How many ports a line that lists them names.
inline constexpr std::size_t listedPorts = 12;

/// A server as the lines speak of it.
struct PortServer {
    const char* name;    // "JACK"
    const char* setting; // its word in the `out` and `in` settings: "jack"
    const char* connect; // the tool that connects two ports
    const char* list;    // the tool that lists the ports
};
inline constexpr PortServer jackServer{"JACK", "jack", "jack_connect", "jack_lsp -t"};
inline constexpr PortServer alsaServer{"ALSA", "alsa", "aconnect", "aconnect -l"};

/// One of our ports, as the lines name it and as the server's tool takes it.
struct OurPort {
    const PortServer& server;
    std::string label;   // "mpu401:midi_out", "mpu401:midi_out (129:0)"
    std::string address; // "mpu401:midi_out", "129:0"
    bool output;
};

/// What follows the reason a named port cannot be had for our port of that
/// direction: the ports there are to connect it to (their labels, in the
/// server's order), at most listedPorts of them.
std::string portChoices(const PortServer& server, bool output,
                        const std::vector<std::string>& labels);
/// The line for a port registered for a patchbay to connect, while nothing is.
std::string waitingLine(const OurPort& port);
/// The line for a port that `auto` chose, still connected to nothing when it
/// is first used; how to connect it.
std::string unconnectedLine(const OurPort& port);

} // namespace mpu401
