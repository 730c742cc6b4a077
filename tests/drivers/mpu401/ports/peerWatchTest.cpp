// What becomes of a named peer, look by look, as a JACK or ALSA port would
// report it: the lines said, the connections tried, and how long it was away.
#include "peerWatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using machine::Time;
using mpu401::PeerWatch;
using mpu401::PortNotice;
using Connecting = PeerWatch::Connecting;

Time ms(std::int64_t count) {
    return std::chrono::milliseconds(count);
}

// One look at the server: what the port found, and how a connection tried on
// it goes.
struct Step {
    bool linked;
    std::string port; // empty: no port of the peer's name
    Connecting answer = Connecting::done;
};

struct Case {
    const char* name;
    std::vector<Step> steps;        // one a second, from 1 s
    std::string said;               // L for each line about a peer lost, B for one back
    std::vector<std::string> tried; // the ports connected to, in order
    Time absence;                   // after the last step
};

TEST(PeerWatch, LooksDecide) {
    const std::vector<Case> cases = {
        {"goes and comes back", {{false, ""}, {false, "a:in"}}, "LB", {"a:in"}, ms(1000)},
        // Its connection broken first, then the port gone: one line, and it is
        // connected again once it is back.
        {"disconnected, then gone",
         {{false, "a:in"}, {false, ""}, {false, "a:in"}},
         "LB",
         {"a:in"},
         ms(2000)},
        // Disconnected while it stays: left alone until someone connects it.
        {"disconnected by someone",
         {{false, "a:in"}, {false, "a:in"}, {true, "a:in"}},
         "LB",
         {},
         ms(2000)},
        // Back under another port of the same client name.
        {"another port of its name", {{false, ""}, {false, "a:in2"}}, "LB", {"a:in2"}, ms(1000)},
        // A server that connects some cycles later: tried once, said when made.
        {"connection made later",
         {{false, ""}, {false, "a:in", Connecting::pending}, {false, "a:in"}, {true, "a:in"}},
         "LB",
         {"a:in"},
         ms(3000)},
        // Refused: tried again at the next look.
        {"refused, then taken",
         {{false, ""}, {false, "a:in", Connecting::refused}, {false, "a:in"}},
         "LB",
         {"a:in", "a:in"},
         ms(2000)},
        {"never lost", {{true, "a:in"}, {true, "a:in"}}, "", {}, ms(0)},
        // Still gone at the end: the absence runs on to the time asked for.
        {"gone for good", {{false, ""}, {false, ""}}, "L", {}, ms(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerWatch watch(true, "JACK port", "a:in", "a:in");
        std::vector<PortNotice> notices;
        std::vector<std::string> tried;
        Time now{0};
        for (const Step& step : c.steps) {
            now += ms(1000);
            watch.update(
                {step.linked, step.port, step.port}, now,
                [&](const std::string& port) {
                    tried.push_back(port);
                    return step.answer;
                },
                notices);
        }
        std::string said;
        for (const PortNotice& notice : notices) {
            said += notice.kind == PortNotice::Kind::peerLost ? "L" : "B";
        }
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(watch.absence(now), c.absence);
    }
}

// The lines name the direction, the server's port and what it means.
TEST(PeerWatch, LinesNameThePort) {
    PeerWatch out(true, "JACK port", "synth:in", "synth:in");
    PeerWatch in(false, "ALSA port", "130:0", "130:0 'aseqdump'");
    std::vector<PortNotice> notices;
    auto never = [](const std::string&) { return Connecting::done; };
    out.update({false, "", ""}, ms(10), never, notices);
    out.update({false, "synth:in", "synth:in"}, ms(20), never, notices);
    in.update({false, "", ""}, ms(10), never, notices);
    in.update({false, "131:0", "131:0 'aseqdump'"}, ms(20), never, notices);
    std::vector<std::string> lines;
    for (const PortNotice& notice : notices) {
        lines.push_back(notice.line);
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "MPU401: MIDI OUT is no longer connected to JACK port synth:in: what it plays "
                  "goes nowhere until that port is back or connected again",
                  "MPU401: MIDI OUT is connected to JACK port synth:in again",
                  "MPU401: MIDI IN is no longer connected to ALSA port 130:0 'aseqdump': nothing "
                  "comes in until that port is back or connected again",
                  "MPU401: MIDI IN is connected to ALSA port 131:0 'aseqdump' again"}));
}

} // namespace
