// The device library against the recording fake of the services: what each
// operation sends, what it leaves in lastResult, what it refuses, what a
// failed open leaves behind and the line that says why, and what a handle
// takes once it is closed.
#include "mpu.h"
#include "fakeServices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using fake::Bytes;
using fake::Outcome;

// Drives the library's operations over scripted services and checks the recorded calls, the
// results and lastResult. A test usually takes a handle from openDevice, which forgets the open's
// own calls so that calls[0] belongs to the operation under test, then loads fake::script with
// outcomes in the order of the expected calls, and ends with closeQuietly. Script and record are
// global, so the fixture resets them on both sides of a test. expectIoctl compares one driver call
// in full, packets included. The error texts at the end need neither a handle nor the fake.
class MpuLibrary : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }

    // A handle from a successful open, with the open's calls forgotten.
    MpuHandle* openDevice() {
        MpuHandle* handle = mpuOpen("MPU401", 0);
        EXPECT_NE(handle, nullptr);
        // This drops scripted outcomes as well, so a test loads its script after taking the
        // handle, not before.
        fake::reset();
        return handle;
    }

    static void closeQuietly(MpuHandle* handle) {
        mpuClose(handle);
        // The close records a reset command and a close of its own; forgetting them keeps the next
        // part of a test counting from zero.
        fake::reset();
    }
};

// A null parm or data demands that the packet be absent, with a null pointer and length 0, and not
// merely empty.
void expectIoctl(const fake::Call& call, ULONG category, ULONG function, const Bytes* parm,
                 const Bytes* data) {
    EXPECT_EQ(call.service, "ioctl");
    EXPECT_EQ(call.handle, fake::fakeFile);
    EXPECT_EQ(call.category, category);
    EXPECT_EQ(call.function, function);
    EXPECT_EQ(call.hasParm, parm != nullptr);
    EXPECT_EQ(call.hasData, data != nullptr);
    if (parm != nullptr) {
        EXPECT_EQ(call.parmLength, parm->size());
        EXPECT_EQ(call.parm, *parm);
    } else {
        EXPECT_EQ(call.parmLength, 0u);
    }
    if (data != nullptr) {
        EXPECT_EQ(call.dataLength, data->size());
        EXPECT_EQ(call.data, *data);
    } else {
        EXPECT_EQ(call.dataLength, 0u);
    }
}

TEST_F(MpuLibrary, OpenSendsOpenModeAndInfo) {
    // The three outcomes follow the order of the calls: the file is opened, the mode word is sent,
    // then the information record is fetched.
    Outcome open;
    Outcome mode;
    Outcome info;
    // These are 14 of the record's 20 bytes: ten for the name with its zero padding, then two
    // words, low byte first. 0x10, 0x00 gives 16 channels and 0x02, 0x01 gives 0x0102 banks.
    info.parmBack = {'M', 'P', 'U', '-', '4', '0', '1', 0, 0, 0, 0x10, 0x00, 0x02, 0x01};
    fake::script = {open, mode, info};

    MpuHandle* handle = mpuOpen("MPU401", 0x1234);
    ASSERT_NE(handle, nullptr);

    ASSERT_EQ(fake::calls.size(), 3u);
    const fake::Call& call = fake::calls[0];
    EXPECT_EQ(call.service, "open");
    EXPECT_EQ(call.name, "MPU401");
    EXPECT_EQ(call.size, 0u);
    EXPECT_EQ(call.attribute, 0u);
    EXPECT_EQ(call.openFlags, 0x0001u);
    EXPECT_EQ(call.openMode, 0x0042u);
    EXPECT_FALSE(call.extendedAttributes);
    // The mode word 0x1234 travels low byte first.
    const Bytes modePacket = {0x34, 0x12};
    expectIoctl(fake::calls[1], 0x81, 1, &modePacket, nullptr);
    // The record goes out as 20 zero bytes, which is why the part that the driver leaves alone can
    // be expected to be zero afterwards.
    const Bytes infoPacket(20, 0);
    expectIoctl(fake::calls[2], 0x81, 0, &infoPacket, nullptr);

    // The explicit length of 7 brings the terminating zero into the comparison.
    EXPECT_EQ(std::string(handle->deviceName, 7), std::string("MPU401\0", 7));
    EXPECT_EQ(handle->hFile, fake::fakeFile);
    EXPECT_STREQ(handle->info.adapterType, "MPU-401");
    EXPECT_EQ(handle->info.channels, 16);
    EXPECT_EQ(handle->info.banks, 0x0102);
    for (std::uint8_t byte : handle->info.reserved) {
        EXPECT_EQ(byte, 0); // not filled by the driver, so still zero
    }
    EXPECT_EQ(handle->lastResult, 0);
    closeQuietly(handle);
}

TEST_F(MpuLibrary, DeviceNameCutToSixteen) {
    const char* longName = "ABCDEFGHIJKLMNOPQRST";
    MpuHandle* handle = mpuOpen(longName, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(fake::calls[0].name, longName); // opened under all 20 characters
    // Sixteen characters fill the field and leave no room for a terminator, so the bytes are
    // compared by count; a string comparison would run on past the field.
    EXPECT_EQ(std::memcmp(handle->deviceName, longName, 16), 0);
    closeQuietly(handle);

    handle = mpuOpen("M", 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->deviceName[0], 'M');
    // A short name must leave the whole rest of the field zero, not just the byte after it.
    for (int i = 1; i < 16; ++i) {
        EXPECT_EQ(handle->deviceName[i], '\0') << i;
    }
    closeQuietly(handle);
}

// Each step of the open failing: null back, the file closed only when it was
// open, and the line that says why for the thread that opened: the services'
// own, else one of the step that failed. The sanitizer build reports a handle
// that was not freed.
TEST_F(MpuLibrary, FailedOpenLeavesNothing) {
    // failingCall counts from 0 in the order open, mode, info, and expected lists the services up
    // to and including the clean-up.
    struct Case {
        const char* step;
        std::size_t failingCall;
        APIRET rc;
        std::string refusal; // what the services say of it
        std::vector<std::string> expected;
        std::string why;
    };
    // The two mode rows expect the same text for 0xFF07 and 0x1F, because a refused mode word is
    // reported as a general failure; the info row keeps its own code, 0xFF03.
    const std::vector<Case> cases = {
        {"open", 0, 0xFF07, "MPU401: unknown setting 'x'", {"open"}, "MPU401: unknown setting 'x'"},
        {"open, no reason", 0, 0x57, "", {"open"}, "MPU401: cannot be opened (code 0x57)"},
        {"mode",
         1,
         0xFF07,
         "",
         {"open", "ioctl", "close"},
         "MPU401: the driver refused the mode word (MPUFF07: General failure)"},
        {"mode with a platform code",
         1,
         0x1F,
         "",
         {"open", "ioctl", "close"},
         "MPU401: the driver refused the mode word (MPUFF07: General failure)"},
        {"info",
         2,
         0xFF03,
         "",
         {"open", "ioctl", "ioctl", "close"},
         "MPU401: the driver gave no information record (MPUFF03: Invalid buffer size)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        fake::reset();
        // The entries before the failing one are default outcomes and so succeed. The script ends
        // with the failure, so the close that cleans up succeeds as well.
        fake::script.resize(c.failingCall + 1);
        fake::script[c.failingCall].rc = c.rc;
        fake::refusal = c.refusal;
        EXPECT_EQ(mpuOpen("MPU401", 0), nullptr);
        EXPECT_EQ(fake::services(), c.expected);
        if (fake::calls.back().service == "close") {
            EXPECT_EQ(fake::calls.back().handle, fake::fakeFile);
        }
        // The null check has to come first, since the next line compares the pointer with a
        // std::string, which needs a real text.
        ASSERT_NE(mpuOpenFailure(), nullptr);
        EXPECT_EQ(mpuOpenFailure(), c.why);
        // It starts as a text, so finding null afterwards proves that the other thread asked and
        // has no failure of its own.
        const char* otherThread = "-";
        std::thread([&] { otherThread = mpuOpenFailure(); }).join();
        EXPECT_EQ(otherThread, nullptr);
    }
    EXPECT_EQ(mpuOpen(nullptr, 0), nullptr);
    EXPECT_STREQ(mpuOpenFailure(), "mpuOpen: no device name");
    fake::reset();
    closeQuietly(openDevice());
    // A successful open clears the line that the failed one before it left for this thread.
    EXPECT_EQ(mpuOpenFailure(), nullptr);
}

TEST_F(MpuLibrary, OpenUartSwitchesToUart) {
    MpuHandle* handle = mpuOpenUart("MPU401", 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(fake::calls.size(), 4u);
    // The first three calls are those of a plain open; the switch is a fourth, a command without
    // packets.
    expectIoctl(fake::calls[3], 0x80, 0x3F, nullptr, nullptr);
    EXPECT_EQ(handle->lastResult, 0);
    closeQuietly(handle);
}

TEST_F(MpuLibrary, OpenUartFailedUartCloses) {
    // Entries 0 to 2 let the plain open succeed and entry 3 fails the switch. The reset and the
    // close that follow find the script empty and succeed.
    fake::script.resize(4);
    fake::script[3].rc = 0xFF02;
    EXPECT_EQ(mpuOpenUart("MPU401", 0), nullptr);
    ASSERT_EQ(fake::services(),
              (std::vector<std::string>{"open", "ioctl", "ioctl", "ioctl", "ioctl", "close"}));
    expectIoctl(fake::calls[4], 0x80, 0xFF, nullptr, nullptr);
    // The line names the failed switch with its 0xFF02, although the reset after it went well.
    EXPECT_STREQ(mpuOpenFailure(), "MPU401: the card did not take UART mode (MPUFF02: No ACK)");
}

TEST_F(MpuLibrary, OpenUartNoOpenNoCommand) {
    fake::script.resize(1);
    // Nothing was opened, so neither the UART command nor a reset or close may follow.
    fake::script[0].rc = 2;
    EXPECT_EQ(mpuOpenUart("MPU401", 0), nullptr);
    EXPECT_EQ(fake::services(), std::vector<std::string>{"open"});
}

TEST_F(MpuLibrary, CloseResetsThenCloses) {
    // In the second round both the reset and the close fail with 0xFF01; a failed reset must not
    // keep the file from being closed.
    for (APIRET rc : {APIRET{0}, APIRET{0xFF01}}) {
        SCOPED_TRACE(rc);
        MpuHandle* handle = openDevice();
        fake::script.resize(2);
        fake::script[0].rc = rc;
        fake::script[1].rc = rc;
        mpuClose(handle);
        ASSERT_EQ(fake::services(), (std::vector<std::string>{"ioctl", "close"}));
        expectIoctl(fake::calls[0], 0x80, 0xFF, nullptr, nullptr);
        EXPECT_EQ(fake::calls[1].handle, fake::fakeFile);
        fake::reset();
    }
}

// Which command bytes each operation takes; a refused byte reaches no driver.
TEST_F(MpuLibrary, CommandGroupsCheckedFirst) {
    enum class Op { command, commandData, request };
    struct Case {
        Op op;
        std::uint8_t command;
        bool accepted;
    };
    // The rows sit on the edges of the groups: a plain command takes none of 0xA0 to 0xAF, a
    // command with data takes 0xD0 to 0xEF, and a request takes just 0xA0 to 0xAF. 0xD0 is also
    // accepted without data.
    const std::vector<Case> cases = {
        {Op::command, 0xA0, false},     {Op::command, 0xA5, false},
        {Op::command, 0xAF, false},     {Op::command, 0x00, true},
        {Op::command, 0x3F, true},      {Op::command, 0x9F, true},
        {Op::command, 0xB0, true},      {Op::command, 0xD0, true},
        {Op::command, 0xEC, true},      {Op::command, 0xFF, true},
        {Op::commandData, 0xD0, true},  {Op::commandData, 0xDF, true},
        {Op::commandData, 0xE0, true},  {Op::commandData, 0xEF, true},
        {Op::commandData, 0xCF, false}, {Op::commandData, 0xF0, false},
        {Op::commandData, 0xAC, false}, {Op::commandData, 0x00, false},
        {Op::request, 0xA0, true},      {Op::request, 0xAC, true},
        {Op::request, 0xAF, true},      {Op::request, 0x9F, false},
        {Op::request, 0xB0, false},     {Op::request, 0xFF, false},
    };
    MpuHandle* handle = openDevice();
    for (const Case& c : cases) {
        // The byte is widened to int because the stream would print a uint8_t as a character.
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " command 0x"
                                          << std::hex << static_cast<int>(c.command));
        fake::reset();
        // A marker that is neither outcome, so both the 0 and the illegal command code must have
        // been written by the call.
        handle->lastResult = 0x1234;
        std::uint8_t byte = 1;
        std::int16_t result = 0;
        switch (c.op) {
        case Op::command:
            result = mpuCommand(handle, c.command);
            break;
        case Op::commandData:
            result = mpuCommandData(handle, c.command, &byte, 1);
            break;
        case Op::request:
            result = mpuRequest(handle, c.command, &byte);
            break;
        }
        if (c.accepted) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(handle->lastResult, 0);
            ASSERT_EQ(fake::calls.size(), 1u);
            EXPECT_EQ(fake::calls[0].category, 0x80u);
            EXPECT_EQ(fake::calls[0].function, c.command);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(handle->lastResult, MPU_ERR_ILLEGAL_COMMAND);
            EXPECT_TRUE(fake::calls.empty());
        }
    }
    closeQuietly(handle);
}

TEST_F(MpuLibrary, CommandSendsNoPackets) {
    MpuHandle* handle = openDevice();
    EXPECT_EQ(mpuCommand(handle, 0xEC), 0);
    ASSERT_EQ(fake::calls.size(), 1u);
    expectIoctl(fake::calls[0], 0x80, 0xEC, nullptr, nullptr);
    closeQuietly(handle);
}

TEST_F(MpuLibrary, CommandDataPackets) {
    MpuHandle* handle = openDevice();
    std::uint8_t parameter = 0x01;
    // The parameter byte becomes the parameter packet, and the value 0x0201 a data packet of two
    // bytes, low byte first: 0x01, 0x02.
    EXPECT_EQ(mpuCommandData(handle, 0xEC, &parameter, 0x0201), 0);
    ASSERT_EQ(fake::calls.size(), 1u);
    const Bytes parm = {0x01};
    const Bytes data = {0x01, 0x02};
    expectIoctl(fake::calls[0], 0x80, 0xEC, &parm, &data);
    closeQuietly(handle);
}

TEST_F(MpuLibrary, RequestTakesTheReplyByte) {
    MpuHandle* handle = openDevice();
    std::uint8_t reply = 0x77;
    Outcome answer;
    // The reply comes back in the same packet that carried the byte out, so 0x77 is replaced by
    // 0x15.
    answer.parmBack = {0x15};
    fake::script = {answer};
    EXPECT_EQ(mpuRequest(handle, 0xAC, &reply), 0);
    ASSERT_EQ(fake::calls.size(), 1u);
    const Bytes parm = {0x77}; // goes with its current value
    expectIoctl(fake::calls[0], 0x80, 0xAC, &parm, nullptr);
    EXPECT_EQ(reply, 0x15);
    closeQuietly(handle);
}

// lastResult is the low 16 bits of what the service returned; the result is -1
// exactly when those are not zero. The handle stays usable after a failure.
TEST_F(MpuLibrary, OutcomesLeaveTheLow16Bits) {
    struct Case {
        APIRET rc;
        std::int16_t result;
        std::uint16_t lastResult;
    };
    // 0x0001FF02 is cut to 0xFF02 and fails, while 0x00010000 is cut to 0 and counts as success
    // although the service did not return 0.
    const std::vector<Case> cases = {
        {0, 0, 0},  {0xFF01, -1, 0xFF01},     {0xFF13, -1, 0xFF13},
        {2, -1, 2}, {0x0001FF02, -1, 0xFF02}, {0x00010000, 0, 0},
    };
    MpuHandle* handle = openDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        std::uint8_t byte = 0;
        for (int op = 0; op < 3; ++op) {
            // Each operation makes one service call, so each gets a fresh script with a single
            // outcome.
            fake::reset();
            fake::script.resize(1);
            fake::script[0].rc = c.rc;
            // The marker shows that success really writes 0 instead of leaving the field alone.
            handle->lastResult = 0x4444;
            const std::int16_t result = op == 0   ? mpuCommand(handle, 0x05)
                                        : op == 1 ? mpuCommandData(handle, 0xE0, &byte, 100)
                                                  : mpuRequest(handle, 0xAF, &byte);
            EXPECT_EQ(result, c.result) << "op " << op;
            EXPECT_EQ(handle->lastResult, c.lastResult) << "op " << op;
        }
    }
    closeQuietly(handle);
}

TEST_F(MpuLibrary, DriverSettingsSendPackets) {
    MpuHandle* handle = openDevice();

    EXPECT_EQ(mpuSetParameter(handle, 0x12345678), 0);
    // The parameter is sent as four bytes, low byte first, where the mode word has two.
    const Bytes parameterPacket = {0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(fake::calls.size(), 1u);
    expectIoctl(fake::calls[0], 0x81, 2, &parameterPacket, nullptr);

    // These two operations judge the whole return code: 0x00010000, a success for a command, fails
    // here. Whatever the code was, lastResult becomes the general failure.
    for (APIRET rc : {APIRET{0xFF06}, APIRET{2}, APIRET{0x00010000}}) {
        SCOPED_TRACE(rc);
        fake::reset();
        fake::script = {Outcome{rc, {}, {}, false, 0}, Outcome{rc, {}, {}, false, 0}};
        handle->lastResult = 0;
        EXPECT_EQ(mpuSetMode(handle, 0), -1);
        EXPECT_EQ(handle->lastResult, MPU_ERR_GENERAL);
        handle->lastResult = 0;
        EXPECT_EQ(mpuSetParameter(handle, 0), -1);
        EXPECT_EQ(handle->lastResult, MPU_ERR_GENERAL);
    }

    // Success leaves the code of the failed command before it.
    fake::reset();
    // Only the command is scripted to fail; the two settings after it run on an empty script and
    // succeed.
    fake::script.resize(1);
    fake::script[0].rc = 0xFF01;
    EXPECT_EQ(mpuCommand(handle, 0x0A), -1);
    EXPECT_EQ(mpuSetMode(handle, 7), 0);
    EXPECT_EQ(mpuSetParameter(handle, 7), 0);
    EXPECT_EQ(handle->lastResult, 0xFF01);
    closeQuietly(handle);
}

TEST_F(MpuLibrary, WriteGivesTheCount) {
    MpuHandle* handle = openDevice();
    const std::uint8_t event[] = {0x00, 0x90, 0x3C, 0x40};
    EXPECT_EQ(mpuWrite(handle, event, 4), 4);
    ASSERT_EQ(fake::calls.size(), 1u);
    EXPECT_EQ(fake::calls[0].service, "write");
    EXPECT_EQ(fake::calls[0].handle, fake::fakeFile);
    EXPECT_EQ(fake::calls[0].bytes, Bytes(event, event + 4));
    EXPECT_EQ(handle->lastResult, 0);

    // The fourth and fifth fields make the service report 2 of the 4 bytes. A short write is a
    // success that gives the smaller count.
    fake::script = {Outcome{0, {}, {}, true, 2}};
    EXPECT_EQ(mpuWrite(handle, event, 4), 2); // taken in part

    fake::script = {Outcome{0xFF07, {}, {}, false, 0}};
    EXPECT_EQ(mpuWrite(handle, event, 4), -1);
    EXPECT_EQ(handle->lastResult, 0xFF07);
    closeQuietly(handle);
}

TEST_F(MpuLibrary, ReadDeliversTheBytes) {
    MpuHandle* handle = openDevice();
    std::uint8_t buffer[20] = {};

    fake::script = {Outcome{0, {}, {0xF0, 0xFC}, false, 0}};
    // An old error is planted before the read: unlike the mode and parameter calls, a successful
    // read clears it.
    handle->lastResult = 0xFF01;
    EXPECT_EQ(mpuRead(handle, buffer, 20), 2);
    EXPECT_EQ(fake::calls[0].length, 20u);
    EXPECT_EQ(buffer[0], 0xF0);
    EXPECT_EQ(buffer[1], 0xFC);
    EXPECT_EQ(handle->lastResult, 0);

    // An empty script answers with success and no bytes, which has to give 0 and not the -1 of a
    // failure.
    fake::script.clear();
    handle->lastResult = 0xFF01;
    EXPECT_EQ(mpuRead(handle, buffer, 20), 0); // nothing waiting
    EXPECT_EQ(handle->lastResult, 0);

    // The bits above the low 16 are dropped for reads too, so 0x0001FF07 leaves 0xFF07.
    fake::script = {Outcome{0x0001FF07, {}, {}, false, 0}};
    EXPECT_EQ(mpuRead(handle, buffer, 20), -1);
    EXPECT_EQ(handle->lastResult, 0xFF07);

    // A service that claims more than was asked for is not believed.
    fake::script = {Outcome{0, {}, {}, true, 0x12345}};
    // The claimed 0x12345 is 74565, which would not even fit the 16-bit result; it is held to the
    // 20 bytes asked for.
    EXPECT_EQ(mpuRead(handle, buffer, 20), 20);
    closeQuietly(handle);
}

TEST_F(MpuLibrary, BadLengthsAreRefusedFirst) {
    MpuHandle* handle = openDevice();
    std::uint8_t buffer[4] = {};
    struct Case {
        const char* what;
        std::int16_t result;
    };
    // The calls run while the array is being filled, row by row, so the lastResult checked after
    // the loop is the one left by the last row. The command with data is refused for its null
    // pointer even though its value is 0.
    const Case cases[] = {
        {"write -1", mpuWrite(handle, buffer, -1)},
        {"read -1", mpuRead(handle, buffer, -1)},
        {"write -32768", mpuWrite(handle, buffer, -32768)},
        {"read -32768", mpuRead(handle, buffer, -32768)},
        {"write null", mpuWrite(handle, nullptr, 4)},
        {"read null", mpuRead(handle, nullptr, 4)},
        {"command data null", mpuCommandData(handle, 0xE0, nullptr, 0)},
        {"request null", mpuRequest(handle, 0xAC, nullptr)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -1) << c.what;
    }
    EXPECT_EQ(handle->lastResult, MPU_ERR_BUFFER_SIZE);
    EXPECT_TRUE(fake::calls.empty());
    closeQuietly(handle);
}

TEST_F(MpuLibrary, NullHandleSendsNothing) {
    std::uint8_t byte = 0;
    // The commands used here, 0xFF, 0xE0 and 0xAC, belong to the groups their operations accept,
    // and the byte is real, so the null handle is the reason for each refusal.
    EXPECT_EQ(mpuSetMode(nullptr, 0), -1);
    EXPECT_EQ(mpuSetParameter(nullptr, 0), -1);
    EXPECT_EQ(mpuCommand(nullptr, 0xFF), -1);
    EXPECT_EQ(mpuCommandData(nullptr, 0xE0, &byte, 0), -1);
    EXPECT_EQ(mpuRequest(nullptr, 0xAC, &byte), -1);
    EXPECT_EQ(mpuWrite(nullptr, &byte, 1), -1);
    EXPECT_EQ(mpuRead(nullptr, &byte, 1), -1);
    mpuClose(nullptr);
    EXPECT_EQ(mpuOpen(nullptr, 0), nullptr);
    EXPECT_TRUE(fake::calls.empty());
}

// A read with a time hands the time on (any below 0 is a plain read); the
// descriptor comes from the services; both leave lastResult as a read does.
TEST_F(MpuLibrary, TimedReadAndDescriptor) {
    MpuHandle* handle = openDevice();
    std::uint8_t buffer[20] = {};
    // One outcome for each of the three reads below: a single byte first, then nothing twice.
    fake::script = {Outcome{0, {}, {0xF0}, false, 0}, Outcome{}, Outcome{}};
    EXPECT_EQ(mpuReadTimeout(handle, buffer, 20, 250), 1);
    EXPECT_EQ(mpuReadTimeout(handle, buffer, 20, 0), 0);
    // A time of 0 still goes to the timed service; -7 goes to the plain read, which has no time to
    // pass on.
    EXPECT_EQ(mpuReadTimeout(handle, buffer, 20, -7), 0);
    ASSERT_EQ(fake::services(), (std::vector<std::string>{"readWithin", "readWithin", "read"}));
    EXPECT_EQ(fake::calls[0].milliseconds, 250);
    EXPECT_EQ(fake::calls[1].milliseconds, 0);
    // The null buffer is refused with the same code as in a plain read, whatever the time.
    EXPECT_EQ(mpuReadTimeout(handle, nullptr, 4, 10), -1);
    EXPECT_EQ(handle->lastResult, MPU_ERR_BUFFER_SIZE);
    fake::script = {Outcome{0xFF07, {}, {}, false, 0}};
    EXPECT_EQ(mpuReadTimeout(handle, buffer, 20, 10), -1);
    EXPECT_EQ(handle->lastResult, 0xFF07);

    // The fake hands out the count field as the descriptor whether or not reportCount is set, so 7
    // comes back with the flag false.
    fake::script = {Outcome{0, {}, {}, false, 7}, Outcome{0xFF04, {}, {}, false, 0}};
    EXPECT_EQ(mpuPollDescriptor(handle), 7);
    EXPECT_EQ(handle->lastResult, 0);
    EXPECT_EQ(mpuPollDescriptor(handle), -1);
    EXPECT_EQ(handle->lastResult, 0xFF04);
    EXPECT_EQ(mpuReadTimeout(nullptr, buffer, 20, 10), -1);
    EXPECT_EQ(mpuPollDescriptor(nullptr), -1);
    closeQuietly(handle);
}

// The settings and the sink go to the services as given; a refused setting
// gives -1 and the services' line through mpuOpenFailure.
TEST_F(MpuLibrary, SettingsAndSinkHandedOn) {
    EXPECT_EQ(mpuConfigure("clock=virtual"), 0);
    EXPECT_EQ(mpuOpenFailure(), nullptr);
    // The script is loaded after the first call, which succeeded on an empty one, so the failure
    // falls on the second.
    fake::script = {Outcome{0xFF07, {}, {}, false, 0}};
    fake::refusal = "MPU401: unknown setting 'speed=3'";
    EXPECT_EQ(mpuConfigure("speed=3"), -1);
    EXPECT_STREQ(mpuOpenFailure(), "MPU401: unknown setting 'speed=3'");
    // fake::refusal still holds the old line here, so the null that follows shows that a success
    // clears the failure without consulting the services' text.
    EXPECT_EQ(mpuConfigure(nullptr), 0);
    EXPECT_EQ(mpuOpenFailure(), nullptr);
    mpuSetMessageHandler(nullptr, nullptr);
    ASSERT_EQ(fake::services(),
              (std::vector<std::string>{"configure", "configure", "configure", "sink"}));
    EXPECT_EQ(fake::calls[0].name, "clock=virtual");
    EXPECT_EQ(fake::calls[2].name, "-");
}

// A close from another thread while a read waits: the services' close wakes
// the read, and mpuClose returns only once the read has come back from the
// services and left the library, however long its way out; the read gives -1.
TEST_F(MpuLibrary, CloseWaitsForAWaitingRead) {
    MpuHandle* handle = openDevice();
    // The last field makes the read wait for the close; once woken it returns the not-open code,
    // which the library turns into -1.
    fake::script = {Outcome{MPU_ERR_NOT_OPEN, {}, {}, false, 0, true}};
    std::int16_t got = 0;
    std::thread reader([&] {
        std::uint8_t buffer[20];
        got = mpuRead(handle, buffer, 20);
    });
    // The close is held back until the read is inside the services. Closing earlier could let the
    // reset command take the scripted outcome, and no read would be waiting.
    fake::awaitWaitingRead();
    mpuClose(handle);
    // This is sampled before the join, because the join itself would give the read time to come
    // back. The fake's 50 ms pause keeps the flag false for a close that returns too early.
    bool back = fake::waitingReadBack();
    reader.join();
    // got is written by the reader thread and may be looked at only after the join above.
    EXPECT_TRUE(back) << "the close went on while the read was still in the services";
    EXPECT_EQ(got, -1);
    // The reset command goes out while the read is still waiting; it is the close after it that
    // wakes the read.
    EXPECT_EQ(fake::services(), (std::vector<std::string>{"read", "ioctl", "close"}));
}

// A call on a handle that was closed, as a reader thread's next one after a
// close of another thread, is refused and reaches nothing: until the next
// close the library keeps the handle for that. A second close does nothing.
TEST_F(MpuLibrary, ClosedHandleTakesNoCall) {
    MpuHandle* handle = openDevice();
    mpuClose(handle);
    // With the first close forgotten, the empty record at the end covers the four refused calls
    // and the second close together.
    fake::reset();
    std::uint8_t buffer[20] = {};
    EXPECT_EQ(mpuRead(handle, buffer, 20), -1);
    EXPECT_EQ(handle->lastResult, MPU_ERR_NOT_OPEN);
    EXPECT_EQ(mpuReadTimeout(handle, buffer, 20, 0), -1);
    EXPECT_EQ(mpuCommand(handle, 0x05), -1);
    EXPECT_EQ(mpuPollDescriptor(handle), -1);
    mpuClose(handle);
    EXPECT_TRUE(fake::calls.empty());
}

TEST(MpuErrorText, ChosenByTheLowEightBits) {
    struct Case {
        std::uint16_t code;
        const char* text;
    };
    // 0x0107 is cut to 0x07 and gives the general failure, and 0x0002 gives the same text as
    // 0xFF02. From 0x08 on, as with 0x13 and 0xFF, the low byte has no text of its own.
    const Case cases[] = {
        {0x0000, "MPUFF00: No error"},        {0xFF00, "MPUFF00: No error"},
        {0xFF01, "MPUFF01: Command timeout"}, {0xFF02, "MPUFF02: No ACK"},
        {0x0002, "MPUFF02: No ACK"},          {0x0003, "MPUFF03: Invalid buffer size"},
        {0xFF04, "MPUFF04: Device not open"}, {0xFF05, "MPUFF05: Device already open"},
        {0xFF06, "MPUFF06: Illegal command"}, {0xFF07, "MPUFF07: General failure"},
        {0xFF08, "MPU: UNKNOWN ERROR"},       {0x0013, "MPU: UNKNOWN ERROR"},
        {0x00FF, "MPU: UNKNOWN ERROR"},       {0x0107, "MPUFF07: General failure"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(mpuErrorText(c.code), c.text) << std::hex << c.code;
    }
}

} // namespace
