// The programs on real JACK ports, against a private JACK server on the dummy
// backend: the player's output frames at jack_midi_dump, a performance played
// into the recorder at known frames, the analyser's echo under
// jack_midi_latency_test, a server that stops mid-run, and the one line an
// open prints when JACK cannot be had. Skipped where jackd is not installed.
#include "jackTestClient.h"
#include "launch.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace testing_support;
using jack_support::FrameEvent;
using jack_support::JackServer;
using jack_support::MidiClient;

constexpr std::uint32_t framesPerTick = 240; // 5 ms at 48 kHz
constexpr auto portWait = std::chrono::seconds(20);

// A program run on a thread of its own, so that the test can act meanwhile.
struct Background {
    RunResult result;
    std::thread thread;

    Background(const std::string& program, std::vector<std::string> args,
               std::map<std::string, std::string> env, std::string workDir = "") {
        thread = std::thread([this, program, args = std::move(args), env = std::move(env),
                              workDir = std::move(workDir)] {
            result =
                runProgram(programPath(program), args, env, "", std::chrono::seconds(90), workDir);
        });
    }
    ~Background() { join(); }
    const RunResult& join() {
        if (thread.joinable()) {
            thread.join();
        }
        return result;
    }
};

// A helper program started with its standard output in a file, stopped with SIGTERM.
class Spawned {
  public:
    Spawned(const std::vector<std::string>& args, const std::string& outFile) {
        Launch what;
        what.argv = args;
        what.out = ChildStream::file(outFile);
        what.err = ChildStream::null();
        pid_ = launch(what);
    }
    ~Spawned() { stop(); }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

std::string scriptWithEsc(const TempDir& dir, int milliseconds) {
    std::string path = dir.file("keys");
    writeFile(path, std::to_string(milliseconds) + " key esc\n");
    return path;
}

class JackPorts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (jack_support::findProgram("jackd").empty()) {
            GTEST_SKIP() << "jackd is not installed";
        }
        server.emplace();
        ASSERT_TRUE(server->running()) << "the private JACK server did not start";
        observer.emplace("observer");
        ASSERT_TRUE(observer->ready());
    }

    std::optional<JackServer> server;
    std::optional<MidiClient> observer;
    TempDir dir;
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
    std::string dump = jack_support::findProgram("jack_midi_dump");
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
    // build beside other tests) messages can reach JACK after their cycle
    // began and go a period late, so the test asks only that most land on
    // their frame: the middle of the spacings.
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
    EXPECT_GE(within, (track.ticks.size() - 1) / 2);
}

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
    std::string latencyTest = jack_support::findProgram("jack_midi_latency_test");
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

TEST_F(JackPorts, MissingPortGivesOneLine) {
    struct Case {
        std::string settings;
        std::string line;
        bool withServer;
    };
    const std::vector<Case> cases = {
        {"out=jack in=none", "MPU401: no JACK server is running", false},
        {"out=none in=jack", "MPU401: no JACK server is running", false},
        {"out=jack:nosuch:port in=none", "MPU401: cannot connect to JACK port 'nosuch:port'", true},
        {"out=none in=jack:nosuch:port", "MPU401: cannot connect to JACK port 'nosuch:port'", true},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env = {{"MPU401", c.settings}};
        if (!c.withServer) {
            env["JACK_DEFAULT_SERVER"] = server->name() + "-absent";
        }
        RunResult run = runProgram(programPath("fensira"), {}, env);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.err, c.line + "\n") << c.settings;
    }
}

} // namespace
