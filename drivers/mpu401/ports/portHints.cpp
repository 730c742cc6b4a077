// The ports' hints, worded once for every server.
#include "portHints.h"

#include <algorithm>

namespace mpu401 {
namespace {

const char* direction(bool output) {
    // Worded to follow both "no port" and "the ports" in portChoices.
    return output ? "to play into" : "to record from";
}

// "jack_connect mpu401:midi_out CLIENT:PORT", the other way for an input.
std::string connectCommand(const OurPort& port) {
    return std::string(port.server.connect) + " " +
           (port.output ? port.address + " CLIENT:PORT" : "CLIENT:PORT " + port.address);
}

// "make one with 'jack_connect ...' or a patchbay ('jack_lsp -t' lists the ports)"
std::string howToConnect(const OurPort& port) {
    // Starts at the quoted command, without a verb: waitingLine puts "make one with" before it,
    // unconnectedLine "connect it with".
    return "'" + connectCommand(port) + "' or a patchbay ('" + port.server.list +
           "' lists the ports)";
}

} // namespace

// Gives a clause that opens with "; " and has no full stop, to be appended to a sentence the
// caller has begun.
std::string portChoices(const PortServer& server, bool output,
                        const std::vector<std::string>& labels) {
    if (labels.empty()) {
        return std::string("; there is no port ") + direction(output) + " at all";
    }
    std::string line = std::string("; the ports ") + direction(output) + " are ";
    std::size_t shown = std::min(labels.size(), listedPorts);
    for (std::size_t i = 0; i < shown; ++i) {
        // The last name gets " and " only when no label is left out: three labels, all shown, read
        // "A, B and C". Otherwise commas run on, as the count below brings the "and". A single
        // label takes no separator, since i == 0 is tested first.
        bool last = i + 1 == shown && shown == labels.size();
        line += (i == 0 ? "" : last ? " and " : ", ") + labels[i];
    }
    // The test also keeps the unsigned subtraction from being reached with nothing left over.
    if (labels.size() > shown) {
        line += " and " + std::to_string(labels.size() - shown) + " more ('" + server.list +
                "' lists them all)";
    }
    return line;
}

std::string waitingLine(const OurPort& port) {
    return "MPU401: " + std::string(port.server.name) + " port " + port.label +
           " waits for a connection; make one with " + howToConnect(port);
}

std::string unconnectedLine(const OurPort& port) {
    // For an output whose server's setting is "jack", the end reads MPU401="out=jack:CLIENT:PORT".
    return "MPU401: " + std::string(port.server.name) + " port " + port.label +
           " is not connected, so " +
           (port.output ? "what plays goes nowhere" : "nothing comes in") + ": connect it with " +
           howToConnect(port) + ", or name the port with MPU401=\"" + (port.output ? "out" : "in") +
           "=" + port.server.setting + ":CLIENT:PORT\"";
}

} // namespace mpu401
