// The lines that point a person to the ports, for JACK and the ALSA
// sequencer alike: the ports there are, up to the limit, and how to connect
// one of ours.
#include "portHints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mpu401::alsaServer;
using mpu401::jackServer;

// Names count from 1, so the last name carries the count itself: ports(3) ends in synth:in_3, and
// ports(0) is an empty list.
std::vector<std::string> ports(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= count; ++i) {
        names.push_back("synth:in_" + std::to_string(i));
    }
    return names;
}

TEST(PortHints, Choices) {
    struct Case {
        const mpu401::PortServer& server;
        bool output;
        std::vector<std::string> labels;
        std::string line;
    };
    // The rows take the list through its joins: no label gives a sentence of its own, one stands
    // alone, two are joined by "and", three take a comma first and "and" before the last. The flag
    // picks "play into" or "record from".
    const std::vector<Case> cases = {
        {jackServer, true, {}, "; there is no port to play into at all"},
        {alsaServer, false, {}, "; there is no port to record from at all"},
        {jackServer, true, ports(1), "; the ports to play into are synth:in_1"},
        {jackServer, false, ports(3),
         "; the ports to record from are synth:in_1, synth:in_2 and synth:in_3"},
        {alsaServer,
         true,
         {"14:0 'Midi Through Port-0'", "20:0 'Virtual Raw MIDI 1-0'"},
         "; the ports to play into are 14:0 'Midi Through Port-0' and 20:0 'Virtual Raw MIDI 1-0'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mpu401::portChoices(c.server, c.output, c.labels), c.line) << c.line;
    }
    // Up to the limit every port; beyond it the first ones, how many more,
    // and the server's own tool that lists them all.
    std::string all = mpu401::portChoices(jackServer, true, ports(mpu401::listedPorts));
    // This ties the limit to twelve: with listedPorts names the last pair must be 11 and 12, so a
    // new limit needs new numbers here and below.
    EXPECT_NE(all.find(", synth:in_11 and synth:in_12"), std::string::npos) << all;
    for (const auto& [server, tool] :
         {std::pair{jackServer, "jack_lsp -t"}, std::pair{alsaServer, "aconnect -l"}}) {
        // Eight over the limit is twenty ports: twelve are named and the line counts the other 8.
        std::string more = mpu401::portChoices(server, true, ports(mpu401::listedPorts + 8));
        EXPECT_NE(
            more.find(", synth:in_12 and 8 more ('" + std::string(tool) + "' lists them all)"),
            std::string::npos)
            << more;
        // The thirteenth is the first port past the limit, so finding it would mean the list was
        // cut too late.
        EXPECT_EQ(more.find("synth:in_13"), std::string::npos) << more;
    }
}

TEST(PortHints, HowToConnect) {
    struct Case {
        mpu401::OurPort port;
        std::string waiting;
        std::string unconnected;
    };
    // The JACK row has one text for both names, while the ALSA row shows "mpu401:midi_in (129:0)"
    // to the reader but puts only 129:0 in the command. The sender comes first in either command,
    // so our port leads for output and comes last for input.
    const std::vector<Case> cases = {
        {{jackServer, "mpu401:midi_out", "mpu401:midi_out", true},
         "MPU401: JACK port mpu401:midi_out waits for a connection; make one with 'jack_connect "
         "mpu401:midi_out CLIENT:PORT' or a patchbay ('jack_lsp -t' lists the ports)",
         "MPU401: JACK port mpu401:midi_out is not connected, so what plays goes nowhere: connect "
         "it with 'jack_connect mpu401:midi_out CLIENT:PORT' or a patchbay ('jack_lsp -t' lists "
         "the ports), or name the port with MPU401=\"out=jack:CLIENT:PORT\""},
        {{alsaServer, "mpu401:midi_in (129:0)", "129:0", false},
         "MPU401: ALSA port mpu401:midi_in (129:0) waits for a connection; make one with "
         "'aconnect CLIENT:PORT 129:0' or a patchbay ('aconnect -l' lists the ports)",
         "MPU401: ALSA port mpu401:midi_in (129:0) is not connected, so nothing comes in: connect "
         "it with 'aconnect CLIENT:PORT 129:0' or a patchbay ('aconnect -l' lists the ports), or "
         "name the port with MPU401=\"in=alsa:CLIENT:PORT\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mpu401::waitingLine(c.port), c.waiting);
        EXPECT_EQ(mpu401::unconnectedLine(c.port), c.unconnected);
    }
}

} // namespace
