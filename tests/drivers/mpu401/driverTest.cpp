// The driver's device contract, called directly as the services call it: the
// trace, the results of its own checks, injected failures, the data stream on
// the virtual clock, the script and the log port; and what the device library
// asks beyond it: reads with a time, the descriptor for a poll loop, calls
// from two threads at once, settings in code, the reasons of a refused open
// and the lines in the program's sink.
#include "driver.h"
#include "fakeSource.h"
#include "keyboard/keyboard.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace mpu401;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t openFlags = 0x0001;
constexpr std::uint32_t openMode = 0x0042;

class Driver : public ::testing::Test {
  protected:
    // The keys come through the keyboard driver, in the machine's wait as the
    // services put it there.
    void SetUp() override { keyboard::joinMachine(); }
    void TearDown() override {
        deviceProcessEnd();
        unsetenv("MPU401");
        deviceConfigure(nullptr);
        setMessageSink(nullptr, nullptr);
    }

    /// Sets MPU401 to the virtual clock, no ports, the trace, and `extra`.
    void settings(const std::string& extra) {
        std::string text = "clock=virtual out=none in=none trace=" + tracePath + " " + extra;
        setenv("MPU401", text.c_str(), 1);
    }

    std::uint32_t open() { return deviceOpen("MPU401", 0, 0, openFlags, openMode, &handle); }

    std::uint32_t command(std::uint8_t byte) {
        return deviceIoctl(handle, 0x80, byte, nullptr, 0, nullptr, nullptr, 0, nullptr);
    }
    std::uint32_t commandData(std::uint8_t byte, std::uint8_t parameter) {
        std::uint8_t data[2] = {parameter, 0};
        return deviceIoctl(handle, 0x80, byte, &parameter, 1, nullptr, data, 2, nullptr);
    }
    std::uint32_t request(std::uint8_t byte, std::uint8_t& reply) {
        return deviceIoctl(handle, 0x80, byte, &reply, 1, nullptr, nullptr, 0, nullptr);
    }
    std::uint32_t read(Bytes& bytes, std::uint32_t length = 20) {
        bytes.assign(length, 0);
        std::uint32_t actual = 99;
        std::uint32_t result = deviceRead(handle, bytes.data(), length, &actual);
        bytes.resize(actual);
        return result;
    }
    std::uint32_t readWithin(Bytes& bytes, std::int32_t milliseconds) {
        bytes.assign(20, 0);
        std::uint32_t actual = 99;
        std::uint32_t result = deviceReadWithin(handle, bytes.data(), 20, &actual, milliseconds);
        bytes.resize(actual);
        return result;
    }
    std::uint32_t write(const Bytes& bytes) {
        std::uint32_t actual = 0;
        std::uint32_t result =
            deviceWrite(handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &actual);
        EXPECT_EQ(actual, result == 0 ? bytes.size() : 0u);
        return result;
    }
    /// Reads until something arrives (each read that waits moves the virtual clock).
    Bytes readSome() {
        Bytes bytes;
        for (int i = 0; i < 10000 && bytes.empty(); ++i) {
            EXPECT_EQ(read(bytes), 0u);
        }
        return bytes;
    }
    std::vector<std::string> trace() { return lines(readFile(tracePath)); }

    TempDir dir;
    std::string tracePath = dir.file("trace.txt");
    std::uint32_t handle = 0;
};

TEST_F(Driver, TracesEveryCallAsMade) {
    settings("fail=read#2:ff07");
    ASSERT_EQ(open(), 0u);
    std::uint8_t mode[2] = {0, 0};
    EXPECT_EQ(deviceIoctl(handle, 0x81, 1, mode, 2, nullptr, nullptr, 0, nullptr), 0u);
    std::uint8_t info[20] = {};
    std::uint32_t infoLength = 0;
    EXPECT_EQ(deviceIoctl(handle, 0x81, 0, info, 20, &infoLength, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(infoLength, 20u);
    std::uint8_t reply = 0;
    EXPECT_EQ(request(0xAC, reply), 0u);
    EXPECT_EQ(reply, 0x15);
    EXPECT_EQ(commandData(0xEC, 0x01), 0u);
    Bytes bytes;
    EXPECT_EQ(read(bytes), 0u); // nothing: not traced
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(read(bytes), 0xFF07u);
    EXPECT_EQ(write({0x00, 0x90, 0x3C, 0x40}), 0u);
    EXPECT_EQ(command(0x0A), 0u);
    EXPECT_EQ(read(bytes, 5), 0u);
    EXPECT_EQ(bytes, Bytes{0xF0});
    EXPECT_EQ(deviceClose(handle), 0u);

    std::vector<std::string> expected = {
        "open MPU401 size=0 attr=0 flags=0001 mode=0042 -> 0",
        "ioctl 81 01 p=0000 d=- -> 0",
        "ioctl 81 00 p=0000000000000000000000000000000000000000 d=- -> 0 "
        "p=4d50552d34303100000010000100000000000000",
        "ioctl 80 ac p=00 d=- -> 0 p=15",
        "ioctl 80 ec p=01 d=0100 -> 0",
        "read 20 -> ff07",
        "write 4 00903c40 -> 0",
        "ioctl 80 0a p=- d=- -> 0",
        "read 5 -> 0 f0",
        "close -> 0",
    };
    EXPECT_EQ(trace(), expected);
}

TEST_F(Driver, InfoRecordFromSettings) {
    settings("adapter=XY-9 channels=513 banks=65535 version=a3 revision=1f tempo=200");
    ASSERT_EQ(open(), 0u);
    std::uint8_t info[20];
    std::fill(std::begin(info), std::end(info), 0xAA);
    EXPECT_EQ(deviceIoctl(handle, 0x81, 0, info, 20, nullptr, nullptr, 0, nullptr), 0u);
    const std::uint8_t expected[20] = {'X',  'Y',  '-',  '9',  0, 0, 0, 0, 0, 0,
                                       0x01, 0x02, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(info), std::end(info), std::begin(expected)));
    std::uint8_t reply = 0;
    EXPECT_EQ(request(0xAC, reply), 0u);
    EXPECT_EQ(reply, 0xA3);
    EXPECT_EQ(request(0xAD, reply), 0u);
    EXPECT_EQ(reply, 0x1F);
    EXPECT_EQ(request(0xAF, reply), 0u);
    EXPECT_EQ(reply, 200);
}

TEST_F(Driver, BadPacketsAndUnknownCalls) {
    settings("");
    ASSERT_EQ(open(), 0u);
    struct Case {
        std::uint32_t category;
        std::uint32_t function;
        std::uint32_t parmLength;
        std::uint32_t dataLength;
        bool nullParm;
        std::uint32_t result;
    };
    const Case cases[] = {
        {0x80, 0xAC, 0, 0, false, 0xFF03}, // a request without room for its reply
        {0x80, 0xAC, 1, 2, false, 0xFF03},
        {0x80, 0xAC, 1, 0, true, 0xFF03}, // length 1, no buffer
        {0x80, 0xEC, 1, 0, false, 0xFF03},
        {0x80, 0xEC, 0, 2, false, 0xFF03},
        {0x80, 0xE0, 1, 1, false, 0xFF03},
        {0x80, 0xEC, 0, 0, false, 0xFF03}, // a data command sent without its data
        {0x80, 0xFF, 1, 0, false, 0xFF03},
        {0x80, 0x3F, 0, 2, false, 0xFF03},
        {0x81, 0, 19, 0, false, 0xFF03},
        {0x81, 0, 20, 2, false, 0xFF03},
        {0x81, 1, 4, 0, false, 0xFF03},
        {0x81, 2, 2, 0, false, 0xFF03},
        {0x81, 2, 4, 0, true, 0xFF03},
        {0x80, 0x0C, 0, 0, false, 0xFF06}, // 00RRPPMM with a low nibble of 0xC-0xF
        {0x80, 0x2F, 0, 0, false, 0xFF06},
        {0x80, 0xA8, 1, 0, false, 0xFF06}, // undefined request
        {0x80, 0xF0, 0, 0, false, 0xFF06},
        {0x80, 0x1FF, 0, 0, false, 0xFF06},
        {0x81, 3, 0, 0, false, 0xFF06},
        {0x82, 0, 0, 0, false, 0xFF06},
        {0x80, 0xB8, 0, 0, false, 0},
        {0x80, 0xE0, 1, 2, false, 0},
        {0x81, 2, 4, 0, false, 0},
    };
    for (const Case& c : cases) {
        std::uint8_t parm[20] = {100};
        std::uint8_t data[2] = {100, 0};
        std::uint32_t result =
            deviceIoctl(handle, c.category, c.function, c.nullParm ? nullptr : parm, c.parmLength,
                        nullptr, data, c.dataLength, nullptr);
        EXPECT_EQ(result, c.result) << std::hex << c.category << " " << c.function;
    }
}

TEST_F(Driver, UartModeTakesOnlyTheReset) {
    settings("");
    ASSERT_EQ(open(), 0u);
    std::uint8_t reply = 0;
    EXPECT_EQ(command(0x3F), 0u);
    EXPECT_EQ(commandData(0xEC, 1), 0xFF02u);
    EXPECT_EQ(command(0xB8), 0xFF02u);
    EXPECT_EQ(request(0xAC, reply), 0xFF02u);
    EXPECT_EQ(command(0x3F), 0xFF02u);
    EXPECT_EQ(command(0xFF), 0u); // no acknowledge there, yet it succeeds
    EXPECT_EQ(request(0xAC, reply), 0u);
    EXPECT_EQ(reply, 0x15);
    EXPECT_EQ(trace()[4], "ioctl 80 ac p=00 d=- -> ff02");
}

TEST_F(Driver, HandlesThatAreNotOpen) {
    settings("");
    Bytes bytes;
    handle = 0x401;
    EXPECT_EQ(command(0xFF), 0xFF04u); // nothing open at all
    EXPECT_EQ(read(bytes), 0xFF04u);
    EXPECT_EQ(write({0xF8}), 0xFF04u);
    EXPECT_EQ(deviceClose(handle), 0xFF04u);

    ASSERT_EQ(open(), 0u);
    std::uint32_t opened = handle;
    handle = opened + 1;
    EXPECT_EQ(command(0xFF), 0xFF04u);
    EXPECT_EQ(read(bytes), 0xFF04u);
    EXPECT_EQ(write({0xF8}), 0xFF04u);
    EXPECT_EQ(deviceClose(handle), 0xFF04u);
    handle = opened;
    EXPECT_EQ(deviceClose(handle), 0u);
    EXPECT_EQ(command(0xFF), 0xFF04u);
    EXPECT_EQ(deviceClose(handle), 0xFF04u);
    std::vector<std::string> expected = {
        "open MPU401 size=0 attr=0 flags=0001 mode=0042 -> 0",
        "ioctl 80 ff p=- d=- -> ff04",
        "read 20 -> ff04",
        "write 1 f8 -> ff04",
        "close -> ff04",
        "close -> 0",
    };
    EXPECT_EQ(trace(), expected);
}

TEST_F(Driver, SecondOpenLeavesTheFirstAlone) {
    settings("");
    ASSERT_EQ(open(), 0u);
    std::uint32_t second = 0;
    EXPECT_EQ(deviceOpen("MPU401", 0, 0, openFlags, openMode, &second), 0xFF05u);
    EXPECT_EQ(command(0xFF), 0u);
    EXPECT_EQ(deviceClose(handle), 0u);
    std::vector<std::string> expected = {
        "open MPU401 size=0 attr=0 flags=0001 mode=0042 -> 0",
        "open MPU401 size=0 attr=0 flags=0001 mode=0042 -> ff05",
        "ioctl 80 ff p=- d=- -> 0",
        "close -> 0",
    };
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(open(), 0u); // closed: opens again
}

TEST_F(Driver, OpenOutsideContractRefused) {
    struct Case {
        std::uint32_t size, attribute, flags, mode;
        const char* line;
    };
    const Case cases[] = {
        {1, 0, 0x0001, 0x0042, "open MPU401 size=1 attr=0 flags=0001 mode=0042 -> 57"},
        {0, 2, 0x0001, 0x0042, "open MPU401 size=0 attr=2 flags=0001 mode=0042 -> 57"},
        {0, 0, 0x0011, 0x0042, "open MPU401 size=0 attr=0 flags=0011 mode=0042 -> 57"},
        {0, 0, 0x0001, 0x0012, "open MPU401 size=0 attr=0 flags=0001 mode=0012 -> 57"},
    };
    settings("");
    // Each open of the process adds to the trace that the one before wrote.
    std::vector<std::string> traced;
    for (const Case& c : cases) {
        EXPECT_EQ(deviceOpen("MPU401", c.size, c.attribute, c.flags, c.mode, &handle), 87u);
        traced.push_back(c.line);
        EXPECT_EQ(trace(), traced);
    }
    EXPECT_EQ(deviceOpen("MPU401", 0, 0, openFlags, openMode, nullptr), 87u);
    EXPECT_EQ(command(0xFF), 0xFF04u);
}

TEST_F(Driver, InjectedFailuresByOccurrence) {
    settings("fail=ff#2:ff01,write:13,ac:ff02,info#1:ff03");
    ASSERT_EQ(open(), 0u);
    std::uint8_t reply = 0x77;
    std::uint8_t info[20] = {};
    EXPECT_EQ(deviceIoctl(handle, 0x81, 0, info, 20, nullptr, nullptr, 0, nullptr), 0xFF03u);
    EXPECT_EQ(deviceIoctl(handle, 0x81, 0, info, 20, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(command(0xFF), 0u);
    EXPECT_EQ(command(0xFF), 0xFF01u);
    EXPECT_EQ(command(0xFF), 0u);
    EXPECT_EQ(request(0xAC, reply), 0xFF02u);
    EXPECT_EQ(reply, 0x77); // a failed request writes nothing back
    EXPECT_EQ(request(0xAD, reply), 0u);
    EXPECT_EQ(write({0xF8}), 0x13u);
    EXPECT_EQ(write({0xF8}), 0x13u);
    std::vector<std::string> lines = trace();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "ioctl 81 00 p=0000000000000000000000000000000000000000 d=- -> ff03");
    EXPECT_EQ(lines[4], "ioctl 80 ff p=- d=- -> ff01");
    EXPECT_EQ(lines[6], "ioctl 80 ac p=77 d=- -> ff02");
    EXPECT_EQ(lines[9], "write 1 f8 -> 13");
}

TEST_F(Driver, FailedOpenLeavesNothingOpen) {
    settings("fail=open:2");
    EXPECT_EQ(open(), 2u);
    EXPECT_EQ(command(0xFF), 0xFF04u);
    EXPECT_EQ(trace(),
              std::vector<std::string>{"open MPU401 size=0 attr=0 flags=0001 mode=0042 -> 2"});
}

TEST_F(Driver, FailedCloseLeavesItToTheEnd) {
    std::string log = dir.file("out.log");
    settings("out=log:" + log + " fail=close:ff07");
    ASSERT_EQ(open(), 0u);
    EXPECT_EQ(command(0x3F), 0u);
    EXPECT_EQ(write({0x90, 0x3C, 0x40}), 0u);
    EXPECT_EQ(deviceClose(handle), 0xFF07u);
    EXPECT_EQ(command(0xFF), 0u); // still open
    deviceProcessEnd();
    deviceProcessEnd(); // twice does nothing more
    EXPECT_EQ(command(0xFF), 0xFF04u);
    // The note left on by the UART write is silenced, and the log is complete.
    EXPECT_EQ(lines(readFile(log)), (std::vector<std::string>{"0.000 90 3c 40", "0.000 80 3c 40"}));
    EXPECT_EQ(trace().back(), "ioctl 80 ff p=- d=- -> 0");
}

// The settings and the sources the open reads: one line on standard error, 0xFF07.
TEST_F(Driver, OpenFailsWithOneLine) {
    std::string script = dir.file("script.txt");
    writeFile(script, "10 midi 90 3c 40\n20 mid 80 3c 40\n");
    struct Case {
        std::string settings;
        std::string message;
        bool traced;
    };
    const std::vector<Case> cases = {
        {"speed=3", "MPU401: unknown setting 'speed=3'", false},
        {"tempo=300", "MPU401: bad value in 'tempo=300' (8 to 250)", false},
        {"script=" + script,
         "MPU401: script " + script + " line 2: unknown item 'mid' (midi or key)", true},
        {"script=" + dir.file("none.txt"),
         "MPU401: cannot read script '" + dir.file("none.txt") + "': No such file or directory",
         true},
        {"script=" + dir.path().string(),
         "MPU401: cannot read script '" + dir.path().string() + "': Is a directory", true},
        {"out=log:" + dir.file("no/such/out.log"),
         "MPU401: cannot write log '" + dir.file("no/such/out.log") +
             "': No such file or directory",
         true},
    };
    for (const Case& c : cases) {
        std::remove(tracePath.c_str());
        settings(c.settings);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(open(), 0xFF07u) << c.settings;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message + "\n");
        if (c.traced) {
            EXPECT_EQ(trace(), std::vector<std::string>{
                                   "open MPU401 size=0 attr=0 flags=0001 mode=0042 -> ff07"});
        } else {
            EXPECT_FALSE(std::filesystem::exists(tracePath)) << c.settings;
        }
        EXPECT_EQ(command(0xFF), 0xFF04u);
    }
    setenv("MPU401", ("trace=" + dir.file("no/such/trace")).c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open(), 0xFF07u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MPU401: cannot write trace '" +
                                                            dir.file("no/such/trace") +
                                                            "': No such file or directory\n");
}

// On the virtual clock a read that would wait moves time to the next event.
TEST_F(Driver, PlayOnTheVirtualClock) {
    std::string log = dir.file("out.log");
    settings("out=log:" + log);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(commandData(0xEC, 0x01), 0u);
    ASSERT_EQ(command(0xB8), 0u);
    ASSERT_EQ(command(0x0A), 0u);
    const std::vector<Bytes> events = {{0x00, 0x90, 0x3C, 0x40},
                                       {0x10, 0x80, 0x3C, 0x40},
                                       {0xF8},
                                       {0x10, 0x90, 0x3E, 0x40},
                                       {0x00, 0xFC}};
    for (const Bytes& event : events) {
        EXPECT_EQ(readSome(), Bytes{0xF0});
        EXPECT_EQ(write(event), 0u);
    }
    EXPECT_EQ(readSome(), Bytes{0xFC}); // all tracks ended
    EXPECT_EQ(command(0x05), 0u);
    EXPECT_EQ(deviceClose(handle), 0u);
    // 16 ticks of 5 ms, then 240 + 16 more.
    EXPECT_EQ(lines(readFile(log)),
              (std::vector<std::string>{"0.000 90 3c 40", "80.000 80 3c 40", "1360.000 90 3e 40",
                                        "1360.000 80 3e 40"}));
}

// Script MIDI IN reaches the host at its time; keys wait until taken, and time
// does not move while one waits.
TEST_F(Driver, ScriptOnTheVirtualClock) {
    std::string log = dir.file("out.log");
    std::string script = dir.file("script.txt");
    writeFile(script, "7.5 midi 90 3c 40\n"
                      "100 key esc\n"
                      "150 key up\n"
                      "160 midi fe\n");
    settings("out=log:" + log + " script=" + script);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(command(0x3F), 0u);
    EXPECT_TRUE(keyboard::machineSuppliesKeys());
    EXPECT_FALSE(keyboard::keyWaiting());
    Bytes bytes = readSome();
    EXPECT_EQ(bytes, (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(write(bytes), 0u); // echoed at 7.5 ms
    Bytes none;
    for (int i = 0; i < 100 && !keyboard::keyWaiting(); ++i) {
        EXPECT_EQ(read(none), 0u);
        EXPECT_TRUE(none.empty());
    }
    ASSERT_TRUE(keyboard::keyWaiting());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(read(none), 0u); // a key waits: time stands
    }
    EXPECT_EQ(write({0xF8}), 0u); // at 100 ms
    EXPECT_EQ(keyboard::readKey(), 27);
    EXPECT_FALSE(keyboard::keyWaiting());
    EXPECT_EQ(keyboard::readKey(), 0xE0); // waits for 150 ms: time jumps
    EXPECT_TRUE(keyboard::keyWaiting());
    EXPECT_EQ(keyboard::readKey(), 0x48);
    EXPECT_EQ(write({0xF8}), 0u);
    EXPECT_EQ(readSome(), Bytes{0xFE});
    // Nothing can happen any more: the one ESC that ends a virtual run.
    EXPECT_EQ(keyboard::readKey(), 27);
    EXPECT_EQ(keyboard::readKey(), -1);
    EXPECT_EQ(deviceClose(handle), 0u);
    EXPECT_FALSE(keyboard::machineSuppliesKeys());
    EXPECT_EQ(lines(readFile(log)),
              (std::vector<std::string>{"7.500 90 3c 40", "100.000 f8", "150.000 f8"}));
}

// A read on the real clock that finds nothing waits for a while; a script key
// read waits for its time. Only lower bounds: this machine may be slow.
TEST_F(Driver, RealClockWaits) {
    std::string script = dir.file("script.txt");
    writeFile(script, "30 key x\n");
    setenv("MPU401", ("out=none in=none script=" + script).c_str(), 1);
    auto start = std::chrono::steady_clock::now(); // before the open: the script counts from it
    ASSERT_EQ(open(), 0u);
    auto readStart = std::chrono::steady_clock::now();
    Bytes bytes;
    EXPECT_EQ(read(bytes), 0u);
    EXPECT_TRUE(bytes.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - readStart, std::chrono::milliseconds(9));
    EXPECT_EQ(keyboard::readKey(), 'x');
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(deviceClose(handle), 0u);
}

// A keyboard that hung up stays readable for ever; reads must not spin on it,
// but wait for the next thing due (here a script key).
TEST_F(Driver, HungUpKeyboardKeepsWaiting) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[1]);
    std::string script = dir.file("script.txt");
    writeFile(script, "40 key x\n");
    setenv("MPU401", ("out=none in=none script=" + script).c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(open(), 0u);
    testing_support::FakeSource hungUp({}, ends[0]);
    std::uint8_t block[20];
    std::uint32_t actual = 99;
    EXPECT_EQ(deviceRead(handle, block, sizeof block, &actual), 0u);
    EXPECT_EQ(actual, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    close(ends[0]);
}

// The process may end from the signal-handling thread, or the device close
// from another thread, while a read waits with nothing due (so without any
// deadline of its own): the end wakes it, and it finds the device gone.
TEST_F(Driver, EndOrCloseWakesAWaitingRead) {
    for (bool processEnd : {true, false}) {
        setenv("MPU401", "out=none in=none", 1);
        ASSERT_EQ(open(), 0u);
        // A keyboard that only a hang guard types on.
        int keyboard[2];
        ASSERT_EQ(pipe(keyboard), 0);
        testing_support::FakeSource guardKeys({}, keyboard[0]);
        std::atomic<bool> reading{false};
        std::atomic<bool> done{false};
        std::uint32_t last = 0;
        std::thread reader([&] {
            auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (last == 0 && std::chrono::steady_clock::now() < guard) {
                std::uint8_t block[20];
                std::uint32_t actual = 0;
                reading = true;
                last = deviceRead(handle, block, sizeof block, &actual);
            }
            done = true;
        });
        while (!reading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (processEnd) {
            deviceProcessEnd();
        } else {
            EXPECT_EQ(deviceClose(handle), 0u);
        }
        auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(done) << "the read slept on after the device went, " << processEnd;
        if (!done) {
            [[maybe_unused]] ssize_t typed = ::write(keyboard[1], "x", 1);
        }
        reader.join();
        close(keyboard[0]);
        close(keyboard[1]);
        EXPECT_EQ(last, 0xFF04u) << processEnd;
        EXPECT_EQ(command(0xFF), 0xFF04u);
    }
}

// A port that fails makes reads and writes fail from then on.
TEST_F(Driver, FailedPortFailsTheStream) {
    settings("out=log:/dev/full");
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(command(0x3F), 0u);
    std::uint32_t result = 0;
    for (int i = 0; i < 100000 && result == 0; ++i) {
        result = write({0x90, 0x3C, 0x40});
    }
    EXPECT_EQ(result, 0xFF07u);
    Bytes bytes;
    EXPECT_EQ(read(bytes), 0xFF07u);
    EXPECT_EQ(write({0xF8}), 0xFF07u);
    EXPECT_EQ(deviceClose(handle), 0xFF07u);
    EXPECT_EQ(trace().back(), "close -> ff07");
}

// A failing read takes the time an empty read would: on the virtual clock the
// time moves on to the next thing due, and while bytes wait for the host, 10 ms
// at most, so bytes that arrive meanwhile wait for the first read that
// succeeds. Reads that fail for ever still reach the end key, once the bytes
// have waited for a second.
TEST_F(Driver, FailingReadsMoveVirtualTime) {
    std::string script = dir.file("script.txt");
    writeFile(script, "50 midi 90 3c 40\n55 midi fe\n");
    struct Case {
        const char* name;
        const char* fail;
        std::vector<std::uint32_t> results;
        Bytes received; // by the reads that succeeded, in order
        int fewestReads;
        int mostReads; // before the end key
    };
    const std::vector<Case> cases = {
        {"a run of reads", "read#1:1f,read#2:1f", {0x1F, 0x1F, 0}, {0x90, 0x3C, 0x40, 0xFE}, 0, 2},
        // From 55 ms to 1000 ms in steps of 10 ms.
        {"every read", "read:1f", {0x1F, 0x1F, 0x1F}, {}, 80, 110},
    };
    for (const Case& c : cases) {
        settings("script=" + script + " fail=" + c.fail);
        ASSERT_EQ(open(), 0u);
        ASSERT_EQ(command(0x3F), 0u);
        Bytes received;
        for (std::uint32_t expected : c.results) {
            Bytes bytes;
            EXPECT_EQ(read(bytes), expected) << c.name;
            received.insert(received.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(received, c.received) << c.name;
        int reads = 0;
        for (; reads < 1000 && !keyboard::keyWaiting(); ++reads) {
            Bytes bytes;
            read(bytes);
        }
        EXPECT_TRUE(keyboard::keyWaiting()) << c.name;
        EXPECT_GE(reads, c.fewestReads) << c.name;
        EXPECT_LE(reads, c.mostReads) << c.name;
        EXPECT_EQ(deviceClose(handle), 0u);
    }
}

// On the real clock a failing read waits as an empty one would, for the next
// thing due (here a key): a program that reads on regardless does not spin.
// While the card holds bytes that a working read would have taken, the next
// try comes after a short while (10 ms), not at once and not never.
TEST_F(Driver, FailingReadsWaitOnRealClock) {
    struct Case {
        const char* name;
        const char* settings;
        const char* script; // before the key at 150 ms
        bool breakPort;     // write until the output port fails
        int maxReads;       // far below what a spin makes
    };
    const std::vector<Case> cases = {
        {"injected", "out=none fail=read:1f", "", false, 3},
        {"failed port", "out=log:/dev/full", "", true, 3},
        {"bytes held", "out=none fail=read:1f", "0 midi 90 3c 40\n", false, 40},
    };
    for (const Case& c : cases) {
        std::string script = dir.file("script.txt");
        writeFile(script, std::string(c.script) + "150 key esc\n");
        setenv("MPU401", (std::string("in=none script=") + script + " " + c.settings).c_str(), 1);
        ASSERT_EQ(open(), 0u);
        ASSERT_EQ(command(0x3F), 0u);
        for (int i = 0; c.breakPort && i < 100000 && write({0x90, 0x3C, 0x40}) == 0; ++i) {
        }
        int reads = 0;
        auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!keyboard::keyWaiting() && std::chrono::steady_clock::now() < guard) {
            Bytes bytes;
            EXPECT_NE(read(bytes), 0u) << c.name;
            ++reads;
        }
        EXPECT_TRUE(keyboard::keyWaiting()) << c.name;
        EXPECT_LE(reads, c.maxReads) << c.name;
        EXPECT_EQ(keyboard::readKey(), 27);
        deviceProcessEnd();
    }
}

// Every run on the virtual clock ends: once nothing but the card's idle marks
// can happen (script used up, no port feeding MIDI IN, no event of play due),
// the keyboard gives ESC once, and not before. Time then goes on for a
// program that reads on.
TEST_F(Driver, VirtualRunEndsWithOneEsc) {
    struct Case {
        const char* name;
        const char* script;
        std::uint8_t activeTracks; // 0: left as they are
        std::vector<std::uint8_t> commands;
        Bytes before;          // what the reads take before the end key comes
        std::vector<int> keys; // the keys taken, the end key last
        Bytes after;           // what reads that go on take next
    };
    const std::vector<Case> cases = {
        {"recording idle", "", 0, {0x22}, {}, {27}, {0xF8}},
        {"script bytes first",
         "100 midi 90 3c 40\n300 midi fe\n",
         0,
         {0x3F},
         {0x90, 0x3C, 0x40, 0xFE},
         {27},
         {}},
        {"script key first", "100 key x\n", 0, {0x3F}, {}, {'x', 27}, {}},
        // Play asks for data and waits for it: nothing is due until the host answers.
        {"play awaiting data", "", 0x01, {0xB8, 0x0A}, {0xF0}, {27}, {}},
    };
    for (const Case& c : cases) {
        std::string script = dir.file("script.txt");
        writeFile(script, c.script);
        settings("script=" + script);
        ASSERT_EQ(open(), 0u);
        if (c.activeTracks != 0) {
            ASSERT_EQ(commandData(0xEC, c.activeTracks), 0u);
        }
        for (std::uint8_t byte : c.commands) {
            ASSERT_EQ(command(byte), 0u);
        }
        Bytes taken;
        std::vector<int> keys;
        for (int i = 0; i < 100 && (keys.empty() || keys.back() != 27); ++i) {
            Bytes bytes;
            EXPECT_EQ(read(bytes), 0u);
            taken.insert(taken.end(), bytes.begin(), bytes.end());
            if (keyboard::keyWaiting()) {
                keys.push_back(keyboard::readKey());
            }
        }
        EXPECT_EQ(taken, c.before) << c.name;
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_FALSE(keyboard::keyWaiting()) << c.name;
        EXPECT_EQ(keyboard::readKey(), -1) << c.name; // once only
        if (!c.after.empty()) {
            EXPECT_EQ(readSome(), c.after) << c.name;
        }
        deviceProcessEnd();
    }
}

// A program that waits for a key and does not read gets the end key too, once
// nothing but what it leaves unread can happen; the bytes stay for its reads.
TEST_F(Driver, KeyWaitEndsWithBytesUnread) {
    std::string script = dir.file("script.txt");
    writeFile(script, "10 midi 90 3c 40\n");
    settings("script=" + script);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(command(0x3F), 0u);
    EXPECT_EQ(keyboard::readKey(), 27);
    EXPECT_EQ(readSome(), (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(keyboard::readKey(), -1);
    EXPECT_EQ(deviceClose(handle), 0u);
}

} // namespace

namespace {

using Clock = std::chrono::steady_clock;

// The threads of this process.
int threadCount() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        count += entry->d_name[0] != '.';
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count;
}

// Whether `fd` turns readable within `milliseconds`.
bool readable(int fd, int milliseconds) {
    pollfd polled{fd, POLLIN, 0};
    return poll(&polled, 1, milliseconds) == 1 && (polled.revents & POLLIN) != 0;
}

// On the virtual clock a read with a time lets at most that much pass, and
// returns with the bytes as soon as they come; 0 lets time pass as a read
// does, since only reads move it there.
TEST_F(Driver, TimedReadsOnTheVirtualClock) {
    std::string log = dir.file("out.log");
    std::string script = dir.file("script.txt");
    writeFile(script, "100 midi 90 3c 40\n250 midi fe\n");
    settings("out=log:" + log + " script=" + script);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(command(0x3F), 0u);
    Bytes bytes;
    EXPECT_EQ(readWithin(bytes, 30), 0u);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(write({0xF8}), 0u);
    EXPECT_EQ(readWithin(bytes, 1000), 0u);
    EXPECT_EQ(bytes, (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(write(bytes), 0u);
    EXPECT_EQ(readWithin(bytes, 0), 0u);
    EXPECT_EQ(bytes, Bytes{0xFE});
    EXPECT_EQ(write(bytes), 0u);
    EXPECT_EQ(deviceClose(handle), 0u);
    EXPECT_EQ(lines(readFile(log)),
              (std::vector<std::string>{"30.000 f8", "100.000 90 3c 40", "250.000 fe"}));
    std::vector<std::string> traced = trace();
    EXPECT_NE(std::find(traced.begin(), traced.end(), "read 20 within 1000 -> 0 903c40"),
              traced.end());
    EXPECT_NE(std::find(traced.begin(), traced.end(), "read 20 within 0 -> 0 fe"), traced.end());
}

// On the real clock with nothing due a read with a time ends when the time is
// up (0: at once), and one that bytes come to returns with them; a failing
// one with 0 fails at once. Lower bounds only, and a hang guard.
TEST_F(Driver, TimedReadsOnTheRealClock) {
    std::string script = dir.file("script.txt");
    writeFile(script, "300 midi 90 3c 40\n");
    setenv("MPU401", ("out=none in=none fail=read#3:ff07 script=" + script).c_str(), 1);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(command(0x3F), 0u);
    Bytes bytes;
    EXPECT_EQ(readWithin(bytes, 0), 0u);
    EXPECT_TRUE(bytes.empty());
    auto start = Clock::now();
    EXPECT_EQ(readWithin(bytes, 60), 0u);
    EXPECT_TRUE(bytes.empty());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(readWithin(bytes, 0), 0xFF07u);
    start = Clock::now();
    EXPECT_EQ(readWithin(bytes, 60000), 0u);
    EXPECT_EQ(bytes, (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the read waited its whole time";
    EXPECT_EQ(deviceClose(handle), 0u);
}

// The descriptor is readable while the card holds bytes for the program, on
// the real clock though the program does not read: a thread of the driver's
// brings the card to the present at its time, from the first call for the
// descriptor to the close. A port that failed makes it readable too.
TEST_F(Driver, DescriptorShowsBytesHeld) {
    std::string script = dir.file("script.txt");
    writeFile(script, "50 midi 90 3c 40\n");
    setenv("MPU401", ("out=none in=none script=" + script).c_str(), 1);
    int threads = threadCount();
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(command(0x3F), 0u);
    int fd = -1;
    ASSERT_EQ(deviceDescriptor(handle, &fd), 0u);
    int again = -1;
    EXPECT_EQ(deviceDescriptor(handle, &again), 0u);
    EXPECT_EQ(again, fd);
    EXPECT_EQ(threadCount(), threads + 1);
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_TRUE(readable(fd, 30000)) << "nothing woke at the script's time";
    Bytes bytes;
    EXPECT_EQ(readWithin(bytes, 0), 0u);
    EXPECT_EQ(bytes, (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_EQ(deviceClose(handle), 0u);
    EXPECT_EQ(threadCount(), threads);

    setenv("MPU401", "in=none out=log:/dev/full", 1);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(command(0x3F), 0u);
    ASSERT_EQ(deviceDescriptor(handle, &fd), 0u);
    for (int i = 0; i < 100000 && write({0x90, 0x3C, 0x40}) == 0; ++i) {
    }
    EXPECT_TRUE(readable(fd, 0));
    EXPECT_EQ(readWithin(bytes, 0), 0xFF07u);
    EXPECT_EQ(deviceClose(handle), 0xFF07u);

    // On the virtual clock, where only reads move time, it is always readable.
    settings("");
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(deviceDescriptor(handle, &fd), 0u);
    EXPECT_TRUE(readable(fd, 0));
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(trace().back(), "descriptor -> 0");
}

// A read that waits with nothing due lets a command of another thread
// through, and wakes for what the command made the card send.
TEST_F(Driver, CommandWakesOtherRead) {
    setenv("MPU401", "out=none in=none", 1);
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(commandData(0xEC, 0x01), 0u);
    ASSERT_EQ(command(0xB8), 0u);
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    Bytes taken;
    std::thread reader([&] {
        reading = true;
        for (auto guard = Clock::now() + std::chrono::minutes(1);
             taken.empty() && Clock::now() < guard && read(taken) == 0;) {
        }
        done = true;
    });
    while (!reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(command(0x0A), 0u); // play asks for track 1's data at once
    for (auto guard = Clock::now() + std::chrono::seconds(30); !done && Clock::now() < guard;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "the read slept on";
    if (!done) {
        deviceProcessEnd();
    }
    reader.join();
    EXPECT_EQ(taken, Bytes{0xF0});
}

// Settings in code stand in for the variable at every open until cleared; a
// bad one changes nothing and is refused with its line, which goes to the
// program's sink, not to standard error, while one is set.
TEST_F(Driver, SettingsAndLinesInCode) {
    setenv("MPU401", "bogus=1", 1);
    ASSERT_EQ(deviceConfigure(
                  ("clock=virtual out=none in=none adapter=Coded trace=" + tracePath).c_str()),
              0u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(open(), 0u);
        std::uint8_t info[20] = {};
        EXPECT_EQ(deviceIoctl(handle, 0x81, 0, info, 20, nullptr, nullptr, 0, nullptr), 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(info), "Coded");
        EXPECT_EQ(deviceClose(handle), 0u);
    }
    std::vector<std::string> said;
    setMessageSink(
        [](const char* line, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(line);
        },
        &said);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(deviceConfigure("adapter=Coded speed=3"), 0xFF07u);
    EXPECT_EQ(deviceRefusal(), "MPU401: unknown setting 'speed=3'");
    EXPECT_EQ(open(), 0u);
    EXPECT_EQ(deviceRefusal(), "");
    EXPECT_EQ(deviceClose(handle), 0u);
    EXPECT_EQ(deviceConfigure(nullptr), 0u);
    EXPECT_EQ(open(), 0xFF07u); // the variable again
    EXPECT_EQ(deviceRefusal(), "MPU401: unknown setting 'bogus=1'");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(said, (std::vector<std::string>{"MPU401: unknown setting 'speed=3'",
                                              "MPU401: unknown setting 'bogus=1'"}));
    setMessageSink(nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open(), 0xFF07u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MPU401: unknown setting 'bogus=1'\n");
    EXPECT_EQ(said.size(), 2u);
    // One trace for the three opens that had it: the open, the record and the
    // close, and the last without the record.
    EXPECT_EQ(trace().size(), 2u * 3u + 2u);
}

// An open refused without a line said still has its reason for the thread
// that tried it, and one that succeeds has none.
TEST_F(Driver, RefusedOpensSayWhyWhenAsked) {
    settings("fail=open#2:ff01");
    ASSERT_EQ(open(), 0u);
    EXPECT_EQ(deviceRefusal(), "");
    EXPECT_EQ(open(), 0xFF01u);
    EXPECT_EQ(deviceRefusal(), "MPU401: the open failed with ff01, as the fail setting asks");
    EXPECT_EQ(open(), 0xFF05u);
    EXPECT_EQ(deviceRefusal(),
              "MPU401: the device is open already (a process has one: close it first)");
    std::string otherThread = "-";
    std::thread([&] { otherThread = deviceRefusal(); }).join();
    EXPECT_EQ(otherThread, "");
    EXPECT_EQ(deviceClose(handle), 0u);
    EXPECT_EQ(deviceOpen("MPU401", 1, 0, openFlags, openMode, &handle), 87u);
    EXPECT_EQ(deviceRefusal(), "MPU401: the open asked for a size, attribute, flags or mode that "
                               "the driver does not take");
}

} // namespace
