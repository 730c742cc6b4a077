// TORVANE following the JACK transport (sync=jack) on a private server at
// 1,024 frames, the transport driven by jackd2's jack_transport through its
// standard input, what TORVANE plays watched by the in-process observer: the
// notes start when the transport rolls, stop when it stops, go on from where
// it was located, at the timebase master's tempo or, without one, at the
// card's own. Skipped, with the reason, where the server or jack_transport
// cannot be had.
#include "jackFixture.h"
#include "jackTestClient.h"
#include "launch.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
using jack_support::FrameEvent;
using namespace std::chrono_literals;

// Twenty notes, one a beat (the card's timebase, 120 ticks a beat), each a
// quarter of a beat long; key 0x30 + the beat.
std::string beatTrack() {
    std::string track;
    char hex[24];
    for (int beat = 0; beat < 20; ++beat) {
        std::snprintf(hex, sizeof hex,
                      "%02x90%02x40"
                      "1e80%02x40",
                      beat == 0 ? 0 : 90, 0x30 + beat, 0x30 + beat);
        track += hex;
    }
    return track + "00fc";
}

// jack_transport, taking its commands from a pipe.
class TransportTool {
  public:
    explicit TransportTool(const std::string& tool) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        Launch what;
        what.argv = {tool};
        what.in = ChildStream::descriptor(ends[0]);
        what.out = ChildStream::null();
        what.err = ChildStream::null();
        pid_ = launch(what);
        ::close(ends[0]);
        commands_ = ends[1];
    }
    ~TransportTool() {
        say("quit");
        if (commands_ >= 0) {
            ::close(commands_);
        }
        stopChild(pid_, false);
    }
    TransportTool(const TransportTool&) = delete;
    TransportTool& operator=(const TransportTool&) = delete;
    bool started() const { return pid_ > 0 && commands_ >= 0; }
    void say(const std::string& command) {
        std::string line = command + "\n";
        if (commands_ >= 0) {
            [[maybe_unused]] ssize_t written = ::write(commands_, line.data(), line.size());
        }
    }

  private:
    pid_t pid_ = -1;
    int commands_ = -1;
};

// TORVANE playing the beat track into the observer, following the transport.
class Follower {
  public:
    Follower(const std::string& settings, const TempDir& dir) {
        writeFile(dir.file("beats"), beatTrack());
        Launch what;
        what.argv = {programPath("torvane"), "beats"};
        what.env = {{"MPU401", settings}};
        what.workDir = dir.path().string();
        what.in = ChildStream::null();
        what.out = ChildStream::null();
        what.err = ChildStream::file(dir.file("err"));
        pid_ = launch(what);
    }
    ~Follower() { stopChild(pid_); }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;
    void signal(int number) const { kill(pid_, number); }

  private:
    pid_t pid_ = -1;
};

struct Note {
    unsigned beat;
    std::uint32_t frame;
};

// The note-ons the observer heard from `from` on.
std::vector<Note> notesOn(const std::vector<FrameEvent>& heard, std::size_t from = 0) {
    std::vector<Note> notes;
    for (std::size_t i = from; i < heard.size(); ++i) {
        const std::vector<std::uint8_t>& bytes = heard[i].bytes;
        if (bytes.size() == 3 && bytes[0] == 0x90 && bytes[2] > 0 && bytes[1] >= 0x30) {
            notes.push_back({bytes[1] - 0x30u, heard[i].frame});
        }
    }
    return notes;
}

std::vector<unsigned> beatsOf(const std::vector<Note>& notes) {
    std::vector<unsigned> beats;
    for (const Note& note : notes) {
        beats.push_back(note.beat);
    }
    return beats;
}

// Each note `framesPerBeat` after the one a beat before it, within
// `slack` frames. A server without real-time scheduling may leave the
// driver's thread a period late now and then: all but one.
void expectSpacing(const std::vector<Note>& notes, std::int64_t framesPerBeat, std::int64_t slack) {
    if (notes.size() < 2) {
        return;
    }
    std::size_t within = 0;
    for (std::size_t i = 1; i < notes.size(); ++i) {
        std::int64_t spacing = std::int64_t{notes[i].frame} - notes[i - 1].frame;
        std::int64_t wanted = framesPerBeat * (std::int64_t{notes[i].beat} - notes[i - 1].beat);
        if (std::llabs(spacing - wanted) <= slack) {
            ++within;
        } else {
            std::printf("beat %u: %lld frames after beat %u, wanted %lld\n", notes[i].beat,
                        static_cast<long long>(spacing), notes[i - 1].beat,
                        static_cast<long long>(wanted));
        }
    }
    EXPECT_GE(within + 1, notes.size() - 1);
}

class JackTransport : public jack_support::JackFixture {
  protected:
    void SetUp() override {
        std::string tool = findTool("jack_transport");
        if (tool.empty()) {
            GTEST_SKIP() << "jack_transport is not installed";
        }
        startServer(1024);
        transport.emplace(tool);
        ASSERT_TRUE(transport->started());
    }

    // TORVANE started with the card's `tempo`, after the transport was told
    // `commands`; a second for it to open.
    void follow(const std::vector<std::string>& commands, int tempo) {
        for (const std::string& command : commands) {
            transport->say(command);
        }
        player.emplace("out=jack:" + observer->inName() +
                           " in=none sync=jack tempo=" + std::to_string(tempo),
                       dir);
        std::this_thread::sleep_for(1s);
    }

    // The notes heard while `then` runs.
    template <typename Then> std::vector<Note> heardDuring(Then then) {
        std::size_t before = observer->recorded().size();
        then();
        return notesOn(observer->recorded(), before);
    }

    // The notes heard while the transport rolls for `length`, and as it stops.
    std::vector<Note> roll(std::chrono::milliseconds length) {
        return heardDuring([&] {
            transport->say("play");
            std::this_thread::sleep_for(length);
            transport->say("stop");
            std::this_thread::sleep_for(300ms);
        });
    }

    std::optional<TransportTool> transport;
    std::optional<Follower> player;
};

// Without a timebase master, the card's own tempo from the song's start: at
// 120 (`tempo=120`) 24,000 frames a beat, each note on its frame.
TEST_F(JackTransport, CardsOwnTempo) {
    follow({"locate 0"}, 120);
    std::vector<Note> notes = roll(1250ms); // to beat 2.5
    EXPECT_EQ(beatsOf(notes), (std::vector<unsigned>{0, 1, 2}));
    expectSpacing(notes, 24000, 1);
}

// One player through a session as a DAW drives it, at 120 beats a minute
// (500 ms a beat): started while the transport stands at beat 4, it plays
// from beat 4 when the transport rolls, stops when it stops, goes on where it
// stopped, from beat 10 after a relocation there while it stood, and from
// beat 16 after one while it rolled. Each step leaves a fifth of a beat or
// more between a note and a command.
TEST_F(JackTransport, StartsStopsLocates) {
    follow({"locate 96000"}, 120);
    std::vector<Note> fromFour = roll(1250ms); // to 6.5
    EXPECT_EQ(beatsOf(fromFour), (std::vector<unsigned>{4, 5, 6}));
    expectSpacing(fromFour, 24000, 1);
    std::vector<Note> goesOn = roll(1000ms); // 6.5 to 8.5
    EXPECT_EQ(beatsOf(goesOn), (std::vector<unsigned>{7, 8}));
    expectSpacing(goesOn, 24000, 1);
    transport->say("locate 240000");
    std::this_thread::sleep_for(200ms);
    std::vector<Note> located = roll(800ms); // 10 to 11.6
    EXPECT_EQ(beatsOf(located), (std::vector<unsigned>{10, 11}));
    expectSpacing(located, 24000, 1);
    std::vector<Note> jumped = heardDuring([&] {
        transport->say("play"); // 11.6 on
        std::this_thread::sleep_for(350ms);
        transport->say("locate 384000"); // beat 16, rolling
        std::this_thread::sleep_for(800ms);
        transport->say("stop");
        std::this_thread::sleep_for(300ms);
    });
    EXPECT_EQ(beatsOf(jumped), (std::vector<unsigned>{12, 16, 17}));
    if (jumped.size() == 3) {
        expectSpacing({jumped[1], jumped[2]}, 24000, 1);
    }
}

// Ctrl-Z while the transport rolls, and fg after it has rolled on: the
// player goes on where the transport stands then, with nothing of the pause
// played late: beats 0 to 2, stopped at 2.5, beats 6 and 7 after fg at 5.5.
TEST_F(JackTransport, CtrlZFgGoesOn) {
    follow({"locate 0"}, 120);
    std::vector<Note> notes = heardDuring([&] {
        transport->say("play");
        std::this_thread::sleep_for(1250ms);
        player->signal(SIGTSTP);
        std::this_thread::sleep_for(1500ms);
        player->signal(SIGCONT);
        std::this_thread::sleep_for(1000ms); // to 6.5
        transport->say("stop");
        std::this_thread::sleep_for(300ms);
    });
    EXPECT_EQ(beatsOf(notes), (std::vector<unsigned>{0, 1, 2, 6, 7}));
}

// A timebase master's tempo rules over the card's own: jack_transport as
// master at 150 beats a minute, 19,200 frames a beat, where the card's
// `tempo=100` would give 28,800. The card keeps to the master's count of
// beats, and jack_transport counts whole ticks each cycle, some tenths of a
// percent behind its tempo (19,275 frames a beat under jackd): within 1 %.
TEST_F(JackTransport, MastersTempo) {
    follow({"master", "tempo 150", "locate 0"}, 100);
    std::vector<Note> notes = roll(1500ms); // to beat 3.75
    EXPECT_EQ(beatsOf(notes), (std::vector<unsigned>{0, 1, 2, 3}));
    expectSpacing(notes, 19200, 192);
}

} // namespace
