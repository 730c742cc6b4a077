// Performances that the world around them interrupts, against a private
// server at 1,024 frames (jackd on the dummy backend, or a headless PipeWire
// in the second run), watched by an in-process monitor that stamps every
// event with its frame: a track without an end mark plays to its last
// message, with no note-off for a note that never sounded; Ctrl-Z lets every
// note go before the player stops and takes it out of the graph, which runs
// on, and fg goes on where it stopped, connected as before; a synthesizer
// that stops holding the server up is said once; SIGSTOP
// and SIGCONT leave no burst behind, nor a note sounding; the recorder's
// stall keeps the take's timing, its thru and its click without a burst.
// Skipped, with the reason, where the server cannot be had.
#include "background.h"
#include "jackFixture.h"
#include "jackTestClient.h"
#include "launch.h"
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
using jack_support::FrameEvent;
using jack_support::JackServer;
using jack_support::MidiClient;
using namespace std::chrono_literals;

constexpr std::uint32_t framesPerTick = 240; // 5 ms at 48 kHz
constexpr auto portWait = std::chrono::seconds(20);

class JackStall : public jack_support::JackFixture {
  protected:
    void SetUp() override { startServer(1024); }
};

// A note message as the monitor saw it.
struct Heard {
    std::uint32_t frame;
    bool on;
    int channel;
    int key;
};

std::vector<Heard> notesHeard(const std::vector<FrameEvent>& events) {
    std::vector<Heard> notes;
    for (const FrameEvent& e : events) {
        if (e.bytes.size() != 3 || ((e.bytes[0] & 0xF0) != 0x90 && (e.bytes[0] & 0xF0) != 0x80)) {
            continue;
        }
        bool on = (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0;
        notes.push_back({e.frame, on, e.bytes[0] & 0x0F, e.bytes[1]});
    }
    return notes;
}

// What the notes heard say: note-offs for notes that were not sounding, and
// the notes still sounding after the last of them.
struct NoteCheck {
    int strayOffs = 0;
    int sounding = 0;
};

NoteCheck checkNotes(const std::vector<Heard>& notes) {
    NoteCheck check;
    std::map<std::pair<int, int>, bool> on;
    for (const Heard& n : notes) {
        bool& sounds = on[{n.channel, n.key}];
        if (!n.on && !sounds) {
            ++check.strayOffs;
        }
        sounds = n.on;
    }
    for (const auto& [key, sounds] : on) {
        check.sounding += sounds ? 1 : 0;
    }
    return check;
}

// The most note-ons heard at one frame.
int mostOnsAtOneFrame(const std::vector<Heard>& notes) {
    std::map<std::uint32_t, int> ons;
    int most = 0;
    for (const Heard& n : notes) {
        if (n.on) {
            most = std::max(most, ++ons[n.frame]);
        }
    }
    return most;
}

// A track of overlapping notes: one every `every` ticks, each `length` ticks
// long, on keys that go round sixty; without an end mark unless asked.
std::string overlappingTrack(int notes, int every, int length, bool endMark) {
    struct Event {
        int tick;
        bool on;
        int key;
    };
    std::vector<Event> events;
    for (int i = 0; i < notes; ++i) {
        events.push_back({every * i, true, 0x30 + i % 60});
        events.push_back({every * i + length, false, 0x30 + i % 60});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.tick < b.tick || (a.tick == b.tick && !a.on && b.on);
    });
    std::string text;
    int last = 0;
    char hex[16];
    for (const Event& e : events) {
        int gap = e.tick - last;
        last = e.tick;
        for (; gap > 0xEF; gap -= 240) {
            text += "f8";
        }
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", gap, e.on ? 0x90 : 0x80, e.key,
                      e.on ? 0x40 : 0x00);
        text += hex;
    }
    return endMark ? text + "00fc" : text;
}

// A salvaged take has no end mark: the player answers the last request with
// the end byte, and the card ends the track once its last message is due, so
// that everything handed ahead leaves at its time. The last note, alone at
// the end and 40 ticks long, keeps its length.
TEST_F(JackStall, EndWithoutMarkPlaysAll) {
    std::string track;
    char hex[16];
    int messages = 100;
    for (int i = 0; i < messages; ++i) {
        bool on = i % 2 == 0;
        int gap = i == 0 ? 0 : i == messages - 1 ? 40 : 1 + i % 3;
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", gap, on ? 0x90 : 0x80, 0x20 + i / 2,
                      on ? 0x40 : 0x00);
        track += hex;
    }
    writeFile(dir.file("track"), track);
    RunResult run = runProgram(programPath("torvane"), {"track"},
                               {{"MPU401", "out=jack:" + observer->inName() + " in=none"}}, "",
                               std::chrono::seconds(90), dir.path().string());
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<Heard> notes = notesHeard(observer->recorded());
    ASSERT_EQ(notes.size(), static_cast<std::size_t>(messages));
    for (int i = 0; i < messages; ++i) {
        EXPECT_EQ(notes[static_cast<std::size_t>(i)].key, 0x20 + i / 2) << "message " << i;
        EXPECT_EQ(notes[static_cast<std::size_t>(i)].on, i % 2 == 0) << "message " << i;
    }
    NoteCheck check = checkNotes(notes);
    EXPECT_EQ(check.strayOffs, 0);
    EXPECT_EQ(check.sounding, 0);
    // The dummy backend's frames run a little off the system clock: a tick's
    // worth of slack.
    double last = notes.back().frame - notes[notes.size() - 2].frame;
    EXPECT_NEAR(last, 40.0 * framesPerTick, framesPerTick);
}

// The notes of a performance that a stall interrupted: none left sounding,
// no note-off for a note that never sounded, and after the stall no burst.
void expectNoBurst(const std::vector<Heard>& notes) {
    NoteCheck check = checkNotes(notes);
    EXPECT_EQ(check.strayOffs, 0);
    EXPECT_EQ(check.sounding, 0);
    // One note every five ticks: what fell due in the last 100 ms of the
    // stall goes at once (four), what fell due before that is skipped. Sent
    // together, the stall's forty notes would land on one frame.
    EXPECT_LE(mostOnsAtOneFrame(notes), 6);
}

// Whether the server lists a connection between the ports `from` and `to`.
bool linked(const MidiClient& client, const std::string& from, const std::string& to) {
    jack_port_t* port = jack_port_by_name(client.client(), from.c_str());
    const char** peers =
        port != nullptr ? jack_port_get_all_connections(client.client(), port) : nullptr;
    bool found = false;
    for (std::size_t i = 0; peers != nullptr && peers[i] != nullptr; ++i) {
        found = found || to == peers[i];
    }
    if (peers != nullptr) {
        jack_free(peers);
    }
    return found;
}

// Ctrl-Z stops the player where it is, with every note it holds let go
// before the process stops, and takes it out of the graph, so that the
// clients it plays into run on; fg joins the graph again with its
// connections (the named peer's, one made by hand, its input's) and goes
// on from there, so nothing of the pause is played late, no note is
// skipped and no input is said lost.
TEST_F(JackStall, CtrlZLetsGoFgGoesOn) {
    const int count = 200; // 5 s, with four notes sounding at any time
    writeFile(dir.file("track"), overlappingTrack(count, 5, 20, true));
    MidiClient listener("listener");
    ASSERT_TRUE(listener.ready());
    PtyProgram run(
        programPath("torvane"), {"track"},
        {{"MPU401", "out=jack:" + observer->inName() + " in=jack:" + observer->outName()}},
        dir.path().string());
    ASSERT_TRUE(run.waitFor(texts::onTerminal(texts::torvane::playing))) << run.output();
    const std::string ours = "mpu401:midi_out";
    ASSERT_TRUE(observer->connect(ours, listener.inName()));
    std::this_thread::sleep_for(1s);
    run.type("\x1a");
    std::this_thread::sleep_for(300ms); // it stops
    std::size_t heardAtPause = notesHeard(observer->recorded()).size();
    std::uint64_t cyclesAtPause = observer->cycles();
    std::this_thread::sleep_for(1500ms);
    // Nothing more comes while it is stopped: the pause's note-offs came first.
    std::vector<Heard> paused = notesHeard(observer->recorded());
    EXPECT_EQ(paused.size(), heardAtPause);
    EXPECT_EQ(checkNotes(paused).sounding, 0) << "a note sounds through the pause";
    // The client it played into kept its cycles: 70 in 1.5 s at 1,024 frames.
    EXPECT_GE(observer->cycles() - cyclesAtPause, 35u) << "the graph stood still in the pause";
    EXPECT_FALSE(linked(*observer, ours, listener.inName()));
    run.signal(SIGCONT);
    auto relinked = [&] {
        return linked(*observer, ours, observer->inName()) &&
               linked(*observer, ours, listener.inName()) &&
               linked(*observer, observer->outName(), "mpu401:midi_in");
    };
    auto bound = std::chrono::steady_clock::now() + 5s;
    while (!relinked() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(relinked()) << "the connections were not made again";
    EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0) << run.output();
    EXPECT_EQ(run.output().find("MPU401:"), std::string::npos) << run.output();
    EXPECT_EQ(notesHeard(listener.recorded()).back().frame,
              notesHeard(observer->recorded()).back().frame);

    std::vector<Heard> notes = notesHeard(observer->recorded());
    expectNoBurst(notes);
    EXPECT_LE(mostOnsAtOneFrame(notes), 1);
    // Every note of the track played, each ended once.
    int ons = static_cast<int>(
        std::count_if(notes.begin(), notes.end(), [](const Heard& n) { return n.on; }));
    EXPECT_EQ(ons, count);
    EXPECT_EQ(notes.size(), 2u * count);
}

// A server with real-time scheduling, where a client that stops holds the
// cycles of those after it up.
class JackHeldUp : public jack_support::JackFixture {
  protected:
    void SetUp() override { startServer(256, true); }
};

// The synthesizer TORVANE plays into is stopped (as a terminal stops a
// program in the background): once it holds the server's cycles up for two
// seconds, one line says so and what to do; before it stopped and after it
// goes on, nothing is said.
TEST_F(JackHeldUp, StoppedPeerSaidOnce) {
    std::string dump = testing_support::findTool("jack_midi_dump");
    if (dump.empty()) {
        GTEST_SKIP() << "jack_midi_dump is not installed";
    }
    if (!jack_support::underPipewire() && jack_is_realtime(observer->client()) == 0) {
        GTEST_SKIP() << "jackd has no real-time scheduling here, and without it a stopped "
                        "client holds no cycle up";
    }
    Spawned synth({dump}, dir.file("dump"));
    const std::string port = "midi-monitor:input";
    ASSERT_TRUE(observer->waitForPort(port, portWait));
    writeFile(dir.file("track"), overlappingTrack(320, 5, 20, true)); // 8 s
    Background player("torvane", {"track"}, {{"MPU401", "out=jack:" + port + " in=none"}},
                      dir.path().string());
    std::this_thread::sleep_for(2s);
    kill(synth.pid(), SIGSTOP);
    std::this_thread::sleep_for(4s);
    kill(synth.pid(), SIGCONT);
    const RunResult& run = player.join();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lines(run.err),
              std::vector<std::string>{"MPU401: JACK port " + port +
                                       " is connected but not running, and holds the server's "
                                       "cycles up (stopped? 'fg' it)"});
}

// SIGSTOP, which the program cannot see coming, for two seconds, then
// SIGCONT: no burst, no note left sounding, and one line that says how much
// was skipped.
TEST_F(JackStall, StopContinueNoBurst) {
    writeFile(dir.file("track"), overlappingTrack(200, 5, 20, true));
    PtyProgram run(programPath("torvane"), {"track"},
                   {{"MPU401", "out=jack:" + observer->inName() + " in=none"}},
                   dir.path().string());
    ASSERT_TRUE(run.waitFor(texts::onTerminal(texts::torvane::playing))) << run.output();
    std::this_thread::sleep_for(1s);
    run.signal(SIGSTOP);
    std::this_thread::sleep_for(2s);
    run.signal(SIGCONT);
    EXPECT_EQ(run.wait(std::chrono::seconds(60)), 0) << run.output();
    expectNoBurst(notesHeard(observer->recorded()));
    EXPECT_NE(run.output().find("MPU401: MIDI OUT fell "), std::string::npos) << run.output();
}

} // namespace
