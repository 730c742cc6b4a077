// The JACK ports against a private server: jackd on the dummy backend, or
// (the same tests, a second run) a headless PipeWire through its libjack.
// The port itself in this process: every message delivered in order when
// cycles overflow, a close that waits for the last one, a buffer cleared
// after the close, MIDI thru by a route at the frame a direct connection
// gives. The programs: the player's output frames at jack_midi_dump, a stop
// among dense chords leaving no note sounding, a performance played into the
// recorder at known frames, the recorder's thru beside a direct connection,
// a synthesizer started again given each channel's state before its next note,
// the analyser's echo under jack_midi_latency_test, a server that stops
// mid-run, and the lines an open prints when JACK cannot be had or a port
// waits for a connection.
// Skipped, with the reason, where the server cannot be had.
#include "background.h"
#include "jackFixture.h"
#include "jackTestClient.h"
#include "launch.h"
#include "port.h"
#include "runProgram.h"

#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace testing_support;
using jack_support::FrameEvent;
using jack_support::JackServer;
using jack_support::MidiClient;

constexpr std::uint32_t framesPerTick = 240; // 5 ms at 48 kHz
constexpr auto portWait = std::chrono::seconds(20);

std::string scriptWithEsc(const TempDir& dir, int milliseconds) {
    std::string path = dir.file("keys");
    writeFile(path, std::to_string(milliseconds) + " key esc\n");
    return path;
}

using jack_support::underPipewire;

// The period of the tests' server: a short one under jackd, PipeWire's
// default under PipeWire. The dense-output tests ask for 1,024 frames under
// either, the period at which the port's buffers overflowed.
class JackPorts : public jack_support::JackFixture {
  protected:
    void SetUp() override { startServer(underPipewire() ? 1024 : 128); }
};

class Jack1024 : public JackPorts {
  protected:
    void SetUp() override { startServer(1024); }
};

// A track of note-ons and note-offs whose timing bytes cycle through `gaps`.
struct Track {
    std::string text;
    std::vector<int> ticks; // before each message
};

Track spacedTrack(int messages, const std::vector<int>& gaps) {
    Track track;
    char hex[16];
    for (int i = 0; i < messages; ++i) {
        int gap = i == 0 ? 0 : gaps[static_cast<std::size_t>(i) % gaps.size()];
        // Each message is told from the others by its key: 0x20 + its index / 2.
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", gap, i % 2 == 0 ? 0x90 : 0x80,
                      0x20 + i / 2 % 0x60, i % 2 == 0 ? 0x40 : 0x00);
        track.text += hex;
        track.ticks.push_back(gap);
    }
    track.text += "00fc";
    return track;
}

// The absolute frame of each message of a spaced track that the monitor saw,
// by the message's index in the track (-1 for one that never came).
std::vector<long> dumpedFrames(const std::string& text, std::size_t messages) {
    std::vector<long> frames(messages, -1);
    for (const std::string& line : lines(text)) {
        long frame = 0;
        unsigned status = 0, key = 0;
        if (std::sscanf(line.c_str(), " %ld: %x %x", &frame, &status, &key) == 3 &&
            (status == 0x90 || status == 0x80) && key >= 0x20) {
            std::size_t index = (key - 0x20) * 2 + (status == 0x80 ? 1 : 0);
            if (index < messages && frames[index] < 0) {
                frames[index] = frame;
            }
        }
    }
    return frames;
}

TEST_F(JackPorts, PlayerKeepsTheSpacing) {
    std::string dump = testing_support::findTool("jack_midi_dump");
    if (dump.empty()) {
        GTEST_SKIP() << "jack_midi_dump is not installed";
    }
    Spawned monitor({dump, "-a"}, dir.file("dump")); // -a: absolute frames
    ASSERT_TRUE(observer->waitForPort("midi-monitor:input", portWait));
    // Gaps of 1 to 3 ticks: 240 to 720 frames, never a multiple of the period.
    Track track = spacedTrack(60, {1, 2, 3});
    writeFile(dir.file("track"), track.text);

    RunResult run = runProgram(programPath("torvane"), {"track"},
                               {{"MPU401", "out=jack:midi-monitor:input in=none"}}, "",
                               std::chrono::seconds(90), dir.path().string());
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    monitor.stop();

    std::vector<long> frames = dumpedFrames(readFile(dir.file("dump")), track.ticks.size());
    // A JACK server without real-time scheduling drops an event now and then
    // at an overrun (its own loopback does too), so a few may be missing.
    std::size_t arrived = 0;
    for (long frame : frames) {
        arrived += frame >= 0 ? 1 : 0;
    }
    EXPECT_GE(arrived, track.ticks.size() * 9 / 10);
    // The dummy backend's frames run a little off the system clock that the
    // card plays by (0.3 %, and 1 % on a loaded machine), so each spacing is
    // compared with the run's own frames per tick (the middle of all the
    // spacings' rates), with a few frames of slack.
    // Messages put on period boundaries would miss by 16 frames or more every
    // time. On a loaded machine without real-time scheduling (a sanitizer
    // build beside other tests) a message now and then reaches JACK after its
    // cycle began and goes a period late, so the test asks that nine in ten
    // land on their frame.
    std::vector<double> rates;
    for (std::size_t i = 1; i < track.ticks.size(); ++i) {
        if (frames[i] >= 0 && frames[i - 1] >= 0) {
            rates.push_back(static_cast<double>(frames[i] - frames[i - 1]) /
                            static_cast<double>(track.ticks[i]));
        }
    }
    ASSERT_FALSE(rates.empty());
    std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2),
                     rates.end());
    double framesPerRunTick = rates[rates.size() / 2];
    EXPECT_NEAR(framesPerRunTick, framesPerTick, framesPerTick * 0.02);
    std::size_t within = 0;
    for (std::size_t i = 1; i < track.ticks.size(); ++i) {
        if (frames[i] < 0 || frames[i - 1] < 0) {
            continue;
        }
        long spacing = frames[i] - frames[i - 1];
        double wanted = static_cast<double>(track.ticks[i]) * framesPerRunTick;
        if (std::fabs(static_cast<double>(spacing) - wanted) <= 4) {
            ++within;
        } else {
            std::printf("message %zu: %ld frames after the one before, wanted %.1f\n", i, spacing,
                        wanted);
        }
    }
    EXPECT_GE(within, (track.ticks.size() - 1) * 9 / 10);
}

// The player's first message reaches a named port at once after the open,
// which waits for the connection only until the server reports it made; with
// `in` left to `auto`, the client that answered the question carries both
// ports. Every message comes, the first one first.
TEST_F(JackPorts, FirstMessageArrives) {
    writeFile(dir.file("track"), "00903c40"
                                 "0a803c40"
                                 "00913e40"
                                 "0a813e40"
                                 "00fc");
    const std::vector<std::vector<std::uint8_t>> played = {
        {0x90, 0x3c, 0x40}, {0x80, 0x3c, 0x40}, {0x91, 0x3e, 0x40}, {0x81, 0x3e, 0x40}};
    for (const char* in : {"in=none", ""}) {
        SCOPED_TRACE(in);
        std::size_t before = observer->recorded().size();
        RunResult run = runProgram(programPath("torvane"), {"track"},
                                   {{"MPU401", "out=jack:" + observer->inName() + " " + in}}, "",
                                   std::chrono::seconds(90), dir.path().string());
        ASSERT_FALSE(run.timedOut);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<FrameEvent> arrived = observer->recorded();
        std::vector<std::vector<std::uint8_t>> got;
        for (std::size_t i = before; i < arrived.size(); ++i) {
            got.push_back(arrived[i].bytes);
        }
        EXPECT_EQ(got, played);
    }
}

// At 256 frames the player's first message came late; 1,024 is PipeWire's
// own period.
class FirstMessage : public JackPorts, public ::testing::WithParamInterface<unsigned> {
  protected:
    void SetUp() override { startServer(GetParam()); }
};

// The player's first message lies on its frame as the rest see it: each
// message's time at the monitor less its ideal time, counted from the first,
// is nothing for most of the others. PipeWire runs a client's first cycle
// some milliseconds after its activation, more than a period at 256 frames;
// a first message due at once waited for it, 0.4 to 4.5 ms late in about
// half of the runs, and every message after it that much early against it.
// Five runs, none of them so.
TEST_P(FirstMessage, OnItsFrame) {
    constexpr std::size_t messages = 12;
    Track track = spacedTrack(messages, {4}); // 20 ms apart
    writeFile(dir.file("track"), track.text);
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt + 1));
        std::size_t before = observer->recorded().size();
        RunResult run = runProgram(programPath("torvane"), {"track"},
                                   {{"MPU401", "out=jack:" + observer->inName() + " in=none"}}, "",
                                   std::chrono::seconds(90), dir.path().string());
        ASSERT_FALSE(run.timedOut);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        // Each message's time by its index in the track (its key tells it).
        std::vector<std::optional<jack_time_t>> times(messages);
        std::vector<FrameEvent> arrived = observer->recorded();
        for (std::size_t i = before; i < arrived.size(); ++i) {
            const std::vector<std::uint8_t>& bytes = arrived[i].bytes;
            if (bytes.size() != 3 || bytes[1] < 0x20) {
                continue;
            }
            std::size_t index = (bytes[1] - 0x20u) * 2 + ((bytes[0] & 0xF0) == 0x80 ? 1 : 0);
            if (index < messages && !times[index]) {
                times[index] = arrived[i].usecs;
            }
        }
        ASSERT_TRUE(times[0].has_value());
        std::vector<double> errors;
        for (std::size_t i = 1; i < messages; ++i) {
            if (times[i]) {
                errors.push_back(static_cast<double>(*times[i] - *times[0]) -
                                 static_cast<double>(i) * 20000);
            }
        }
        ASSERT_GE(errors.size(), messages / 2);
        std::nth_element(errors.begin(),
                         errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2),
                         errors.end());
        // Well under the 0.4 ms that the first cycle's wait cost: the server's
        // time of a frame wavers by tens of microseconds on a loaded machine,
        // so being within a frame is shown by bench/jack, not here.
        EXPECT_LE(std::fabs(errors[errors.size() / 2]), 200.0)
            << "the others lie that many microseconds from where the first says";
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, FirstMessage, ::testing::Values(256u, 1024u));

// The recorder's data as (tick, message) pairs, running status put back.
struct Recorded {
    long tick;
    std::vector<std::uint8_t> message;
};

std::vector<Recorded> parseRecording(const std::string& hexText) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hexText.substr(i, 2), nullptr, 16)));
    }
    std::vector<Recorded> out;
    long tick = 0;
    std::uint8_t status = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t timing = bytes[i++];
        if (timing == 0xf8) {
            tick += 240;
            continue;
        }
        tick += timing;
        if (i >= bytes.size()) {
            break;
        }
        std::uint8_t next = bytes[i];
        if (next == 0xf9 || next == 0xfc) {
            ++i;
            continue;
        }
        if (next >= 0x80) {
            status = next;
            ++i;
        }
        std::size_t length = (status & 0xf0) == 0xc0 || (status & 0xf0) == 0xd0 ? 1 : 2;
        std::vector<std::uint8_t> message = {status};
        for (std::size_t k = 0; k < length && i < bytes.size(); ++k) {
            message.push_back(bytes[i++]);
        }
        out.push_back({tick, message});
    }
    return out;
}

TEST_F(JackPorts, RecorderTakesEachFrame) {
    Background recorder("kestol", {"take"},
                        {{"MPU401", "in=jack out=none script=" + scriptWithEsc(dir, 5000)}},
                        dir.path().string());
    if (!observer->waitForPort("mpu401:midi_in", portWait)) {
        const RunResult& early = recorder.join();
        FAIL() << "kestol did not register its port: " << early.out << early.err;
    }
    ASSERT_TRUE(observer->connect(observer->outName(), "mpu401:midi_in"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Gaps of 7, 10 and 23 ticks, played as frames.
    const std::vector<int> gaps = {10, 7, 23};
    std::vector<FrameEvent> performance;
    std::vector<long> playedTicks;
    long tick = 0;
    for (int i = 0; i < 24; ++i) {
        tick += i == 0 ? 0 : gaps[static_cast<std::size_t>(i) % gaps.size()];
        std::uint8_t note = static_cast<std::uint8_t>(0x3c + i / 2);
        std::vector<std::uint8_t> bytes = i % 2 == 0 ? std::vector<std::uint8_t>{0x90, note, 0x40}
                                                     : std::vector<std::uint8_t>{0x80, note, 0x00};
        performance.push_back({static_cast<std::uint32_t>(tick) * framesPerTick, bytes});
        playedTicks.push_back(tick);
    }
    observer->play(observer->frameNow() + 4800, performance);

    const RunResult& run = recorder.join();
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<Recorded> recorded = parseRecording(readFile(dir.file("take")));
    // Every message is different, so each recorded one is found in the
    // performance; a server without real-time scheduling may drop an odd one
    // at an overrun, and only neighbours that both came are compared.
    ASSERT_LE(recorded.size(), performance.size());
    EXPECT_GE(recorded.size(), performance.size() * 9 / 10);
    std::size_t played = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        std::size_t from = played;
        while (played < performance.size() && performance[played].bytes != recorded[i].message) {
            ++played;
        }
        ASSERT_LT(played, performance.size()) << "event " << i << " was never played";
        if (i > 0 && played == from) { // it and the one before came one after the other
            long gap = recorded[i].tick - recorded[i - 1].tick;
            long wanted = playedTicks[played] - playedTicks[played - 1];
            EXPECT_LE(std::labs(gap - wanted), 1)
                << "event " << i << " came " << gap << " ticks after the one before, played "
                << wanted;
        }
        ++played;
    }
}

TEST_F(JackPorts, AnalyserEchoLatency) {
    std::string latencyTest = testing_support::findTool("jack_midi_latency_test");
    if (latencyTest.empty()) {
        GTEST_SKIP() << "jack_midi_latency_test is not installed";
    }
    Background analyser("varnisto", {"/e"},
                        {{"MPU401", "in=jack out=jack script=" + scriptWithEsc(dir, 10000)}});
    if (!observer->waitForPort("mpu401:midi_out", portWait)) {
        const RunResult& early = analyser.join();
        FAIL() << "varnisto did not register its port: " << early.out << early.err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    RunResult test =
        runProgram(latencyTest, {"-s", "50", "-t", "5", "mpu401:midi_in", "mpu401:midi_out"}, {},
                   "", std::chrono::seconds(60));
    ASSERT_FALSE(test.timedOut);
    int received = 0;
    std::size_t at = test.out.find("Messages received: ");
    ASSERT_NE(at, std::string::npos) << test.out << test.err;
    received = std::stoi(test.out.substr(at + 19));
    EXPECT_GT(received, 0) << test.out;

    const RunResult& run = analyser.join();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("90 7f 7f"), std::string::npos) << run.out;
}

// The server stops while the program runs: its calls fail with 0xFF07, and
// it neither hangs nor crashes.
void stopServerUnder(JackServer& server, std::optional<MidiClient>& observer, const TempDir& dir,
                     const std::string& program, const std::vector<std::string>& args,
                     const std::string& settings) {
    std::string trace = dir.file("trace");
    Background run(
        program, args,
        {{"MPU401", settings + " trace=" + trace + " script=" + scriptWithEsc(dir, 4000)}},
        dir.path().string());
    if (!observer->waitForPort("mpu401:midi_in", portWait)) {
        const RunResult& early = run.join();
        FAIL() << program << " did not register its port: " << early.out << early.err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    observer.reset();
    server.stop();
    const RunResult& result = run.join();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(readFile(trace).find("-> ff07"), std::string::npos);
}

TEST_F(JackPorts, ServerStopFailsAnalyser) {
    stopServerUnder(*server, observer, dir, "varnisto", {"/e"}, "in=jack out=jack");
}

TEST_F(JackPorts, ServerStopFailsPlayer) {
    writeFile(dir.file("track"), spacedTrack(400, {1}).text);
    stopServerUnder(*server, observer, dir, "torvane", {"track"}, "out=jack in=jack");
}

// --- The port itself, in this process ------------------------------------------

mpu401::PortContext realClock() {
    return {true, machine::monotonicNow()};
}

machine::Time driverNow(const mpu401::PortContext& context) {
    return context.now();
}

// Distinct note-ons, told apart by key and velocity (never 0, which some
// servers turn into a note-off).
std::vector<std::uint8_t> numbered(std::size_t i) {
    return {0x90, static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(1 + i / 128)};
}

// Message i of a stream that fills buffers fast: note-ons between system
// exclusive messages of 300 bytes, each told apart by its first four bytes.
std::vector<std::uint8_t> heavy(std::size_t i) {
    if (i % 2 == 0) {
        return numbered(i);
    }
    std::vector<std::uint8_t> sysex(300, static_cast<std::uint8_t>(i % 128));
    sysex[0] = 0xf0;
    sysex[1] = 0x7d;
    sysex[2] = static_cast<std::uint8_t>(i / 128 % 128);
    sysex[3] = static_cast<std::uint8_t>(i % 128);
    sysex.back() = 0xf7;
    return sysex;
}

// Far more than one cycle's buffer takes, all due at once, and more than the
// ring holds, then one message due a while later: every message arrives, in
// order, by the time the close has returned.
TEST_F(Jack1024, PortCarriesFullCycles) {
    constexpr std::size_t count = 4001; // about 600 kB
    mpu401::PortContext context = realClock();
    mpu401::OutputOpened opened = mpu401::openJackOutput(observer->inName(), context);
    ASSERT_EQ(opened.outcome, mpu401::OpenOutcome::port) << opened.error;
    EXPECT_EQ(opened.notice, "");
    std::unique_ptr<mpu401::OutputPort> out = std::move(opened.port);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        ASSERT_TRUE(out->send(heavy(i), driverNow(context), driverNow(context))) << i;
    }
    machine::Time later = driverNow(context) + std::chrono::milliseconds(500);
    ASSERT_TRUE(out->send(heavy(count - 1), later, driverNow(context)));
    mpu401::PortClosed closed = out->close(driverNow(context));
    EXPECT_TRUE(closed.delivered) << closed.error;
    std::vector<FrameEvent> arrived = observer->recorded();
    ASSERT_EQ(arrived.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> sent = heavy(i);
        ASSERT_EQ(arrived[i].length, sent.size()) << "message " << i;
        sent.resize(std::min<std::size_t>(sent.size(), 4));
        ASSERT_EQ(arrived[i].bytes, sent) << "message " << i;
        if (i > 0) {
            ASSERT_GE(static_cast<std::int32_t>(arrived[i].frame - arrived[i - 1].frame), 0)
                << "message " << i;
        }
    }
}

// After the output closes while the client stays (its input still open),
// what it wrote is not repeated in the cycles that follow.
TEST_F(JackPorts, PortClearsAfterClose) {
    mpu401::PortContext context = realClock();
    mpu401::InputOpened in = mpu401::openJackInput(observer->outName(), context);
    ASSERT_EQ(in.outcome, mpu401::OpenOutcome::port) << in.error;
    mpu401::OutputOpened opened = mpu401::openJackOutput(observer->inName(), context);
    ASSERT_EQ(opened.outcome, mpu401::OpenOutcome::port) << opened.error;
    std::unique_ptr<mpu401::OutputPort> out = std::move(opened.port);
    ASSERT_TRUE(out->send(numbered(7), driverNow(context), driverNow(context)));
    EXPECT_TRUE(out->close(driverNow(context)).delivered);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // many cycles
    in.port->close();
    std::vector<FrameEvent> arrived = observer->recorded();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].bytes, numbered(7));
}

// --- Dense output under the programs ---------------------------------------------

// 32-note chords every 10 ms (two ticks at the card's default tempo and
// timebase), each chord's notes ended as the next one starts; keys alternate
// between two sets, on channel 1.
std::string chordTrack(int chords) {
    std::string track;
    char hex[16];
    for (int c = 0; c < chords; ++c) {
        int keys = c % 2 == 0 ? 0x20 : 0x40;
        int before = c % 2 == 0 ? 0x40 : 0x20;
        bool first = true;
        if (c > 0) {
            for (int k = 0; k < 32; ++k, first = false) {
                std::snprintf(hex, sizeof hex, "%02x80%02x40", first ? 2 : 0, before + k);
                track += hex;
            }
        }
        for (int k = 0; k < 32; ++k, first = false) {
            std::snprintf(hex, sizeof hex, "%02x90%02x50", first && c > 0 ? 2 : 0, keys + k);
            track += hex;
        }
    }
    return track + "00fc";
}

// Watched by the in-process observer, whose ring holds every event of the
// run: jack_midi_dump skips events at this density ("ringbuffer was full").
TEST_F(Jack1024, StopAmongChordsEndsNotes) {
    writeFile(dir.file("track"), chordTrack(600)); // 6 s, stopped after 1.5 s
    RunResult run = runProgram(programPath("torvane"), {"track"},
                               {{"MPU401", "out=jack:" + observer->inName() +
                                               " in=none script=" + scriptWithEsc(dir, 1500)}},
                               "", std::chrono::seconds(90), dir.path().string());
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Whether each key of channel 1 sounds after everything the observer saw.
    std::map<unsigned, bool> sounding;
    std::size_t ons = 0;
    for (const FrameEvent& event : observer->recorded()) {
        if (event.bytes.size() != 3) {
            continue;
        }
        if (event.bytes[0] == 0x90 && event.bytes[2] > 0) {
            sounding[event.bytes[1]] = true;
            ++ons;
        } else if (event.bytes[0] == 0x80 || event.bytes[0] == 0x90) {
            sounding[event.bytes[1]] = false;
        }
    }
    EXPECT_GE(ons, 32u * 50) << "the chords did not play";
    EXPECT_EQ(ons % 32, 0u) << "a chord came in part";
    for (const auto& [key, on] : sounding) {
        EXPECT_FALSE(on) << "key " << key << " still sounds";
    }
}

// --- Named peers that go and come back ----------------------------------------------

// Waits for a condition that another process or the server brings about; the
// bound is a hang guard.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the port of that name exists and is connected to anything, as
// `client` sees it.
bool portConnected(const MidiClient& client, const std::string& name) {
    jack_port_t* port = jack_port_by_name(client.client(), name.c_str());
    return port != nullptr && jack_port_connected(port) > 0;
}

// One of our programs started as a child with its standard error in a file, so
// that the test can stop and continue it; its exit status at the end.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const TempDir& dir)
        : errFile_(dir.file(program + ".err")) {
        Launch what;
        what.argv = {programPath(program)};
        what.argv.insert(what.argv.end(), args.begin(), args.end());
        what.env = env;
        what.workDir = dir.path().string();
        what.in = ChildStream::null();
        what.out = ChildStream::null();
        what.err = ChildStream::file(errFile_);
        pid_ = launch(what);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    /// The exit status, -1 when it did not end by itself within the hang guard.
    int wait() {
        int status = 0;
        bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                               std::chrono::seconds(90));
        if (!ended) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() const { return readFile(errFile_); }

  private:
    std::string errFile_;
    pid_t pid_ = -1;
};

// The synthesizer TORVANE plays into is killed and started again under the same
// name: one line when it goes, one when it is back, the rest of the piece
// reaches it, and the run ends with 1 and how long it was gone.
TEST_F(JackPorts, PeerGoesAndReturns) {
    std::string dump = testing_support::findTool("jack_midi_dump");
    if (dump.empty()) {
        GTEST_SKIP() << "jack_midi_dump is not installed";
    }
    const std::string synth = "midi-monitor:input";
    auto startSynth = [&](const std::string& file) {
        Launch what;
        what.argv = {dump, "-a"};
        what.out = ChildStream::file(dir.file(file));
        what.err = ChildStream::null();
        return launch(what);
    };
    pid_t first = startSynth("first");
    ASSERT_TRUE(observer->waitForPort(synth, portWait));
    Track track = spacedTrack(160, {8}); // a message every 40 ms: 6.4 s
    writeFile(dir.file("track"), track.text);
    Background player("torvane", {"track"}, {{"MPU401", "out=jack:" + synth + " in=none"}},
                      dir.path().string());
    ASSERT_TRUE(waitUntil([&] { return portConnected(*observer, synth); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    ASSERT_TRUE(
        waitUntil([&] { return jack_port_by_name(observer->client(), synth.c_str()) == nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    pid_t second = startSynth("second");
    const RunResult& run = player.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopChild(second);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<std::string> said = lines(run.err);
    ASSERT_EQ(said.size(), 3u) << run.err;
    EXPECT_EQ(said[0], "MPU401: MIDI OUT is no longer connected to JACK port " + synth +
                           ": what it plays goes nowhere until that port is back or connected "
                           "again");
    EXPECT_EQ(said[1], "MPU401: MIDI OUT is connected to JACK port " + synth + " again");
    std::regex gone("MPU401: MIDI OUT was not connected to jack:" + synth +
                    " for ([0-9.]+) s of the run: what it played then went nowhere");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(said[2], match, gone)) << said[2];
    EXPECT_GT(std::stod(match[1]), 0.5);
    // From the first message the second synthesizer heard, the rest of the
    // piece (a server without real-time scheduling may drop an odd one).
    std::vector<long> heard = dumpedFrames(readFile(dir.file("second")), track.ticks.size());
    auto from = std::find_if(heard.begin(), heard.end(), [](long frame) { return frame >= 0; });
    ASSERT_NE(from, heard.end()) << "the synthesizer that came back heard nothing";
    EXPECT_LT(from - heard.begin(), static_cast<long>(heard.size() * 3 / 4));
    long rest = heard.end() - from;
    long arrived = std::count_if(from, heard.end(), [](long frame) { return frame >= 0; });
    EXPECT_GE(arrived, rest * 9 / 10);
    EXPECT_GE(heard.back(), 0) << "the last message did not arrive";
}

// Every message jack_midi_dump wrote, in order: "FRAME: b0 07 64 ..." with
// words of its own after the bytes.
std::vector<std::vector<std::uint8_t>> dumpedMessages(const std::string& text) {
    std::vector<std::vector<std::uint8_t>> messages;
    for (const std::string& line : lines(text)) {
        if (line.find(':') == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::vector<std::uint8_t> bytes;
        std::string word;
        while (fields >> word && word.size() == 2 && std::isxdigit(word[0]) &&
               std::isxdigit(word[1])) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        }
        if (!bytes.empty()) {
            messages.push_back(std::move(bytes));
        }
    }
    return messages;
}

// The synthesizer is killed mid-piece and started again, or connected by
// hand mid-piece: before its first note it gets each channel's bank,
// program, controllers and pitch bend as the card last played them, and no
// note-on of a note that was sounding.
TEST_F(JackPorts, PeerBackGetsTheState) {
    std::string dump = testing_support::findTool("jack_midi_dump");
    if (dump.empty()) {
        GTEST_SKIP() << "jack_midi_dump is not installed";
    }
    const std::string synth = "midi-monitor:input";
    auto startSynth = [&](const std::string& file) {
        Launch what;
        what.argv = {dump, "-a"};
        what.out = ChildStream::file(dir.file(file));
        what.err = ChildStream::null();
        return launch(what);
    };
    // Two channels set up, then notes on both every 40 ms, each 30 ms long,
    // and the first channel's program and volume changed along the way.
    std::string text = "00b00001"
                       "00c005"
                       "00b00750"
                       "00c110"
                       "00e10050";
    for (int i = 0; i < 120; ++i) {
        char hex[40];
        std::snprintf(hex, sizeof hex,
                      "02%02x%02x40"
                      "06%02x%02x00",
                      0x90 + i % 2, 0x30 + i % 24, 0x80 + i % 2, 0x30 + i % 24);
        text += hex;
        if (i == 20) {
            text += "00c006"
                    "00b00764";
        }
    }
    writeFile(dir.file("track"), text + "00fc");
    // What the synthesizer heard from the moment it was connected again, or
    // first connected by hand to the port that `jack` alone made.
    auto heardOnceConnected = [&](bool byHand) {
        pid_t synthPid = startSynth(byHand ? "alone" : "first");
        EXPECT_TRUE(observer->waitForPort(synth, portWait));
        Background player("torvane", {"track"},
                          {{"MPU401", (byHand ? "out=jack" : "out=jack:" + synth) + " in=none"}},
                          dir.path().string());
        EXPECT_TRUE(waitUntil([&] {
            return byHand ? jack_port_by_name(observer->client(), "mpu401:midi_out") != nullptr
                          : portConnected(*observer, synth);
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (byHand) {
            EXPECT_TRUE(observer->connect("mpu401:midi_out", synth));
        } else {
            kill(synthPid, SIGKILL);
            waitpid(synthPid, nullptr, 0);
            EXPECT_TRUE(waitUntil(
                [&] { return jack_port_by_name(observer->client(), synth.c_str()) == nullptr; }));
            synthPid = startSynth("second");
        }
        const RunResult& run = player.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stopChild(synthPid);
        EXPECT_FALSE(run.timedOut);
        return dumpedMessages(readFile(dir.file(byHand ? "alone" : "second")));
    };
    const std::vector<std::vector<std::uint8_t>> state = {
        {0xB0, 0x00, 0x01}, {0xC0, 0x06}, {0xB0, 0x07, 0x64}, {0xC1, 0x10}, {0xE1, 0x00, 0x50}};
    for (bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "connected by hand" : "started again");
        std::vector<std::vector<std::uint8_t>> heard = heardOnceConnected(byHand);
        bool anyOn = std::any_of(heard.begin(), heard.end(), [](const auto& m) {
            return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] > 0;
        });
        ASSERT_TRUE(anyOn) << "the synthesizer heard no note";
        // The state, whole and in order, first of all where the process
        // thread sees the connection itself (jackd); under PipeWire, once
        // the server has reported it, with only notes before it.
        auto at = std::search(heard.begin(), heard.end(), state.begin(), state.end());
        ASSERT_NE(at, heard.end());
        if (!underPipewire()) {
            EXPECT_EQ(at, heard.begin());
        }
        EXPECT_TRUE(std::all_of(heard.begin(), at, [](const std::vector<std::uint8_t>& m) {
            return (m[0] & 0xE0) == 0x80;
        }));
        // Each note-on heard once, and the piece heard to its last note-off.
        std::set<std::pair<int, int>> sounding;
        for (auto m = at + 5; m != heard.end(); ++m) {
            if (m->size() == 3 && ((*m)[0] & 0xF0) == 0x90) {
                EXPECT_TRUE(sounding.insert({(*m)[0], (*m)[1]}).second) << "a note-on repeated";
            } else if (m->size() == 3 && ((*m)[0] & 0xF0) == 0x80) {
                sounding.erase({(*m)[0] + 0x10, (*m)[1]});
            }
        }
        EXPECT_EQ(heard.back(), (std::vector<std::uint8_t>{0x81, 0x30 + 119 % 24, 0x00}));
    }
}

// KESTOL's source goes away while a note it played sounds through thru: the
// note is let go at once, not at ESC; the source comes back and plays on; the
// end of the take says how long it was gone, and the take holds both notes.
TEST_F(JackPorts, SourceGoneEndsThruNote) {
    std::optional<MidiClient> source;
    source.emplace("source");
    ASSERT_TRUE(source->ready());
    Background recorder(
        "kestol", {"take"},
        {{"MPU401", "in=jack:source:out out=jack:" + observer->inName() +
                        " script=" + scriptWithEsc(dir, 10000) + " trace=" + dir.file("trace")}},
        dir.path().string());
    ASSERT_TRUE(waitUntil([&] { return portConnected(*observer, "source:out"); }));
    // The first note is played once the card records (the command 0x22 taken).
    ASSERT_TRUE(waitUntil([&] {
        return readFile(dir.file("trace")).find("ioctl 80 22 p=- d=- -> 0") != std::string::npos;
    }));
    source->play(source->frameNow() + 2400, {{0, {0x90, 0x3c, 0x40}}});
    auto heardNote = [&](std::uint8_t status) {
        return waitUntil([&] {
            for (const FrameEvent& event : observer->recorded()) {
                if (event.bytes.size() == 3 && (event.bytes[0] & 0xf0) == status &&
                    event.bytes[1] == 0x3c) {
                    return true;
                }
            }
            return false;
        });
    };
    ASSERT_TRUE(heardNote(0x90)) << "thru did not pass the note on";
    source.reset();
    // While KESTOL records on: it connects to the source again below.
    EXPECT_TRUE(heardNote(0x80)) << "the note sounds on";
    source.emplace("source");
    ASSERT_TRUE(source->ready());
    ASSERT_TRUE(waitUntil([&] { return portConnected(*observer, "source:out"); }))
        << "KESTOL did not connect again";
    source->play(source->frameNow() + 2400, {{0, {0x90, 0x3e, 0x40}}, {2400, {0x80, 0x3e, 0x00}}});
    const RunResult& run = recorder.join();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> said = lines(run.err);
    ASSERT_EQ(said.size(), 3u) << run.err;
    EXPECT_EQ(said[0], "MPU401: MIDI IN is no longer connected to JACK port source:out: nothing "
                       "comes in until that port is back or connected again");
    EXPECT_EQ(said[1], "MPU401: MIDI IN is connected to JACK port source:out again");
    std::regex gone("MPU401: MIDI IN was not connected to jack:source:out for ([0-9.]+) s of "
                    "this take: the take holds nothing from it for that time");
    EXPECT_TRUE(std::regex_match(said[2], gone)) << said[2];
    std::vector<Recorded> take = parseRecording(readFile(dir.file("take")));
    std::vector<std::vector<std::uint8_t>> messages;
    for (const Recorded& event : take) {
        messages.push_back(event.message);
    }
    EXPECT_EQ(messages, (std::vector<std::vector<std::uint8_t>>{
                            {0x90, 0x3c, 0x40}, {0x90, 0x3e, 0x40}, {0x80, 0x3e, 0x00}}));
}

// KESTOL stopped (SIGSTOP) while it records: the server skips its cycles, and
// once it runs again one line says for how long and on which port; with
// nothing connected to that port, nothing was lost and nothing is said.
TEST_F(JackPorts, StoppedRecorderSaysSo) {
    Child alone("kestol", {}, {{"MPU401", "in=jack out=none script=" + scriptWithEsc(dir, 3000)}},
                dir);
    ASSERT_GT(alone.pid(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(alone.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(alone.pid(), SIGCONT);
    EXPECT_EQ(alone.wait(), 0) << alone.err();
    ASSERT_EQ(lines(alone.err()).size(), 1u) << alone.err();
    EXPECT_NE(alone.err().find("waits for a connection"), std::string::npos) << alone.err();

    Child recorder("kestol", {},
                   {{"MPU401", "in=jack:" + observer->outName() +
                                   " out=none script=" + scriptWithEsc(dir, 4000)}},
                   dir);
    ASSERT_GT(recorder.pid(), 0);
    ASSERT_TRUE(waitUntil([&] { return portConnected(*observer, observer->outName()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(recorder.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(recorder.pid(), SIGCONT);
    EXPECT_EQ(recorder.wait(), 0) << recorder.err();
    std::vector<std::string> said = lines(recorder.err());
    ASSERT_EQ(said.size(), 1u) << recorder.err();
    std::regex skipped("MPU401: the program did not run for ([0-9.]+) s and the JACK server "
                       "skipped its cycles: what arrived at (.*) then is lost");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(said[0], match, skipped)) << said[0];
    EXPECT_GT(std::stod(match[1]), 1.0);
    EXPECT_EQ(match[2], "mpu401:midi_in");
}

// --- MIDI thru, in the cycle the input came in -------------------------------------

// Different messages on channels 1 and 2 over some periods, two of them in
// one frame now and then, and a system exclusive message; every note ends but
// the last, which thru leaves sounding.
std::vector<FrameEvent> thruPerformance() {
    std::vector<FrameEvent> events;
    constexpr std::uint32_t notes = 24;
    for (std::uint32_t i = 0; i < notes; ++i) {
        auto channel = static_cast<std::uint8_t>(i % 2);
        auto key = static_cast<std::uint8_t>(0x30 + i);
        std::uint32_t frame = i * 97;
        events.push_back({frame, {static_cast<std::uint8_t>(0x90 | channel), key, 0x40}});
        if (i % 5 == 4) {
            events.push_back({frame, {static_cast<std::uint8_t>(0xB0 | channel), 0x07, key}});
        }
        if (i % 7 == 3) {
            events.push_back({frame + 11, {static_cast<std::uint8_t>(0xC0 | channel), key}});
        }
        if (i + 1 < notes) {
            events.push_back({frame + 60, {static_cast<std::uint8_t>(0x80 | channel), key, 0x00}});
        }
    }
    events.push_back({notes * 97, {0xF0, 0x7D, 0x01, 0xF7}});
    return events;
}

using Bytes = std::vector<std::uint8_t>;

// A note-off of the card's own, at the end (the performance's have velocity 0).
bool isSweep(const Bytes& message) {
    return message.size() == 3 && (message[0] & 0xF0) == 0x80 && message[2] == 0x40;
}

// The note-offs with which the card ends the notes that a take leaves
// sounding: the last of the performance, and any whose note-off was lost
// in a cycle that the server skipped.
std::multiset<Bytes> sweepsAfter(const std::vector<Bytes>& take) {
    std::map<std::pair<int, int>, bool> sounding;
    for (const Bytes& message : take) {
        int kind = message[0] & 0xF0;
        if (message.size() == 3 && (kind == 0x90 || kind == 0x80)) {
            sounding[{message[0] & 0x0F, message[1]}] = kind == 0x90 && message[2] > 0;
        }
    }
    std::multiset<Bytes> sweeps;
    for (const auto& [note, on] : sounding) {
        if (on) {
            sweeps.insert({static_cast<std::uint8_t>(0x80 | note.first),
                           static_cast<std::uint8_t>(note.second), 0x40});
        }
    }
    return sweeps;
}

bool connected(const MidiClient& client, const std::string& from, const std::string& to) {
    jack_port_t* port = jack_port_by_name(client.client(), from.c_str());
    return port != nullptr && jack_port_connected_to(port, to.c_str()) != 0;
}

// Plays the performance from `sender` once every connection is made, and
// waits until its last frame is some periods past.
void playWhenConnected(MidiClient& sender, const std::vector<FrameEvent>& performance,
                       const std::vector<std::pair<std::string, std::string>>& connections) {
    for (const auto& [from, to] : connections) {
        ASSERT_TRUE(sender.connect(from, to)) << from << " -> " << to;
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(connections.begin(), connections.end(), [&](const auto& connection) {
            return connected(sender, connection.first, connection.second);
        });
    }));
    std::uint32_t start = sender.frameNow() + 4800;
    sender.play(start, performance);
    std::uint32_t periods = 4 * jack_get_buffer_size(sender.client());
    std::uint32_t end = start + performance.back().frame + periods;
    ASSERT_TRUE(waitUntil([&] { return static_cast<std::int32_t>(sender.frameNow() - end) > 0; }));
}

using FramedBytes = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

// A listener hears the direct connection on its first input and thru on its
// second, both stamped by one client: the frames of two clients can differ
// by a period when one of them runs late.
constexpr int directInput = 0;
constexpr int thruInput = 1;

std::vector<FrameEvent> heardAt(MidiClient& listener, int input) {
    std::vector<FrameEvent> heard;
    for (const FrameEvent& event : listener.recorded()) {
        if (event.input == input) {
            heard.push_back(event);
        }
    }
    return heard;
}

// What thru passed on against what a direct connection heard: each message
// at its frame exactly, once, and only those `passes` takes; a server without
// real-time scheduling may skip a client's cycle now and then, so most, not
// all, of them.
void expectThruAtDirectFrames(const std::vector<FrameEvent>& direct,
                              const std::vector<FrameEvent>& thru,
                              const std::function<bool(const FrameEvent&)>& passes) {
    std::multiset<FramedBytes> wanted;
    for (const FrameEvent& event : direct) {
        if (passes(event)) {
            wanted.insert({event.frame, event.bytes});
        }
    }
    ASSERT_FALSE(wanted.empty());
    std::size_t wantedCount = wanted.size();
    for (const FrameEvent& event : thru) {
        auto found = wanted.find({event.frame, event.bytes});
        EXPECT_NE(found, wanted.end()) << ::testing::PrintToString(event.bytes) << " at frame "
                                       << event.frame << " is not a message thru passes, "
                                       << "at its frame, once";
        if (found != wanted.end()) {
            wanted.erase(found);
        }
    }
    EXPECT_GE(thru.size(), wantedCount * 9 / 10);
}

bool onChannel1OrSysex(const FrameEvent& event) {
    return event.bytes[0] == 0xF0 || (event.bytes[0] & 0x0F) == 0;
}

// The port itself, given a route (channel 1 and system exclusive): what the
// route passes leaves in the cycle it came in, at the frame a direct
// connection gives it, and each input comes marked with how thru took it.
TEST_F(JackPorts, ThruAtDirectFrame) {
    MidiClient listener("listener", 2);
    ASSERT_TRUE(listener.ready());
    mpu401::PortContext context = realClock();
    mpu401::InputOpened in = mpu401::openJackInput(observer->outName(), context);
    ASSERT_EQ(in.outcome, mpu401::OpenOutcome::port) << in.error;
    mpu401::OutputOpened out = mpu401::openJackOutput(listener.inName(thruInput), context);
    ASSERT_EQ(out.outcome, mpu401::OpenOutcome::port) << out.error;
    out.port->setThru({0x0001, true});
    std::vector<FrameEvent> performance = thruPerformance();
    playWhenConnected(*observer, performance,
                      {{observer->outName(), listener.inName(directInput)}});
    std::vector<mpu401::TimedMidi> arrived;
    EXPECT_TRUE(in.port->receive(arrived));
    EXPECT_TRUE(out.port->close(driverNow(context)).delivered);
    in.port->close();

    expectThruAtDirectFrames(heardAt(listener, directInput), heardAt(listener, thruInput),
                             onChannel1OrSysex);
    EXPECT_GE(arrived.size(), performance.size() * 9 / 10);
    for (const mpu401::TimedMidi& midi : arrived) {
        bool passes = midi.bytes[0] == 0xF0 || (midi.bytes[0] & 0x0F) == 0;
        EXPECT_EQ(midi.thru, passes ? midi::ThruBy::portPassed : midi::ThruBy::portHeld)
            << ::testing::PrintToString(midi.bytes);
    }
}

// KESTOL records what it hears while thru passes it on: through the JACK
// output at the very frame a direct connection gives it, once; nothing with
// thru off; into a log, an output that cannot pass thru itself, from the card
// as before. The take holds every channel message each time, in its order,
// and the notes that thru left sounding get their note-offs when the
// recorder ends.
TEST_F(JackPorts, KestolThruDirect) {
    struct Case {
        const char* name;
        std::string settings;
        bool thruAtMonitor;
        bool thruInLog;
    };
    const std::vector<Case> cases = {
        {"thru", "out=jack", true, false},
        {"thru_off", "out=jack thru=off", false, false},
        {"log", "out=log:" + dir.file("log"), false, true},
    };
    std::vector<FrameEvent> performance = thruPerformance();
    std::vector<Bytes> channelMessages;
    for (const FrameEvent& event : performance) {
        if (event.bytes[0] != 0xF0) {
            channelMessages.push_back(event.bytes);
        }
    }
    // Whether `got` holds most of the channel messages, in their order.
    auto inOrder = [&](const std::vector<Bytes>& got, const char* what) {
        std::size_t at = 0;
        for (const auto& message : got) {
            while (at < channelMessages.size() && channelMessages[at] != message) {
                ++at;
            }
            ASSERT_LT(at, channelMessages.size())
                << what << ": " << ::testing::PrintToString(message) << " out of order";
            ++at;
        }
        EXPECT_GE(got.size(), channelMessages.size() * 9 / 10) << what;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiClient sender(std::string("sender_") + c.name);
        MidiClient listener(std::string("listener_") + c.name, 2);
        ASSERT_TRUE(sender.ready() && listener.ready());
        std::string take = std::string("take_") + c.name;
        Background recorder(
            "kestol", {take},
            {{"MPU401", "in=jack " + c.settings + " script=" + scriptWithEsc(dir, 5000)}},
            dir.path().string());
        if (!observer->waitForPort("mpu401:midi_in", portWait)) {
            const RunResult& early = recorder.join();
            FAIL() << "kestol did not register its port: " << early.out << early.err;
        }
        std::vector<std::pair<std::string, std::string>> connections = {
            {sender.outName(), "mpu401:midi_in"}, {sender.outName(), listener.inName(directInput)}};
        if (c.settings.rfind("out=jack", 0) == 0) {
            ASSERT_TRUE(observer->waitForPort("mpu401:midi_out", portWait));
            connections.push_back({"mpu401:midi_out", listener.inName(thruInput)});
        }
        playWhenConnected(sender, performance, connections);
        const RunResult& run = recorder.join();
        ASSERT_FALSE(run.timedOut);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

        std::vector<Bytes> recorded;
        for (const Recorded& event : parseRecording(readFile(dir.file(take)))) {
            recorded.push_back(event.message);
        }
        inOrder(recorded, "the take");
        std::multiset<Bytes> sweeps = sweepsAfter(recorded);

        std::vector<FrameEvent> heardThru = heardAt(listener, thruInput);
        if (c.thruAtMonitor) {
            std::multiset<Bytes> swept;
            while (!heardThru.empty() && isSweep(heardThru.back().bytes)) {
                swept.insert(heardThru.back().bytes);
                heardThru.pop_back();
            }
            EXPECT_EQ(swept, sweeps);
            expectThruAtDirectFrames(
                heardAt(listener, directInput), heardThru,
                [](const FrameEvent& event) { return event.bytes[0] != 0xF0; });
        } else {
            EXPECT_TRUE(heardThru.empty());
        }
        if (c.thruInLog) {
            std::vector<Bytes> logged;
            for (const std::string& line : lines(readFile(dir.file("log")))) {
                std::istringstream words(line);
                std::string ms;
                words >> ms;
                Bytes bytes;
                for (unsigned byte = 0; words >> std::hex >> byte;) {
                    bytes.push_back(static_cast<std::uint8_t>(byte));
                }
                logged.push_back(bytes);
            }
            std::multiset<Bytes> swept;
            while (!logged.empty() && isSweep(logged.back())) {
                swept.insert(logged.back());
                logged.pop_back();
            }
            EXPECT_EQ(swept, sweeps);
            inOrder(logged, "the log");
        }
    }
}

// --- The lines an open prints ------------------------------------------------------

std::vector<std::string> errorLines(const RunResult& run) {
    return lines(run.err);
}

// A name that cannot be had: one line naming it and why, and the MIDI ports
// of the right direction, ours left out; nothing from JACK's library.
TEST_F(JackPorts, WrongPortListsPorts) {
    jack_port_t* audio = jack_port_register(observer->client(), "audio_in", JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsInput, 0);
    ASSERT_NE(audio, nullptr);
    std::string audioName = jack_port_name(audio);
    // A client with an audio input alone.
    jack_status_t status{};
    jack_client_t* speakers = jack_client_open("speakers", JackNoStartServer, &status);
    ASSERT_NE(speakers, nullptr);
    ASSERT_NE(jack_port_register(speakers, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0),
              nullptr);
    ASSERT_EQ(jack_activate(speakers), 0);
    struct Case {
        std::string settings;
        std::string first;
        std::string listed; // a port the list must hold
    };
    const std::vector<Case> cases = {
        {"out=jack:nosuch:port in=none", "'nosuch:port': there is no such port",
         observer->inName()},
        {"out=none in=jack:nosuch:port", "'nosuch:port': there is no such port",
         observer->outName()},
        {"out=jack:" + observer->outName() + " in=none",
         "'" + observer->outName() + "': it is not a MIDI input", observer->inName()},
        {"out=none in=jack:" + observer->inName(),
         "'" + observer->inName() + "': it is not a MIDI output", observer->outName()},
        {"out=jack:" + audioName + " in=none", "'" + audioName + "': it is an audio port",
         observer->inName()},
        {"out=jack:nosuch in=none", "'nosuch': there is no such port or client",
         observer->inName()},
        {"out=jack:speakers in=none", "'speakers': that client has no MIDI input",
         observer->inName()},
    };
    for (const Case& c : cases) {
        RunResult run = runProgram(programPath("fensira"), {}, {{"MPU401", c.settings}});
        EXPECT_FALSE(run.timedOut);
        std::vector<std::string> got = errorLines(run);
        ASSERT_EQ(got.size(), 1u) << c.settings << "\n" << run.err;
        bool output = c.settings.rfind("out=jack", 0) == 0;
        std::string start = "MPU401: cannot connect to JACK port " + c.first + "; the ports " +
                            (output ? "to play into" : "to record from") + " are ";
        ASSERT_EQ(got[0].rfind(start, 0), 0u) << got[0];
        std::string listed = got[0].substr(start.size());
        EXPECT_NE(listed.find(c.listed), std::string::npos) << got[0];
        EXPECT_EQ(listed.find("mpu401:"), std::string::npos) << got[0];
    }
    jack_client_close(speakers);
}

// A client's name alone stands for that client's first MIDI port of the
// right direction.
TEST_F(JackPorts, PortNamedByClient) {
    writeFile(dir.file("track"), spacedTrack(4, {1}).text);
    RunResult run = runProgram(programPath("torvane"), {"track"},
                               {{"MPU401", "out=jack:observer in=jack:observer"}}, "",
                               std::chrono::seconds(90), dir.path().string());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::size_t notes = 0;
    for (const FrameEvent& event : observer->recorded()) {
        notes += event.bytes.size() == 3 && event.bytes[1] >= 0x20 ? 1 : 0;
    }
    EXPECT_EQ(notes, 4u);
}

// The full names of our programs' outputs that the server lists.
std::vector<std::string> ourOutputs(const MidiClient& client) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client.client(), "^mpu401", nullptr, JackPortIsOutput);
    for (std::size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
        names.emplace_back(ports[i]);
    }
    jack_free(ports);
    return names;
}

std::string unconnectedLine(const std::string& port, bool output) {
    std::string command = output ? port + " CLIENT:PORT" : "CLIENT:PORT " + port;
    return "MPU401: JACK port " + port + " is not connected, so " +
           (output ? "what plays goes nowhere" : "nothing comes in") +
           ": connect it with 'jack_connect " + command +
           "' or a patchbay ('jack_lsp -t' lists the ports), or name the port with MPU401=\"" +
           (output ? "out" : "in") + "=jack:CLIENT:PORT\"\n";
}

// Under `auto` a port still connected to nothing when it is first used (the
// first message out, the recording started) says so once, naming the port the
// server gave this program: a second program at once is mpu401-01. A program
// that uses no port, or whose port was connected in time, says nothing.
TEST_F(JackPorts, AutoHintsTwoPrograms) {
    Background recorder("kestol", {}, {{"MPU401", "script=" + scriptWithEsc(dir, 6000)}},
                        dir.path().string());
    ASSERT_TRUE(observer->waitForPort("mpu401:midi_in", portWait));
    writeFile(dir.file("track"), spacedTrack(4, {1}).text);
    RunResult player = runProgram(programPath("torvane"), {"track"}, {{"MPU401", ""}}, "",
                                  std::chrono::seconds(90), dir.path().string());
    EXPECT_EQ(player.exitCode, 0) << player.err;
    EXPECT_EQ(player.err, unconnectedLine("mpu401-01:midi_out", true));
    RunResult reset = runProgram(programPath("fensira"), {}, {{"MPU401", ""}});
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_EQ(reset.err, "");
    // The first message a second after the start: connected by then.
    writeFile(dir.file("late"), "c8903c40" + spacedTrack(4, {1}).text);
    Background late("torvane", {"late"}, {{"MPU401", ""}}, dir.path().string());
    std::vector<std::string> outputs;
    ASSERT_TRUE(waitUntil([&] {
        outputs = ourOutputs(*observer);
        return outputs.size() == 2;
    }));
    std::string second = outputs[0] == "mpu401:midi_out" ? outputs[1] : outputs[0];
    ASSERT_TRUE(observer->connect(second, observer->inName()));
    const RunResult& connected = late.join();
    EXPECT_EQ(connected.exitCode, 0) << connected.err;
    EXPECT_EQ(connected.err, "");
    const RunResult& recorded = recorder.join();
    EXPECT_EQ(recorded.exitCode, 0) << recorded.err;
    EXPECT_EQ(recorded.err, unconnectedLine("mpu401:midi_in", false));
}

// Thru that the JACK port passes on itself is MIDI OUT's first use too: a
// recorder under `auto` whose output is connected to nothing says so as the
// first note passes, though the card itself sends nothing to that output.
TEST_F(JackPorts, AutoHintsAtPortThru) {
    Background recorder("kestol", {}, {{"MPU401", "script=" + scriptWithEsc(dir, 3000)}},
                        dir.path().string());
    ASSERT_TRUE(observer->waitForPort("mpu401:midi_in", portWait));
    ASSERT_TRUE(observer->connect(observer->outName(), "mpu401:midi_in"));
    observer->play(observer->frameNow() + 4800,
                   {{0, {0x90, 0x3c, 0x40}}, {2400, {0x80, 0x3c, 0x40}}});
    const RunResult& recorded = recorder.join();
    EXPECT_EQ(recorded.exitCode, 0) << recorded.err;
    EXPECT_NE(recorded.err.find(unconnectedLine("mpu401:midi_out", true)), std::string::npos)
        << recorded.err;
}

// A port that nothing is connected to says how to connect it; one that was
// connected by name says nothing.
TEST_F(JackPorts, UnconnectedPortSaysSo) {
    struct Case {
        std::string settings;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"out=jack in=none", "MPU401: JACK port mpu401:midi_out waits for a connection; make one "
                             "with 'jack_connect mpu401:midi_out CLIENT:PORT' or a patchbay "
                             "('jack_lsp -t' lists the ports)\n"},
        {"out=none in=jack", "MPU401: JACK port mpu401:midi_in waits for a connection; make one "
                             "with 'jack_connect CLIENT:PORT mpu401:midi_in' or a patchbay "
                             "('jack_lsp -t' lists the ports)\n"},
        {"out=jack:" + observer->inName() + " in=jack:" + observer->outName(), ""},
    };
    for (const Case& c : cases) {
        RunResult run = runProgram(programPath("fensira"), {}, {{"MPU401", c.settings}});
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << c.settings;
        EXPECT_EQ(run.err, c.line) << c.settings;
    }
}

// A socket where PipeWire's clients look for their server.
class FakePipewireSocket {
  public:
    explicit FakePipewireSocket(const std::string& folder) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = folder + "/pipewire-0";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakePipewireSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool bound() const { return bound_; }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// No server to be had: one line, and none from the library. Where plain
// libjack finds none but a PipeWire socket is there, the line says how to
// reach it.
TEST_F(JackPorts, NoServerGivesOneLine) {
    TempDir empty;
    TempDir withSocket;
    FakePipewireSocket socket(withSocket.path().string());
    ASSERT_TRUE(socket.bound());
    struct Case {
        std::string settings;
        std::string runtimeDir;
        std::string line; // the start of the only line
    };
    const std::string none = "MPU401: no JACK server is running";
    std::vector<Case> cases = {
        {"out=jack in=none", empty.path().string(), none + "\n"},
        {"out=none in=jack", empty.path().string(), none + "\n"},
    };
    // Under PipeWire's libjack a socket that does not answer is no server either.
    // MIDI IN left to `auto` adds no line of its own to the one about what was
    // asked for.
    for (const char* settings : {"out=jack in=none", "out=jack"}) {
        cases.push_back({settings, withSocket.path().string(),
                         underPipewire() ? none + "\n" : none + ", but a PipeWire server is: "});
    }
    // `auto` gives the same hint when it finds nothing at all to take.
    if (access("/dev/snd/seq", F_OK) != 0) {
        cases.push_back({"", withSocket.path().string(),
                         underPipewire() ? "MPU401: found neither a JACK server nor an ALSA "
                                           "sequencer: MIDI OUT and MIDI IN are not connected"
                                         : none + ", but a PipeWire server is: "});
    }
    for (const Case& c : cases) {
        std::map<std::string, std::string> env = {
            {"MPU401", c.settings},
            {"XDG_RUNTIME_DIR", c.runtimeDir},
            {"JACK_DEFAULT_SERVER", server->name() + "-absent"}};
        RunResult run = runProgram(programPath("fensira"), {}, env);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << c.settings << "\n" << run.err;
        EXPECT_EQ(errorLines(run).size(), 1u) << run.err;
    }
}

} // namespace

namespace {

// With /dev/shm unusable (a read-only one of its own, in a mount namespace
// of the program's own), libjack's parts complain on standard error past its
// error function; the program shows only its own line.
TEST_F(JackPorts, NoShmGivesOneLine) {
    std::string unshare = testing_support::findTool("unshare");
    if (unshare.empty()) {
        GTEST_SKIP() << "unshare is not installed";
    }
    const char* hide = "mount -t tmpfs -o ro,size=4k none /dev/shm || exit 77; exec \"$0\"";
    TempDir empty; // no PipeWire socket either
    for (const std::string settings : {"out=jack in=none", "out=none in=jack"}) {
        RunResult run = runProgram(unshare, {"-m", "sh", "-c", hide, programPath("fensira")},
                                   {{"MPU401", settings},
                                    {"XDG_RUNTIME_DIR", empty.path().string()},
                                    {"JACK_DEFAULT_SERVER", server->name() + "-absent"}});
        EXPECT_FALSE(run.timedOut);
        if (run.exitCode == 77 || (run.exitCode != 0 && run.out.empty())) {
            GTEST_SKIP() << "no mount namespace of its own here (needs root): " << run.err;
        }
        EXPECT_EQ(run.err, "MPU401: no JACK server is running\n") << settings;
    }
}

} // namespace
