// The "MPU401" driver: the device contract on top of the software card. Every
// call is traced, may be failed by the `fail` setting and has its packets
// checked; a call that reaches the card brings it to the present once
// (bringCardTo: the MIDI IN that arrived, then what fell due) before it acts.
// The open device is device.h's, its ports the port set's (portSet.h), the
// lines for a person the reports' (reports.h). Any call may come from any of
// the program's threads, and the end of the process from the signal-handling
// thread: each runs under the machine's mutex and ends by showing what it
// left on the program's descriptor and waking the other waits.
#include "driver.h"

#include "device.h"
#include "mpu401/protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mpu401 {

namespace {

using namespace std::chrono_literals;

/// The number the open hands out; any other handle is not open.
constexpr std::uint32_t deviceHandle = 0x401;

// The settings that deviceConfigure gave for the opens to come, in place of
// the MPU401 variable.
std::optional<std::string> configuredSettings;

// Why the calling thread's last open or configure failed; empty when it did not.
thread_local std::string refusal;

std::string hexCode(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", code);
    return text;
}

std::string hexOf(const void* bytes, std::size_t length) {
    if (bytes == nullptr) {
        return "-";
    }
    return hexPacket({static_cast<const std::uint8_t*>(bytes), length});
}

// A packet fits when it has exactly the length wanted and, if any, a buffer.
bool fits(const void* packet, std::uint32_t length, std::uint32_t wanted) {
    return length == wanted && (wanted == 0 || packet != nullptr);
}

// --- Control requests --------------------------------------------------------

struct IoctlCall {
    std::uint32_t function;
    std::uint8_t* parm;
    std::uint32_t parmLength;
    const std::uint8_t* data;
    std::uint32_t dataLength;
    bool wroteParm = false;
};

// The takes that the commands start and end, and MIDI IN's first use: a
// recording started, or UART mode, where the program reads what comes in.
void noteTake(Device& device, std::uint8_t command, Time now) {
    Transport record =
        isPlayRecordCommand(command) ? playRecordFields(command).record : Transport::none;
    bool records = record == Transport::start || record == Transport::continues;
    if (records || command == MPU_CMD_UART_MODE) {
        device.ports.inputUsed();
    }
    if (records) {
        device.ports.takeStarts(now);
    } else if (record == Transport::stop || command == MPU_CMD_RESET) {
        device.ports.takeEnds(now);
    }
}

// A command that starts or continues the card's sequencer, play or
// recording: the transport that the card follows (sync=jack) says afresh
// where it stands, since a start begins at the song's start.
void noteStart(Device& device, std::uint8_t command) {
    if (!isPlayRecordCommand(command)) {
        return;
    }
    PlayRecordFields fields = playRecordFields(command);
    for (Transport field : {fields.sequencer, fields.play, fields.record}) {
        if (field == Transport::start || field == Transport::continues) {
            device.ports.cardStarted();
            return;
        }
    }
}

std::uint32_t commandRequest(Device& device, IoctlCall& call) {
    if (call.function > 0xFF) {
        return MPU_ERR_ILLEGAL_COMMAND;
    }
    auto command = static_cast<std::uint8_t>(call.function);
    if (auto code = device.failures.check({CallKind::command, command})) {
        return *code;
    }
    if (!isDefinedCommand(command)) {
        return MPU_ERR_ILLEGAL_COMMAND;
    }
    bool request = isRequest(command);
    bool withData = carriesData(command);
    std::uint32_t parmWanted = request || withData ? 1 : 0;
    std::uint32_t dataWanted = withData ? 2 : 0;
    if (!fits(call.parm, call.parmLength, parmWanted) ||
        !fits(call.data, call.dataLength, dataWanted)) {
        return MPU_ERR_BUFFER_SIZE;
    }
    Time now = machine::now();
    bringCardTo(device, now);
    // The card takes the parameter byte as its data byte; the data packet is
    // the library's own copy of it.
    CommandReply reply = withData ? device.card->commandWithData(command, call.parm[0])
                                  : device.card->command(command);
    tellTempo(device);
    switch (reply.outcome) {
    case CommandOutcome::noAcknowledge:
        return MPU_ERR_NO_ACK;
    case CommandOutcome::illegal:
        return MPU_ERR_ILLEGAL_COMMAND;
    case CommandOutcome::acknowledged:
        break;
    }
    noteTake(device, command, now);
    noteStart(device, command);
    if (request) {
        if (!reply.reply) {
            return MPU_ERR_TIMEOUT;
        }
        call.parm[0] = *reply.reply;
        call.wroteParm = true;
    }
    return 0;
}

void fillInfo(const Device& device, std::uint8_t* record) {
    std::memset(record, 0, MPU_INFO_LENGTH);
    const std::string& adapter = device.settings.adapter;
    std::memcpy(record, adapter.data(),
                std::min<std::size_t>(adapter.size(), MPU_INFO_ADAPTER_LENGTH - 1));
    auto put16 = [record](std::size_t at, std::uint16_t value) {
        record[at] = static_cast<std::uint8_t>(value & 0xFF);
        record[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    put16(MPU_INFO_CHANNELS_OFFSET, device.settings.channels);
    put16(MPU_INFO_BANKS_OFFSET, device.settings.banks);
}

std::uint32_t driverRequest(Device& device, IoctlCall& call) {
    CallKind kind;
    std::uint32_t wanted = 0;
    switch (call.function) {
    case MPU_DRIVER_INFO:
        kind = CallKind::info;
        wanted = MPU_INFO_LENGTH;
        break;
    case MPU_DRIVER_MODE:
        kind = CallKind::mode;
        wanted = 2;
        break;
    case MPU_DRIVER_PARAMETER:
        kind = CallKind::param;
        wanted = 4;
        break;
    default:
        return MPU_ERR_ILLEGAL_COMMAND;
    }
    if (auto code = device.failures.check({kind, 0})) {
        return *code;
    }
    if (!fits(call.parm, call.parmLength, wanted) || !fits(call.data, call.dataLength, 0)) {
        return MPU_ERR_BUFFER_SIZE;
    }
    const std::uint8_t* p = call.parm;
    switch (kind) {
    case CallKind::info:
        fillInfo(device, call.parm);
        call.wroteParm = true;
        break;
    case CallKind::mode:
        device.mode = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        break;
    default:
        device.parameter =
            static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        break;
    }
    return 0;
}

std::string openLine(std::string_view name, std::uint32_t size, std::uint32_t attribute,
                     std::uint32_t openFlags, std::uint32_t openMode) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " size=%u attr=%u flags=%04x mode=%04x -> ", size,
                  attribute, openFlags, openMode);
    return "open " + std::string(name) + numbers;
}

// The settings of an open: those configured, else the MPU401 variable's.
std::string settingsText() {
    if (configuredSettings) {
        return *configuredSettings;
    }
    const char* environment = std::getenv("MPU401");
    return environment != nullptr ? environment : "";
}

// An open or configure refused: `line` is the reason the program can ask for.
std::uint32_t refuse(std::uint32_t code, std::string line) {
    refusal = std::move(line);
    return code;
}

// The same, after saying the line.
std::uint32_t refuseSaying(std::uint32_t code, const std::string& line) {
    say(line);
    return refuse(code, line);
}

} // namespace

std::uint32_t deviceOpen(std::string_view name, std::uint32_t size, std::uint32_t attribute,
                         std::uint32_t openFlags, std::uint32_t openMode, std::uint32_t* handle) {
    std::lock_guard lock(machine::mutex());
    DriverSettings settings;
    std::string error;
    if (!parseSettings(settingsText(), settings, error)) {
        return refuseSaying(MPU_ERR_GENERAL, error);
    }
    std::string line = openLine(name, size, attribute, openFlags, openMode);

    // A second open leaves the open device, its trace and its counts as they are.
    if (openDevice != nullptr) {
        std::optional<std::uint32_t> injected = openDevice->failures.check({CallKind::open, 0});
        std::uint32_t result = injected.value_or(MPU_ERR_ALREADY_OPEN);
        openDevice->trace.line(line + hexCode(result));
        return refuse(result, injected ? injectedFailureLine("open", result) : alreadyOpenLine());
    }

    auto device = std::make_unique<Device>();
    device->settings = std::move(settings);
    device->failures = FailurePlan(device->settings.failures);
    if (!device->settings.trace.empty() && !device->trace.open(device->settings.trace, error)) {
        return refuseSaying(MPU_ERR_GENERAL, error);
    }
    auto traced = [&](std::uint32_t result) {
        device->trace.line(line + hexCode(result));
        return result;
    };
    if (auto code = device->failures.check({CallKind::open, 0})) {
        return refuse(traced(*code), injectedFailureLine("open", *code));
    }
    if (handle == nullptr || size != 0 || attribute != 0 || openFlags != MPU_OPEN_FLAGS ||
        openMode != MPU_OPEN_MODE) {
        return refuse(traced(MPU_INVALID_PARAMETER), outsideContractLine());
    }
    if (!machine::start(!device->settings.virtualClock, device->settings.script, error)) {
        return refuseSaying(traced(MPU_ERR_GENERAL), error);
    }
    PortContext context{machine::clock().real(), machine::clock().origin()};
    // The card's tempo at reset, until the card says otherwise.
    std::optional<double> transportTempo;
    if (device->settings.followTransport) {
        transportTempo = device->settings.card.tempo;
    }
    if (!device->ports.open(device->settings.out, device->settings.in, transportTempo, context,
                            error)) {
        machine::stop();
        return refuseSaying(traced(MPU_ERR_GENERAL), error);
    }
    device->card = std::make_unique<Card>(device->settings.card, device->ports);
    // Play runs ahead by what the output asks for; on the virtual clock every
    // message leaves at its time anyway, and nothing is ever late.
    if (machine::clock().real()) {
        device->card->setLateLimit(lateLimit);
        device->card->setPlayLead(device->ports.playLead());
        device->card->setInputDelay(device->ports.inputDelay());
    }
    *handle = deviceHandle;
    traced(0);
    machine::join(*device);
    openDevice = std::move(device);
    refusal.clear();
    return 0;
}

std::uint32_t deviceIoctl(std::uint32_t handle, std::uint32_t category, std::uint32_t function,
                          void* parm, std::uint32_t parmLength, std::uint32_t* parmLengthInOut,
                          void* data, std::uint32_t dataLength, std::uint32_t* dataLengthInOut) {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr) {
        return MPU_ERR_NOT_OPEN;
    }
    Device& device = *openDevice;
    // The trace line is built only when there is a trace to write it to.
    std::string line;
    if (device.trace.active()) {
        char head[48];
        std::snprintf(head, sizeof head, "ioctl %02x %02x p=", category, function);
        line = head + hexOf(parm, parmLength) + " d=" + hexOf(data, dataLength) + " -> ";
    }

    IoctlCall call{function, static_cast<std::uint8_t*>(parm), parmLength,
                   static_cast<const std::uint8_t*>(data), dataLength};
    std::uint32_t result = MPU_ERR_ILLEGAL_COMMAND;
    if (handle != deviceHandle) {
        result = MPU_ERR_NOT_OPEN;
    } else if (category == MPU_IOCTL_COMMAND) {
        result = commandRequest(device, call);
    } else if (category == MPU_IOCTL_DRIVER) {
        result = driverRequest(device, call);
    }
    if (device.trace.active()) {
        line += hexCode(result);
        if (result == 0 && call.wroteParm) {
            line += " p=" + hexOf(parm, parmLength);
        }
        device.trace.line(line);
    }
    if (result == 0) {
        if (parmLengthInOut != nullptr) {
            *parmLengthInOut = parmLength;
        }
        if (dataLengthInOut != nullptr) {
            *dataLengthInOut = dataLength;
        }
    }
    afterCall(device);
    return result;
}

std::uint32_t deviceRead(std::uint32_t handle, void* buffer, std::uint32_t length,
                         std::uint32_t* actual) {
    return deviceReadWithin(handle, buffer, length, actual, -1);
}

std::uint32_t deviceReadWithin(std::uint32_t handle, void* buffer, std::uint32_t length,
                               std::uint32_t* actual, std::int32_t milliseconds) {
    std::unique_lock lock(machine::mutex());
    if (actual != nullptr) {
        *actual = 0;
    }
    if (openDevice == nullptr) {
        return MPU_ERR_NOT_OPEN;
    }
    Device* device = openDevice.get();
    auto finish = [&](std::uint32_t result, std::size_t count) {
        tellHostLoss(*device, false);
        if ((result != 0 || count > 0) && device->trace.active()) {
            std::string line = "read " + std::to_string(length);
            if (milliseconds >= 0) {
                line += " within " + std::to_string(milliseconds);
            }
            line += " -> " + hexCode(result);
            if (count > 0) {
                line += " " + hexOf(buffer, count);
            }
            device->trace.line(line);
        }
        if (actual != nullptr) {
            *actual = static_cast<std::uint32_t>(count);
        }
        afterCall(*device);
        return result;
    };
    if (handle != deviceHandle) {
        return finish(MPU_ERR_NOT_OPEN, 0);
    }
    std::optional<std::uint32_t> failure = device->failures.check({CallKind::read, 0});
    if (!failure && device->ports.failed()) {
        failure = MPU_ERR_GENERAL;
    }
    if (!failure && length == 0) {
        return finish(0, 0);
    }
    if (!failure && buffer == nullptr) {
        return finish(MPU_ERR_BUFFER_SIZE, 0);
    }
    std::span<std::uint8_t> into(static_cast<std::uint8_t*>(buffer), failure ? 0 : length);
    auto portCheck = [&] {
        if (!failure && device->ports.failed()) {
            failure = MPU_ERR_GENERAL;
        }
    };

    // A read that fails goes the same way as one that finds nothing, only
    // without taking any bytes: the card is brought to the present and the
    // read takes its time, so that a program that reads on regardless neither
    // spins nor, on the virtual clock, stops time.
    Time now = machine::now();
    bringCardTo(*device, now);
    portCheck();
    if (!failure) {
        device->failingSince.reset();
        if (std::size_t count = device->card->hostRead(into); count > 0) {
            return finish(0, count);
        }
    } else if (!device->failingSince) {
        device->failingSince = now;
    }
    if (milliseconds == 0 && machine::clock().real()) {
        return finish(failure.value_or(0), 0);
    }
    // A read with a time waits until bytes came or the time is up; one that
    // fails, once, as long as an empty read would.
    std::optional<Time> until;
    if (milliseconds > 0) {
        until = now + std::chrono::milliseconds(milliseconds);
    }
    while (true) {
        if (!machine::passTime(lock, *device, now, until)) {
            // Closed meanwhile from another thread: the device is gone.
            return MPU_ERR_NOT_OPEN;
        }
        portCheck();
        if (failure) {
            return finish(*failure, 0);
        }
        std::size_t count = device->card->hostRead(into);
        now = machine::now();
        if (count > 0 || !until || now >= *until) {
            return finish(0, count);
        }
    }
}

std::uint32_t deviceWrite(std::uint32_t handle, const void* buffer, std::uint32_t length,
                          std::uint32_t* actual) {
    std::lock_guard lock(machine::mutex());
    if (actual != nullptr) {
        *actual = 0;
    }
    if (openDevice == nullptr) {
        return MPU_ERR_NOT_OPEN;
    }
    Device& device = *openDevice;
    auto finish = [&](std::uint32_t result) {
        if (device.trace.active()) {
            device.trace.line("write " + std::to_string(length) + " " +
                              hexOf(length > 0 ? buffer : nullptr, length) + " -> " +
                              hexCode(result));
        }
        if (result == 0 && actual != nullptr) {
            *actual = length;
        }
        afterCall(device);
        return result;
    };
    if (handle != deviceHandle) {
        return finish(MPU_ERR_NOT_OPEN);
    }
    if (auto code = device.failures.check({CallKind::write, 0})) {
        return finish(*code);
    }
    if (device.ports.failed()) {
        return finish(MPU_ERR_GENERAL);
    }
    if (buffer == nullptr && length > 0) {
        return finish(MPU_ERR_BUFFER_SIZE);
    }
    Time now = machine::now();
    bringCardTo(device, now);
    if (length > 0) {
        device.card->hostWrite({static_cast<const std::uint8_t*>(buffer), length});
        tellRefused(device, false);
        tellTempo(device);
    }
    return finish(device.ports.failed() ? MPU_ERR_GENERAL : 0);
}

std::uint32_t deviceClose(std::uint32_t handle) {
    std::unique_lock lock(machine::mutex());
    if (openDevice == nullptr) {
        return MPU_ERR_NOT_OPEN;
    }
    Device& device = *openDevice;
    if (handle != deviceHandle) {
        device.trace.line("close -> " + hexCode(MPU_ERR_NOT_OPEN));
        return MPU_ERR_NOT_OPEN;
    }
    if (auto code = device.failures.check({CallKind::close, 0})) {
        // Failed on purpose: the device stays open, the process end finishes it.
        device.trace.line("close -> " + hexCode(*code));
        return *code;
    }
    tellHostLoss(device, true);
    tellLate(device, machine::now(), true);
    tellRefused(device, true);
    std::uint32_t result = closePorts(device) ? 0 : MPU_ERR_GENERAL;
    device.trace.line("close -> " + hexCode(result));
    machine::leave(device);
    openDevice = nullptr;
    machine::stop();
    endFollower(lock);
    return result;
}

void devicePause() {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr || openDevice->pause.since) {
        return;
    }
    Device& device = *openDevice;
    Time now = machine::now();
    bringCardTo(device, now);
    device.card->pause();
    device.pause.since = now;
    // The note-offs reach the port's peers before the process stops, and
    // then no one waits for it.
    device.ports.pause(machine::now());
}

void deviceResume() {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr || !openDevice->pause.since) {
        return;
    }
    Device& device = *openDevice;
    // Connected again first: the pause lasts until then.
    device.ports.resume();
    Time now = machine::now();
    device.pause.last = std::make_pair(*device.pause.since, now);
    device.pause.since.reset();
    bringCardTo(device, now);
    device.card->resume();
    // A read waiting meanwhile looks again at what is due.
    machine::wake();
}

bool deviceDeliveredAll() {
    std::lock_guard lock(machine::mutex());
    return deliveredEverything();
}

void deviceProcessEnd() {
    std::unique_lock lock(machine::mutex());
    if (openDevice == nullptr) {
        return;
    }
    openDevice->card->advance(machine::now());
    openDevice->card->silence();
    tellHostLoss(*openDevice, true);
    tellLate(*openDevice, machine::now(), true);
    tellRefused(*openDevice, true);
    closePorts(*openDevice);
    machine::leave(*openDevice);
    openDevice = nullptr;
    machine::stop();
    endFollower(lock);
}

std::uint32_t deviceDescriptor(std::uint32_t handle, int* descriptor) {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr) {
        return MPU_ERR_NOT_OPEN;
    }
    Device& device = *openDevice;
    std::uint32_t result = 0;
    if (handle != deviceHandle) {
        result = MPU_ERR_NOT_OPEN;
    } else if (descriptor == nullptr) {
        result = MPU_ERR_BUFFER_SIZE;
    } else if (!device.descriptor.make() || (machine::clock().real() && !followDescriptor())) {
        result = MPU_ERR_GENERAL;
    } else {
        *descriptor = device.descriptor.fd();
    }
    device.trace.line("descriptor -> " + hexCode(result));
    afterCall(device);
    return result;
}

void setMessageSink(MessageSink sink, void* context) {
    setLineSink(sink, context);
}

std::uint32_t deviceConfigure(const char* settings) {
    std::lock_guard lock(machine::mutex());
    if (settings == nullptr) {
        configuredSettings.reset();
    } else {
        DriverSettings parsed;
        std::string error;
        if (!parseSettings(settings, parsed, error)) {
            return refuseSaying(MPU_ERR_GENERAL, error);
        }
        configuredSettings = settings;
    }
    refusal.clear();
    return 0;
}

const std::string& deviceRefusal() {
    return refusal;
}

} // namespace mpu401
