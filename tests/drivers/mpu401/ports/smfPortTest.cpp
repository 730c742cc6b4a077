// The driver's smf port: a host drives the driver on the virtual clock with
// out=smf:FILE, and the file it leaves is read back with our reader and with an
// independent one (python3-mido).
#include "driver.h"
#include "mido.h"
#include "runProgram.h"
#include "smf/smf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// "TIME_MS HEX..." for every channel message of the file, as mido reads it.
std::string midoLines(const std::string& path) {
    const char* script = R"(import sys, mido
t = 0.0
for m in mido.MidiFile(sys.argv[1]):
    t += m.time
    if not m.is_meta and m.type != 'sysex':
        print('%.1f %s' % (t * 1000, m.hex().lower()))
)";
    RunResult run = runProgram(python, {"-c", script, path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// The same lines from our own reader, with the other events too.
std::string ourLines(const std::string& path, bool channelOnly) {
    smf::SmfFile file;
    std::string error;
    EXPECT_TRUE(smf::readSmfFile(path, file, error)) << error;
    EXPECT_EQ(file.format, 0);
    EXPECT_EQ(file.tracks.size(), 1u);
    smf::SmfClock clock = smf::makeClock(file);
    std::string text;
    for (const smf::SmfTrack& track : file.tracks) {
        for (const smf::SmfEvent& event : track.events) {
            if (smf::isMetaEvent(event, smf::metaTempo) ||
                (channelOnly && !smf::isChannelEvent(event))) {
                continue;
            }
            char line[32];
            std::snprintf(line, sizeof line, "%.1Lf", smf::secondsAt(clock, event.tick) * 1000);
            text += line;
            for (std::size_t i = 0; i < event.bytes.size(); ++i) {
                std::snprintf(line, sizeof line, " %02x", event.bytes[i]);
                text += line;
            }
            text += "\n";
        }
    }
    return text;
}

class SmfPort : public ::testing::Test {
  protected:
    void open(const std::string& settings) {
        setenv("MPU401", settings.c_str(), 1);
        ASSERT_EQ(mpu401::deviceOpen("MPU401", 0, 0, 1, 0x42, &handle), 0u);
    }
    void command(std::uint8_t byte) {
        EXPECT_EQ(mpu401::deviceIoctl(handle, 0x80, byte, nullptr, 0, nullptr, nullptr, 0, nullptr),
                  0u);
    }
    void write(const Bytes& bytes) {
        std::uint32_t actual = 0;
        EXPECT_EQ(mpu401::deviceWrite(handle, bytes.data(),
                                      static_cast<std::uint32_t>(bytes.size()), &actual),
                  0u);
    }
    // A read that finds nothing moves the virtual clock to the next thing due.
    Bytes read() {
        std::uint8_t buffer[20];
        std::uint32_t actual = 0;
        EXPECT_EQ(mpu401::deviceRead(handle, buffer, sizeof buffer, &actual), 0u);
        return Bytes(buffer, buffer + actual);
    }
    void TearDown() override { unsetenv("MPU401"); }

    TempDir dir;
    std::string path = dir.file("out.mid");
    std::uint32_t handle = 0;
};

} // namespace

TEST_F(SmfPort, FramesUartBytes) {
    // Active sensing at MIDI IN every 10 ms: each read takes the next one.
    std::string script = dir.file("script");
    writeFile(script, "10 midi fe\n20 midi fe\n30 midi fe\n40 midi fe\n");
    open("clock=virtual out=smf:" + path + " script=" + script);
    command(0x3F);
    write({0x90, 0x3C, 0x40});
    read();
    // Running status, with a clock byte among the bytes; clock and system common
    // messages are left out of the file.
    write({0x3C, 0x00, 0xF8, 0x40, 0x40});
    read();
    write({0xF0, 0x7E, 0x7F, 0xFE}); // a system exclusive message over two writes
    read();
    write({0x09, 0x01, 0xF7, 0xC0});
    read();
    write({0x05, 0xF2, 0x10, 0x00, 0x06}); // song position cancels running status
    write({0x06, 0xC0, 0x07});
    EXPECT_EQ(mpu401::deviceClose(handle), 0u);

    EXPECT_EQ(ourLines(path, false), "0.0 90 3c 40\n"
                                     "10.0 90 3c 00\n"
                                     "10.0 90 40 40\n"
                                     "30.0 f0 7e 7f 09 01 f7\n"
                                     "40.0 c0 05\n"
                                     "40.0 c0 07\n");
    if (midoPresent()) {
        EXPECT_EQ(midoLines(path), ourLines(path, true));
    }
}

TEST_F(SmfPort, KeepsTheTimesMessagesLeft) {
    open("clock=virtual out=smf:" + path);
    std::uint8_t track = 0x01;
    std::uint8_t data[2] = {0x01, 0x00};
    EXPECT_EQ(mpu401::deviceIoctl(handle, 0x80, 0xEC, &track, 1, nullptr, data, 2, nullptr), 0u);
    command(0xB8);
    command(0x0A);
    // At the default tempo and timebase a tick is 5 ms.
    const std::vector<Bytes> events = {
        {0x00, 0x90, 0x3C, 0x40}, {0x78, 0x80, 0x3C, 0x00}, {0xF8},
        {0x01, 0xE0, 0x00, 0x40}, {0x00, 0xC0, 0x10},       {0x10, 0xFC}};
    std::size_t next = 0;
    bool ended = false;
    for (int reads = 0; reads < 10000 && !ended; ++reads) {
        for (std::uint8_t byte : read()) {
            if (byte == 0xFC) {
                ended = true;
            } else if (byte >= 0xF0 && next < events.size()) {
                write(events[next++]);
            }
        }
    }
    EXPECT_TRUE(ended);
    // Written as it plays into a temporary: the file itself appears at the close.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(mpu401::deviceClose(handle), 0u);

    // The track ends where the card's track ended, its final rest kept: 16
    // ticks after the last message.
    smf::SmfFile file;
    std::string error;
    ASSERT_TRUE(smf::readSmfFile(path, file, error)) << error;
    EXPECT_NEAR(
        static_cast<double>(smf::secondsAt(smf::makeClock(file), file.tracks.at(0).endTick)), 1.885,
        1e-9);
    const std::string expected = "0.0 90 3c 40\n"
                                 "600.0 80 3c 00\n"
                                 "1805.0 e0 00 40\n"
                                 "1805.0 c0 10\n";
    EXPECT_EQ(ourLines(path, false), expected);
    if (midoPresent()) {
        EXPECT_EQ(midoLines(path), expected);
        RunResult length = runProgram(
            python,
            {"-c", "import sys, mido; print(round(mido.MidiFile(sys.argv[1]).length, 6))", path});
        EXPECT_EQ(length.out, "1.885\n");
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "a temporary file was left";
}

TEST_F(SmfPort, UncreatableFileFailsOpen) {
    for (const std::string& bad : {dir.file("no/such/folder/x.mid"), dir.path().string()}) {
        setenv("MPU401", ("clock=virtual out=smf:" + bad).c_str(), 1);
        EXPECT_NE(mpu401::deviceOpen("MPU401", 0, 0, 1, 0x42, &handle), 0u) << bad;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// TORVANE into out=smf: the file ends where the card's track ended, with its
// final rest, or at the stop when ESC ends the playing first.
TEST(SmfPortPlayer, EndsAtCardsEndOrStop) {
    if (!std::filesystem::exists(programPath("torvane"))) {
        GTEST_SKIP() << "the player is not built";
    }
    struct Case {
        const char* name;
        std::string script;
        double endSeconds;
    };
    // A note held through ten overflows of 240 ticks of 5 ms (12 s), then four
    // more overflows of rest (4.8 s) before the track's end.
    const Case cases[] = {
        {"played to the end", "", 16.8},
        {"stopped with ESC", "1000 key esc\n", 1.0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("long"), "00903c40 f8f8f8f8f8f8f8f8f8f8 00803c00 f8f8f8f8 00fc");
        std::string settings = "clock=virtual in=none out=smf:" + dir.file("out.mid");
        if (!c.script.empty()) {
            writeFile(dir.file("script"), c.script);
            settings += " script=" + dir.file("script");
        }
        std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        RunResult run = runProgram(programPath("torvane"), {"long"}, {{"MPU401", settings}});
        std::filesystem::current_path(previous);
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;
        smf::SmfFile file;
        std::string error;
        ASSERT_TRUE(smf::readSmfFile(dir.file("out.mid"), file, error)) << c.name << error;
        EXPECT_NEAR(
            static_cast<double>(smf::secondsAt(smf::makeClock(file), file.tracks.at(0).endTick)),
            c.endSeconds, 1e-9)
            << c.name;
    }
}
