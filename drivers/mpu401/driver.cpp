// The "MPU401" driver: the device contract on top of the software card. Every
// call is traced, may be failed by the `fail` setting and has its packets
// checked; a call that reaches the card brings it to the present once
// (bringCardTo: the MIDI IN that arrived, then what fell due) before it acts.
// The ports are the port set's (portSet.h), the lines for a person the
// reports' (reports.h). One device a process, under the machine's mutex: the
// end of the process may come from the signal-handling thread.
#include "driver.h"

#include "card/card.h"
#include "machine/machine.h"
#include "mpu401/protocol.h"
#include "portSet.h"
#include "reports.h"
#include "settings.h"
#include "trace.h"

#include <algorithm>
#include <array>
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

/// The longest a failing read waits while the card holds bytes for the host,
/// which a read that worked would have taken at once: the program's next try
/// comes after this, not in a spin, and not never.
constexpr Time failedReadRetry = 10ms;
/// How long bytes held for the host count, on the virtual clock, as something
/// still to come while every read fails: a run of failures ends and the bytes
/// are read, but failures that go on end the run.
constexpr Time failedReadSpan = 1s;

// Whether every device closed in this process delivered what it was sent.
bool deliveredAll = true;

// The program's pause (Ctrl-Z): since when, and the last one's span, in
// which input that arrived is dropped.
struct ProgramPause {
    std::optional<Time> since;
    std::optional<std::pair<Time, Time>> last;

    bool covers(Time arrival) const {
        return (since && arrival >= *since) ||
               (last && arrival >= last->first && arrival <= last->second);
    }
};

// The device, and its part in the machine's wait: the card's next event, the
// script's MIDI IN, the ports' descriptors, and the bytes held for the host.
struct Device final : machine::Source {
    DriverSettings settings;
    Trace trace;
    FailurePlan failures;
    PortSet ports; // before the card, which plays into them
    std::unique_ptr<Card> card;
    Reports reports;
    std::optional<Time> failingSince; // the first of the failing reads in a row
    ProgramPause pause;
    std::uint16_t mode = 0;
    std::uint32_t parameter = 0;

    bool liveInput() const override { return ports.liveInput(); }

    // The earliest of: the card's next event, the next script item after
    // `now`, the late output's line, MIDI IN's source gone; and, for a failing
    // read while the card holds bytes that a read that worked would take,
    // failedReadRetry from now.
    std::optional<Time> nextDue(Time now, bool reading) const override {
        std::optional<Time> next = card->nextDue();
        std::span<const machine::ScriptMidi> scripted = machine::midiLeft();
        if (!scripted.empty() && scripted.front().time > now &&
            (!next || scripted.front().time < *next)) {
            next = scripted.front().time;
        }
        if (reading && failingSince && card->hostPending() > 0) {
            next = std::min(next.value_or(now + failedReadRetry), now + failedReadRetry);
        }
        if (std::optional<Time> told = reports.lateDue()) {
            next = std::min(next.value_or(*told), *told);
        }
        if (std::optional<Time> gone = ports.sourceGoneDue(); gone && (!next || *gone < *next)) {
            next = gone;
        }
        return next;
    }

    std::array<int, 2> wakeFds() const override { return ports.wakeFds(); }

    // Whether anything besides the card's own idle marks can still happen: a
    // script item to come, a live port feeding MIDI IN, an event of play, or
    // bytes held for the host that a read may yet take (`reading`: the program
    // reads rather than waits for a key).
    bool active(Time now, bool reading) const override {
        bool bytesToTake = reading && card->hostPending() > 0 &&
                           (!failingSince || now - *failingSince < failedReadSpan);
        return !machine::midiLeft().empty() || liveInput() || card->nextPlayDue().has_value() ||
               bytesToTake;
    }

    void catchUp(Time now) override;
};

std::unique_ptr<Device> openDevice;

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

// Says what the card and the port skipped as too late in a stall, once the
// stall is over, or at the end; on the virtual clock nothing is ever late.
void tellLate(Device& device, Time now, bool atEnd) {
    if (machine::clock().real()) {
        LateOutput port = device.ports.takeLate();
        device.reports.late(device.card->takeLate(), port, now, atEnd);
    }
}

// Says what the card refused toward the host, once the program has read the
// buffer empty, or at the end.
void tellHostLoss(Device& device, bool atEnd) {
    device.reports.hostLoss(device.card->takeLosses(), device.card->hostPending() == 0, atEnd);
}

// Ends the ports; false when the output could not deliver everything.
bool closePorts(Device& device) {
    bool delivered = device.ports.close(machine::now());
    deliveredAll = deliveredAll && delivered;
    return delivered;
}

// A packet fits when it has exactly the length wanted and, if any, a buffer.
bool fits(const void* packet, std::uint32_t length, std::uint32_t wanted) {
    return length == wanted && (wanted == 0 || packet != nullptr);
}

// --- Bringing the card to the present ----------------------------------------

// The card moves only to the present; input dated after it waits in the card
// for its time. Input that arrived while the program was paused is dropped.
void feedMidiIn(Device& device, std::span<const std::uint8_t> bytes, Time arrival, Time now,
                midi::ThruBy thru) {
    if (!device.pause.covers(arrival)) {
        device.card->midiIn(bytes, arrival, now, thru);
    }
}

// Hands the card the MIDI IN that has arrived up to `now`, from the ports and
// the script, oldest first, then lets it do everything due up to `now`.
void bringCardTo(Device& device, Time now) {
    std::span<const TimedMidi> arrived = device.ports.receive(now);
    std::size_t fromPort = 0;
    while (true) {
        std::span<const machine::ScriptMidi> scripted = machine::midiLeft();
        bool portItem = fromPort < arrived.size();
        bool scriptItem = !scripted.empty() && scripted.front().time <= now;
        if (!portItem && !scriptItem) {
            break;
        }
        if (scriptItem && (!portItem || scripted.front().time <= arrived[fromPort].time)) {
            // The script's MIDI IN passes no port: its thru is the card's.
            feedMidiIn(device, scripted.front().bytes, scripted.front().time, now,
                       midi::ThruBy::card);
            machine::takeMidi();
        } else {
            feedMidiIn(device, arrived[fromPort].bytes, arrived[fromPort].time, now,
                       arrived[fromPort].thru);
            ++fromPort;
        }
    }
    device.ports.takeNotices(now);
    device.card->advance(now);
    tellLate(device, now, false);
    if (device.ports.takeSourceGone(now)) {
        device.card->sourceGone();
    }
}

void Device::catchUp(Time now) {
    bringCardTo(*this, now);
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
    switch (reply.outcome) {
    case CommandOutcome::noAcknowledge:
        return MPU_ERR_NO_ACK;
    case CommandOutcome::illegal:
        return MPU_ERR_ILLEGAL_COMMAND;
    case CommandOutcome::acknowledged:
        break;
    }
    noteTake(device, command, now);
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

} // namespace

std::uint32_t deviceOpen(std::string_view name, std::uint32_t size, std::uint32_t attribute,
                         std::uint32_t openFlags, std::uint32_t openMode, std::uint32_t* handle) {
    std::lock_guard lock(machine::mutex());
    const char* environment = std::getenv("MPU401");
    DriverSettings settings;
    std::string error;
    if (!parseSettings(environment != nullptr ? environment : "", settings, error)) {
        say(error);
        return MPU_ERR_GENERAL;
    }
    std::string line = openLine(name, size, attribute, openFlags, openMode);

    // A second open leaves the open device, its trace and its counts as they are.
    if (openDevice != nullptr) {
        std::uint32_t result =
            openDevice->failures.check({CallKind::open, 0}).value_or(MPU_ERR_ALREADY_OPEN);
        openDevice->trace.line(line + hexCode(result));
        return result;
    }

    auto device = std::make_unique<Device>();
    device->settings = std::move(settings);
    device->failures = FailurePlan(device->settings.failures);
    if (!device->settings.trace.empty() && !device->trace.open(device->settings.trace, error)) {
        say(error);
        return MPU_ERR_GENERAL;
    }
    auto traced = [&](std::uint32_t result) {
        device->trace.line(line + hexCode(result));
        return result;
    };
    if (auto code = device->failures.check({CallKind::open, 0})) {
        return traced(*code);
    }
    if (handle == nullptr || size != 0 || attribute != 0 || openFlags != MPU_OPEN_FLAGS ||
        openMode != MPU_OPEN_MODE) {
        return traced(MPU_INVALID_PARAMETER);
    }
    if (!machine::start(!device->settings.virtualClock, device->settings.script, error)) {
        say(error);
        return traced(MPU_ERR_GENERAL);
    }
    PortContext context{machine::clock().real(), machine::clock().origin()};
    if (!device->ports.open(device->settings.out, device->settings.in, context, error)) {
        machine::stop();
        say(error);
        return traced(MPU_ERR_GENERAL);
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
    return result;
}

std::uint32_t deviceRead(std::uint32_t handle, void* buffer, std::uint32_t length,
                         std::uint32_t* actual) {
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
            std::string line = "read " + std::to_string(length) + " -> " + hexCode(result);
            if (count > 0) {
                line += " " + hexOf(buffer, count);
            }
            device->trace.line(line);
        }
        if (actual != nullptr) {
            *actual = static_cast<std::uint32_t>(count);
        }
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
    if (!machine::passTime(lock, *device, now)) {
        // Closed meanwhile from another thread: the device is gone.
        return MPU_ERR_NOT_OPEN;
    }
    portCheck();
    if (failure) {
        return finish(*failure, 0);
    }
    return finish(0, device->card->hostRead(into));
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
    }
    return finish(device.ports.failed() ? MPU_ERR_GENERAL : 0);
}

std::uint32_t deviceClose(std::uint32_t handle) {
    std::lock_guard lock(machine::mutex());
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
    std::uint32_t result = closePorts(device) ? 0 : MPU_ERR_GENERAL;
    device.trace.line("close -> " + hexCode(result));
    machine::leave(device);
    openDevice = nullptr;
    machine::stop();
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
    // The note-offs reach the port's peers before the process stops.
    device.ports.drain(machine::now());
}

void deviceResume() {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr || !openDevice->pause.since) {
        return;
    }
    Device& device = *openDevice;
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
    return deliveredAll;
}

void deviceProcessEnd() {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr) {
        return;
    }
    openDevice->card->advance(machine::now());
    openDevice->card->silence();
    tellHostLoss(*openDevice, true);
    tellLate(*openDevice, machine::now(), true);
    closePorts(*openDevice);
    machine::leave(*openDevice);
    openDevice = nullptr;
    machine::stop();
}

} // namespace mpu401
