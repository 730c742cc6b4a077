// The driver's read on JACK ports, against a private JACK server on the dummy
// backend: input wakes a read that waits with nothing due, each event is
// dated by its own frame, also when several arrive in one period, input dated
// ahead of the present plays nothing before its time, and a server that goes
// away wakes a read that waits on an output alone.
// Skipped where jackd is not installed.
#include "driver.h"
#include "fakeSource.h"
#include "jackTestClient.h"
#include "launch.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace mpu401;
using jack_support::FrameEvent;
using jack_support::JackServer;
using jack_support::MidiClient;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t openFlags = 0x0001;
constexpr std::uint32_t openMode = 0x0042;
constexpr unsigned period = 4096; // 85 ms at 48 kHz
constexpr std::uint32_t rate = 48000;

class JackWake : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing_support::findTool("jackd").empty()) {
            GTEST_SKIP() << "jackd is not installed";
        }
        server.emplace(period);
        ASSERT_TRUE(server->running()) << "the private JACK server did not start";
        player.emplace("player");
        ASSERT_TRUE(player->ready());
        ASSERT_EQ(pipe(keyboard), 0);
        guardKeys.emplace(std::vector<machine::Time>{}, keyboard[0]);
    }
    void TearDown() override {
        deviceProcessEnd();
        unsetenv("MPU401");
        guardKeys.reset();
        if (keyboard[0] >= 0) {
            close(keyboard[0]);
            close(keyboard[1]);
        }
    }

    void open(const std::string& settings) {
        setenv("MPU401", settings.c_str(), 1);
        ASSERT_EQ(deviceOpen("MPU401", 0, 0, openFlags, openMode, &handle), 0u);
    }
    std::uint32_t command(std::uint8_t byte, std::optional<std::uint8_t> data = std::nullopt) {
        if (!data) {
            return deviceIoctl(handle, 0x80, byte, nullptr, 0, nullptr, nullptr, 0, nullptr);
        }
        std::uint8_t parameter = *data;
        std::uint8_t packet[2] = {parameter, 0};
        return deviceIoctl(handle, 0x80, byte, &parameter, 1, nullptr, packet, 2, nullptr);
    }

    // Reads on a thread of its own until `wanted` bytes came, each read waiting
    // as long as it takes. Only a hang guard types on the keyboard, so that a
    // read that is never woken fails the test instead of holding it.
    Bytes readUntil(std::size_t wanted, int& reads) {
        Bytes got;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (got.size() < wanted) {
                std::uint8_t block[20];
                std::uint32_t actual = 0;
                if (deviceRead(handle, block, sizeof block, &actual) != 0) {
                    break;
                }
                ++reads;
                got.insert(got.end(), block, block + actual);
            }
            done = true;
        });
        auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(done) << "no input woke the read";
        if (!done) {
            [[maybe_unused]] ssize_t typed = ::write(keyboard[1], "x", 1);
        }
        reader.join();
        return got;
    }

    std::optional<JackServer> server;
    std::optional<MidiClient> player;
    int keyboard[2] = {-1, -1};
    std::optional<testing_support::FakeSource> guardKeys; // on keyboard[0]
    std::uint32_t handle = 0;
};

// In UART mode nothing is ever due: only the input can end the wait.
TEST_F(JackWake, InputWakesAnIdleRead) {
    open("out=none in=jack:" + player->outName());
    ASSERT_EQ(command(0x3F), 0u);
    player->play(player->frameNow() + rate / 4, {{0, {0x90, 0x3C, 0x40}, 0}});
    int reads = 0;
    EXPECT_EQ(readUntil(3, reads), (Bytes{0x90, 0x3C, 0x40}));
    // One read that waited, and perhaps one more that a signal broke in on.
    EXPECT_LE(reads, 3);
}

// Two events 2,400 frames apart within one period reach the driver in the same
// cycle; recorded at a tick of 1.25 ms (tempo 250, timebase 192) they stay 40
// ticks apart, as their frames are.
TEST_F(JackWake, EventsOfAPeriodKeepFrames) {
    open("out=none in=jack:" + player->outName());
    ASSERT_EQ(command(0xC8), 0u);
    ASSERT_EQ(command(0xE0, 250), 0u);
    ASSERT_EQ(command(0x22), 0u);
    std::uint32_t now = player->frameNow();
    std::uint32_t start = now - now % period + 3 * period; // a period's start, later
    player->play(start, {{100, {0x90, 0x3C, 0x40}, 0}, {2500, {0x80, 0x3C, 0x40}, 0}});
    int reads = 0;
    Bytes got;
    // The recording's own timing overflows may come first: read past them.
    for (int tries = 0; tries < 20; ++tries) {
        Bytes more = readUntil(1, reads);
        got.insert(got.end(), more.begin(), more.end());
        std::size_t noteOff = 0;
        for (std::size_t i = 0; i + 2 < got.size(); ++i) {
            if (got[i] == 0x80 && got[i + 1] == 0x3C) {
                noteOff = i;
            }
        }
        if (noteOff > 0) {
            // ... 90 3c 40, then the timing byte before the note-off.
            EXPECT_NEAR(got[noteOff - 1], 40, 1) << ::testing::PrintToString(got);
            return;
        }
    }
    ADD_FAILURE() << "the note-off was not recorded: " << ::testing::PrintToString(got);
}

std::int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// JACK dates each input event by its frame, which can lie up to a period after
// the moment the driver reads it. Such input must not bring the card forward:
// what it plays meanwhile still leaves at its own time. Played here into a log
// on the real clock, which stamps each message with the moment it left, while
// input arrives near the end of every period (dated about a period ahead). The
// check can only fail on a message that left before its time: a late one, on
// a loaded machine, passes.
TEST_F(JackWake, EarlyInputPlaysNothingEarly) {
    testing_support::TempDir dir;
    std::string log = dir.file("log");
    open("out=log:" + log + " in=jack:" + player->outName());
    // Where the driver's clock stands against this process's: a host write in
    // UART mode leaves at once, stamped with the driver's time, between these two.
    ASSERT_EQ(command(0x3F), 0u);
    const std::uint8_t clockByte = 0xF8;
    std::uint32_t actual = 0;
    ASSERT_EQ(deviceWrite(handle, &clockByte, 1, &actual), 0u);
    std::int64_t afterWrite = monotonicMicros();
    ASSERT_EQ(command(0xFF), 0u);

    std::uint32_t now = player->frameNow();
    std::uint32_t start = now - now % period + period; // the next period's start
    std::vector<FrameEvent> input;
    for (std::uint32_t cycle = 0; cycle < 12; ++cycle) {
        input.push_back({cycle * period + period - 64, {0x99, 0x24, 0x40}, 0});
    }
    player->play(start, input);
    ASSERT_EQ(command(0xEC, 0x01), 0u);
    ASSERT_EQ(command(0xB8), 0u);
    std::int64_t beforeStart = monotonicMicros();
    ASSERT_EQ(command(0x0A), 0u);

    // Forty notes on and off 2 ticks (10 ms) apart, then the track's end.
    constexpr int events = 40;
    int answered = 0;
    int reads = 0;
    bool ended = false;
    while (!ended && reads < 5000) {
        Bytes got = readUntil(1, reads);
        for (std::uint8_t byte : got) {
            if (byte == 0xFC) {
                ended = true;
            } else if (byte == 0xF0) {
                Bytes event =
                    answered < events
                        ? Bytes{0x02, static_cast<std::uint8_t>(answered % 2 ? 0x80 : 0x90), 0x3C,
                                0x40}
                        : Bytes{0x00, 0xFC};
                ASSERT_EQ(deviceWrite(handle, event.data(),
                                      static_cast<std::uint32_t>(event.size()), &actual),
                          0u);
                ++answered;
            }
        }
        if (got.empty()) {
            break;
        }
    }
    ASSERT_TRUE(ended) << "the card never ended the track";
    ASSERT_EQ(deviceClose(handle), 0u);

    std::ifstream lines(log);
    std::string line;
    std::optional<double> writtenMs;
    double startMs = 0; // the play started no earlier than this, on the driver's clock
    int played = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        double ms = 0;
        std::string status;
        words >> ms >> status;
        if (!writtenMs) {
            ASSERT_EQ(status, "f8") << line;
            writtenMs = ms;
            // The driver's clock began no later than this on ours.
            double originUs = static_cast<double>(afterWrite) - ms * 1000.0;
            startMs = (static_cast<double>(beforeStart) - originUs) / 1000.0;
            continue;
        }
        if (status != "90" && status != "80") {
            continue; // the input passed through
        }
        ++played;
        double due = startMs + played * 10.0;
        // The log's stamps are whole microseconds.
        EXPECT_GE(ms, due - 0.002)
            << "message " << played << " left " << due - ms << " ms before its time";
    }
    EXPECT_EQ(played, events);
}

// A JACK output alone, and a read that waits with nothing due: when the server
// goes away the read wakes and fails, rather than sleeping on.
TEST_F(JackWake, ServerGoneWakesAnIdleRead) {
    open("out=jack in=none");
    ASSERT_EQ(command(0x3F), 0u);
    std::uint32_t result = 0;
    std::atomic<bool> done{false};
    std::atomic<bool> givenUp{false};
    std::thread reader([&] {
        while (result == 0 && !givenUp) {
            std::uint8_t block[20];
            std::uint32_t actual = 0;
            result = deviceRead(handle, block, sizeof block, &actual);
        }
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server->stop();
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done) << "the read slept on after the server went";
    if (!done) {
        givenUp = true;
        [[maybe_unused]] ssize_t typed = ::write(keyboard[1], "x", 1);
    }
    reader.join();
    EXPECT_EQ(result, 0xFF07u);
}

// Play as a player program drives it, into a recording client: a note, then a
// second note-on handed to the port ahead of its time, and the stop right
// after the request that its hand-off brought. Whether the stop came before
// the second note was due (and withdrew it) or after (and it sounded), no note
// is left sounding at the recorder.
TEST_F(JackWake, StopLeavesNoNoteSounding) {
    MidiClient recorder("recorder");
    ASSERT_TRUE(recorder.ready());
    open("out=jack:" + recorder.inName() + " in=none");
    ASSERT_EQ(command(0xEC, 0x01), 0u);
    ASSERT_EQ(command(0xB8), 0u);
    ASSERT_EQ(command(0x0A), 0u);
    // At 5 ms a tick: the second note-on 100 ms after the first.
    const std::vector<Bytes> events = {{0x00, 0x90, 0x3C, 0x40}, {0x14, 0x90, 0x3E, 0x40}};
    std::size_t answered = 0;
    int reads = 0;
    while (answered <= events.size() && reads < 1000) {
        Bytes got = readUntil(1, reads);
        if (got.empty() || got.back() != 0xF0) {
            continue;
        }
        if (answered == events.size()) {
            break; // the request after the last hand-off: stop now
        }
        std::uint32_t actual = 0;
        ASSERT_EQ(deviceWrite(handle, events[answered].data(),
                              static_cast<std::uint32_t>(events[answered].size()), &actual),
                  0u);
        ++answered;
    }
    ASSERT_EQ(command(0x05), 0u);
    ASSERT_EQ(command(0xB9), 0u);
    ASSERT_EQ(deviceClose(handle), 0u);
    // Until nothing more comes for half a second (a loaded server may lag).
    std::vector<FrameEvent> recorded;
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::size_t before = recorded.size();
        recorded = recorder.recorded();
        if (recorded.size() == before && !recorded.empty()) {
            break;
        }
    } while (std::chrono::steady_clock::now() < guard);
    std::map<int, bool> sounding;
    std::string seen;
    for (const FrameEvent& event : recorded) {
        if (event.bytes.size() == 3 && (event.bytes[0] & 0xE0) == 0x80) {
            sounding[event.bytes[1]] = event.bytes[0] == 0x90 && event.bytes[2] > 0;
            seen += ::testing::PrintToString(event.bytes) + "@" + std::to_string(event.frame) + " ";
        }
    }
    for (const auto& [key, on] : sounding) {
        EXPECT_FALSE(on) << "key " << key << " left sounding: " << seen;
    }
    EXPECT_TRUE(sounding.count(0x3C) == 1) << seen;
}

} // namespace
