// The contract that every port keeps, driven through the ports' own open and
// close: an open gives a port, no port, or an error with one line; a close says
// whether everything was delivered; no port ever prints. And the driver's `auto`,
// which says so in one line when it finds nothing to connect to.
#include "driver.h"
#include "port.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace mpu401;
using testing_support::TempDir;

namespace {

const std::uint8_t noteOn[] = {0x90, 0x3C, 0x40};

// Every JACK client of this process asks a server that does not exist.
void noJackServer() {
    setenv("JACK_DEFAULT_SERVER", "mpu401-test-no-such-server", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
}

struct OpenCase {
    std::string name;
    std::function<OutputOpened(const TempDir&)> open;
    OpenOutcome outcome;
    std::string error; // the line an error gives ("" for a port)
    std::function<void(const TempDir&)> beforeClose = [](const TempDir&) {};
    std::string closeError = ""; // the line a failed close gives ("" when delivered)
};

TEST(PortContract, OutputOpenAndClose) {
    noJackServer();
    const std::vector<OpenCase> cases = {
        {"log file", [](const TempDir& d) { return openLogPort(d.file("out.log"), {}); },
         OpenOutcome::port, ""},
        {"log in a missing folder",
         [](const TempDir& d) { return openLogPort(d.file("no/out.log"), {}); }, OpenOutcome::error,
         "MPU401: cannot write log '<dir>/no/out.log': No such file or directory"},
        {"log on a full device", [](const TempDir&) { return openLogPort("/dev/full", {}); },
         OpenOutcome::port, "", [](const TempDir&) {},
         "MPU401: cannot write log '/dev/full': No space left on device"},
        {"smf file", [](const TempDir& d) { return openSmfPort(d.file("out.mid"), {}); },
         OpenOutcome::port, ""},
        {"smf in a missing folder",
         [](const TempDir& d) { return openSmfPort(d.file("no/out.mid"), {}); }, OpenOutcome::error,
         "MPU401: cannot write '<dir>/no/out.mid': "},
        {"smf whose folder went away",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.path() / "gone");
             return openSmfPort(d.file("gone/out.mid"), {});
         },
         OpenOutcome::port, "",
         [](const TempDir& d) { std::filesystem::remove_all(d.path() / "gone"); },
         "MPU401: cannot write '<dir>/gone/out.mid': "},
        {"jack without a server", [](const TempDir&) { return openJackOutput("", {}); },
         OpenOutcome::error, "MPU401: "},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto expand = [&](std::string text) {
            if (auto at = text.find("<dir>"); at != std::string::npos) {
                text.replace(at, 5, dir.path().string());
            }
            return text;
        };
        ::testing::internal::CaptureStderr();
        OutputOpened opened = c.open(dir);
        EXPECT_EQ(opened.outcome, c.outcome);
        EXPECT_EQ(opened.port != nullptr, c.outcome == OpenOutcome::port);
        // An error's line begins with what it names and is one line; a port has none.
        EXPECT_EQ(opened.error.substr(0, expand(c.error).size()), expand(c.error));
        EXPECT_EQ(opened.error.empty(), c.error.empty());
        EXPECT_EQ(opened.error.find('\n'), std::string::npos);
        if (opened.port != nullptr) {
            EXPECT_TRUE(opened.port->send(noteOn, Time(0), Time(0)));
            c.beforeClose(dir);
            PortClosed closed = opened.port->close(Time(0));
            EXPECT_EQ(closed.delivered, c.closeError.empty());
            EXPECT_EQ(closed.error.substr(0, expand(c.closeError).size()), expand(c.closeError));
            EXPECT_EQ(closed.error.empty(), c.closeError.empty());
            EXPECT_EQ(closed.error.find('\n'), std::string::npos);
            // A second close has nothing left to deliver.
            EXPECT_TRUE(opened.port->close(Time(0)).delivered);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST(PortContract, InputWithoutServer) {
    noJackServer();
    ::testing::internal::CaptureStderr();
    InputOpened opened = openJackInput("", {});
    EXPECT_EQ(opened.outcome, OpenOutcome::error);
    EXPECT_EQ(opened.port, nullptr);
    EXPECT_EQ(opened.error.rfind("MPU401: ", 0), 0u) << opened.error;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// `auto` that finds neither a JACK server nor a sequencer opens with no ports,
// and says so in one line naming both.
TEST(PortContract, AutoFallbackSaysSo) {
    noJackServer();
    if (alsaSequencerPresent()) {
        GTEST_SKIP() << "this machine has an ALSA sequencer, which `auto` would take";
    }
    struct Case {
        std::string settings;
        std::string line; // "" when nothing is said
    };
    const std::string found = "MPU401: found neither a JACK server nor an ALSA sequencer: ";
    const std::vector<Case> cases = {
        {"", found + "MIDI OUT and MIDI IN are not connected (as with out=none in=none)\n"},
        {"out=auto in=none", found + "MIDI OUT is not connected (as with out=none)\n"},
        {"out=none", found + "MIDI IN is not connected (as with in=none)\n"},
        {"out=none in=none", ""},
    };
    for (const Case& c : cases) {
        setenv("MPU401", ("clock=virtual " + c.settings).c_str(), 1);
        std::uint32_t handle = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(deviceOpen("MPU401", 0, 0, 0x0001, 0x0042, &handle), 0u) << c.settings;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.settings;
        EXPECT_EQ(deviceClose(handle), 0u);
    }
    unsetenv("MPU401");
}

// A close that could not deliver fails the device's close, and the driver says
// why in the port's one line.
TEST(PortContract, FailedCloseIsReported) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "gone");
    std::string file = dir.file("gone/out.mid");
    setenv("MPU401", ("clock=virtual in=none out=smf:" + file).c_str(), 1);
    std::uint32_t handle = 0;
    ASSERT_EQ(deviceOpen("MPU401", 0, 0, 0x0001, 0x0042, &handle), 0u);
    std::filesystem::remove_all(dir.path() / "gone");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(deviceClose(handle), 0xFF07u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("MPU401: cannot write '" + file + "': ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    unsetenv("MPU401");
}

} // namespace
