// The "MPU401" driver: the device contract on top of the software card.
//
// One device per process, held in a process-wide record under the machine's
// mutex: the services call in from the program's thread, and the end of the
// process may come from the signal-handling thread.
//
// Every call is traced and may be failed by the `fail` setting. The card is
// brought up to the present before each call that touches it: first the MIDI
// IN that has arrived (from the input port and the machine's script, in time
// order), then everything that fell due. The device is one of the machine's
// sources: the card's next event, the script's MIDI IN, the ports' wake-up
// descriptors (input arriving, a port failing), and the bytes held for a
// reading host. A port named to a peer hands its notices (the peer lost, back
// again) to the driver, which reports them, lets go at once the notes that
// thru passed on from a MIDI IN source that went away, says at the end of a
// take how long its source was gone, and at the close how long MIDI OUT's
// peer was: a run without it did not deliver everything, which the services'
// exit status says. A port that `auto` chose and nothing is connected to is
// said when it is first used (the first message out, a recording started).
// A read that finds nothing lets the machine's time pass: on the
// real clock it waits, without spinning and without a cap, for the first of
// those, a key, or the device being closed from another thread; on the virtual
// clock the time moves straight to the next thing due, and once nothing but
// the card's own idle marks can happen any more, the machine says so (the
// keyboard gives ESC once), so that every run on it ends. A read that fails
// takes the same time.
//
// On the real clock a stall that the program did not ask for (it was stopped,
// or starved of time) never becomes a burst at MIDI OUT: the card and the
// port skip what is more than lateLimit late, and the driver says in one line
// how long and how much, once the stall is over. A pause that the program was
// asked for (Ctrl-Z) stops the card where it is and lets its notes go, with
// the note-offs delivered before the process stops; the end of the pause
// goes on from there, and input that arrived during it is dropped.
#include "driver.h"

#include "card/card.h"
#include "machine/machine.h"
#include "mpu401/protocol.h"
#include "ports/port.h"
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

// The driver's own results, and the one of the services that the open uses.
constexpr std::uint32_t resultTimeout = MPU_ERR_TIMEOUT;
constexpr std::uint32_t resultNoAcknowledge = MPU_ERR_NO_ACK;
constexpr std::uint32_t resultBufferSize = MPU_ERR_BUFFER_SIZE;
constexpr std::uint32_t resultNotOpen = MPU_ERR_NOT_OPEN;
constexpr std::uint32_t resultAlreadyOpen = MPU_ERR_ALREADY_OPEN;
constexpr std::uint32_t resultIllegalCommand = MPU_ERR_ILLEGAL_COMMAND;
constexpr std::uint32_t resultGeneral = MPU_ERR_GENERAL;
constexpr std::uint32_t resultInvalidParameter = 87;

// What the open must be given: open if it exists; read/write, deny none.
constexpr std::uint32_t contractOpenFlags = 0x0001;
constexpr std::uint32_t contractOpenMode = 0x0042;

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
// How far ahead of the present a port may date its input (a JACK period of
// 8,192 frames at 48 kHz is 171 ms).
constexpr Time longestPortLead = 200ms;

constexpr std::size_t infoLength = 20;
constexpr std::size_t adapterField = 10;

// Whether every device closed in this process delivered what it was sent.
bool deliveredAll = true;

struct Device;
void bringCardTo(Device& device, Time now);

// The device, and its part in the machine's wait: the card's next event, the
// script's MIDI IN, the ports' descriptors, and the bytes held for the host.
struct Device final : MidiSink, machine::Source {
    DriverSettings settings;
    Trace trace;
    FailurePlan failures;
    std::unique_ptr<OutputPort> out;
    std::unique_ptr<InputPort> in;
    std::vector<TimedMidi> arrived;
    std::unique_ptr<Card> card;
    std::vector<PortNotice> notices; // the ports', since the last look
    // MIDI IN's peer was lost: the notes that thru passed on from it end once
    // the card has taken what the port dated before then.
    std::optional<Time> sourceGoneAt;
    Time latestArrival{0}; // of the input a port dated
    // `auto` chose the port: said once, when it is first used, if connected to nothing.
    bool outHintDue = false;
    bool inHintDue = false;
    std::optional<Time> takeAbsenceFrom; // a take runs: MIDI IN's absence at its start
    bool portFailed = false;
    std::optional<Time> failingSince; // the first of the failing reads in a row
    std::uint16_t mode = 0;
    std::uint32_t parameter = 0;
    Reports reports;
    // The program's pause (Ctrl-Z): since when, and the last one's span, in
    // which input that arrived is dropped.
    std::optional<Time> pausedSince;
    std::optional<std::pair<Time, Time>> lastPause;

    static void reportUnconnected(const std::string& line) {
        if (!line.empty()) {
            say(line);
        }
    }

    /// A port failed (its server went away): said once, and every call fails.
    void portGone(bool output) {
        if (!portFailed) {
            portFailed = true;
            sayPortGone(output);
        }
    }

    void midiOut(std::span<const std::uint8_t> bytes, Time due) override {
        if (out == nullptr || portFailed) {
            return;
        }
        if (outHintDue) {
            outHintDue = false;
            reportUnconnected(out->unconnectedLine());
        }
        // On the real clock this is the moment it leaves, measured afresh.
        if (!out->send(bytes, due, machine::now())) {
            portGone(true);
        }
    }

    Time withdraw(Time after) override {
        if (out != nullptr && !portFailed) {
            return out->withdraw(after);
        }
        return after;
    }

    void thruRoute(midi::ThruRoute route) override {
        if (out != nullptr) {
            out->setThru(route);
        }
    }

    // A port that still feeds MIDI IN.
    bool liveInput() const override { return in != nullptr && !portFailed; }

    // The earliest of: the card's next event, the next script item after
    // `now`; and, for a failing read while the card holds bytes that a read
    // that worked would take, failedReadRetry from now.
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
        if (sourceGoneAt && (!next || *sourceGoneAt < *next)) {
            next = sourceGoneAt;
        }
        return next;
    }

    // A failed port's descriptor may stay readable for ever: it is left out.
    std::array<int, 2> wakeFds() const override {
        bool outputLive = out != nullptr && !portFailed;
        return {liveInput() ? in->wakeFd() : -1, outputLive ? out->wakeFd() : -1};
    }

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

    void catchUp(Time now) override { bringCardTo(*this, now); }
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
        LateOutput port =
            device.out != nullptr && !device.portFailed ? device.out->takeLate() : LateOutput{};
        device.reports.late(device.card->takeLate(), port, now, atEnd);
    }
}

// Says what the card refused toward the host, once the program has read the
// buffer empty, or at the end.
void tellHostLoss(Device& device, bool atEnd) {
    device.reports.hostLoss(device.card->takeLosses(), device.card->hostPending() == 0, atEnd);
}

// A packet fits when it has exactly the length wanted and, if any, a buffer.
bool fits(const void* packet, std::uint32_t length, std::uint32_t wanted) {
    return length == wanted && (wanted == 0 || packet != nullptr);
}

// --- Opening ---------------------------------------------------------------

// Where `auto` leads: a JACK server that answers, else the ALSA sequencer, else
// nowhere. Asked once an open, for both directions.
PortKind automaticKind() {
    if (jackServerRunning()) {
        return PortKind::jack;
    }
    if (alsaSequencerPresent()) {
        return PortKind::alsa;
    }
    return PortKind::none;
}

OutputOpened openOutput(PortKind kind, const std::string& target, const PortContext& context) {
    switch (kind) {
    case PortKind::jack:
        return openJackOutput(target, context);
    case PortKind::alsa:
        return openAlsaOutput(target, context);
    case PortKind::log:
        return openLogPort(target, context);
    case PortKind::smf:
        return openSmfPort(target, context);
    case PortKind::automatic:
    case PortKind::none:
        break;
    }
    return OutputOpened::none();
}

InputOpened openInput(PortKind kind, const std::string& target, const PortContext& context) {
    switch (kind) {
    case PortKind::jack:
        return openJackInput(target, context);
    case PortKind::alsa:
        return openAlsaInput(target, context);
    default:
        return InputOpened::none();
    }
}

// The ports; false with a message in `error`.
bool openPorts(Device& device, std::string& error) {
    const DriverSettings& settings = device.settings;
    PortContext context{machine::clock().real(), machine::clock().origin()};
    PortKind outKind = settings.out.kind;
    PortKind inKind = settings.in.kind;
    if (outKind == PortKind::automatic || inKind == PortKind::automatic) {
        PortKind found = automaticKind();
        bool outFellBack = outKind == PortKind::automatic && found == PortKind::none;
        bool inFellBack = inKind == PortKind::automatic && found == PortKind::none;
        if (outFellBack || inFellBack) {
            sayNothingFound(outFellBack, inFellBack, pipewireHint());
        }
        // `auto` connects to nothing in particular: the port is only registered.
        outKind = outKind == PortKind::automatic ? found : outKind;
        inKind = inKind == PortKind::automatic ? found : inKind;
    }
    auto target = [](const PortSetting& setting, PortKind kind) {
        return kind == setting.kind ? setting.target : std::string();
    };
    // The input first: it leaves nothing behind when the output then fails,
    // whereas a file output closed at once would still write its file.
    InputOpened in = openInput(inKind, target(settings.in, inKind), context);
    if (in.outcome == OpenOutcome::error) {
        error = in.error;
        return false;
    }
    OutputOpened out = openOutput(outKind, target(settings.out, outKind), context);
    if (out.outcome == OpenOutcome::error) {
        if (in.port != nullptr) {
            in.port->close();
        }
        error = out.error;
        return false;
    }
    // A port chosen without a name says how to connect it; one that `auto`
    // chose says so only if it is still connected to nothing when it is first
    // used, so that a program that uses no port (or finds it connected) on a
    // desktop says nothing.
    if (settings.in.kind != PortKind::automatic && !in.notice.empty()) {
        say(in.notice);
    }
    if (settings.out.kind != PortKind::automatic && !out.notice.empty()) {
        say(out.notice);
    }
    device.inHintDue = settings.in.kind == PortKind::automatic && in.port != nullptr;
    device.outHintDue = settings.out.kind == PortKind::automatic && out.port != nullptr;
    device.in = std::move(in.port);
    device.out = std::move(out.port);
    return true;
}

// A take starts (record started or continued, standing by included) or ends.
void takeStarts(Device& device, Time now) {
    if (!device.takeAbsenceFrom) {
        device.takeAbsenceFrom = device.in != nullptr ? device.in->peerAbsence(now) : Time(0);
    }
}

// Says how long MIDI IN's peer was gone during the take that ends.
void takeEnds(Device& device, Time now) {
    if (!device.takeAbsenceFrom) {
        return;
    }
    Time gone =
        device.in != nullptr ? device.in->peerAbsence(now) - *device.takeAbsenceFrom : Time(0);
    device.takeAbsenceFrom.reset();
    if (gone > Time(0)) {
        sayTakeAbsence(device.settings.in, gone);
    }
}

// Ends the ports; false, after reporting why, when the output could not
// deliver everything it was sent (a file not written, messages not sent, a
// named peer that was gone for a while).
bool closePorts(Device& device) {
    Time now = machine::now();
    takeEnds(device, now);
    bool delivered = true;
    if (device.out != nullptr) {
        if (Time gone = device.out->peerAbsence(now); gone > Time(0)) {
            sayRunAbsence(device.settings.out, gone);
            delivered = false;
        }
        PortClosed closed = device.out->close(now);
        device.out = nullptr;
        // A port that has gone was said once already; its close says it again.
        if (!closed.delivered && !closed.error.empty() && !device.portFailed) {
            say(closed.error);
        }
        delivered = delivered && closed.delivered;
    }
    if (device.in != nullptr) {
        device.in->close();
        device.in = nullptr;
    }
    deliveredAll = deliveredAll && delivered;
    return delivered;
}

// --- Bringing the card to the present ----------------------------------------

// The card moves only to the present; input dated after it waits in the card
// for its time. Input that arrived while the program was paused is dropped.
void feedMidiIn(Device& device, std::span<const std::uint8_t> bytes, Time arrival, Time now,
                midi::ThruBy thru) {
    bool inPause = (device.pausedSince && arrival >= *device.pausedSince) ||
                   (device.lastPause && arrival >= device.lastPause->first &&
                    arrival <= device.lastPause->second);
    if (!inPause) {
        device.card->midiIn(bytes, arrival, now, thru);
    }
}

// Reports what the ports have to say; MIDI IN's peer lost lets go of the
// notes that thru passed on from it, after what the port dated before then.
void takeNotices(Device& device, Time now) {
    device.notices.clear();
    if (device.in != nullptr && !device.portFailed) {
        device.in->takeNotices(now, device.notices);
        for (const PortNotice& notice : device.notices) {
            if (notice.kind == PortNotice::Kind::peerLost) {
                device.sourceGoneAt = std::max(now, device.latestArrival);
            }
        }
    }
    if (device.out != nullptr && !device.portFailed) {
        device.out->takeNotices(now, device.notices);
    }
    for (const PortNotice& notice : device.notices) {
        say(notice.line);
    }
}

// Hands the card the MIDI IN that has arrived up to `now`, oldest first, then
// lets it do everything due up to `now`.
void bringCardTo(Device& device, Time now) {
    device.arrived.clear();
    if (device.in != nullptr && !device.portFailed && !device.in->receive(device.arrived)) {
        device.portGone(false);
    }
    if (device.out != nullptr && !device.portFailed && device.out->failed()) {
        device.portGone(true);
    }
    std::size_t fromPort = 0;
    while (true) {
        std::span<const machine::ScriptMidi> scripted = machine::midiLeft();
        bool portItem = fromPort < device.arrived.size();
        bool scriptItem = !scripted.empty() && scripted.front().time <= now;
        if (!portItem && !scriptItem) {
            break;
        }
        // A port on the virtual clock has no time of its own: its input arrives
        // now. On the real clock an input dated by its port's own clock (a JACK
        // frame) may lie up to a period after the present; the card takes it at
        // that time, so that it records it and answers to it from when it came,
        // while what it plays before then still leaves on time. A date further
        // off than any port's period is a broken clock, not a time.
        Time portTime = !portItem ? now
                        : machine::clock().real()
                            ? std::min(device.arrived[fromPort].time, now + longestPortLead)
                            : now;
        if (scriptItem && (!portItem || scripted.front().time <= portTime)) {
            // The script's MIDI IN passes no port: its thru is the card's.
            feedMidiIn(device, scripted.front().bytes, scripted.front().time, now,
                       midi::ThruBy::card);
            machine::takeMidi();
        } else {
            feedMidiIn(device, device.arrived[fromPort].bytes, portTime, now,
                       device.arrived[fromPort].thru);
            device.latestArrival = std::max(device.latestArrival, portTime);
            ++fromPort;
        }
    }
    takeNotices(device, now);
    device.card->advance(now);
    tellLate(device, now, false);
    if (device.sourceGoneAt && *device.sourceGoneAt <= now) {
        device.sourceGoneAt.reset();
        device.card->sourceGone(now);
    }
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
    bool modeCommand = command <= 0x2F;
    std::uint8_t record = (command >> 4) & 0x03; // 00RRPPMM
    if ((modeCommand && record >= 0x02) || command == MPU_CMD_UART_MODE) {
        if (device.inHintDue && device.in != nullptr && !device.portFailed) {
            device.inHintDue = false;
            Device::reportUnconnected(device.in->unconnectedLine());
        }
    }
    if (modeCommand && record >= 0x02) {
        takeStarts(device, now);
    } else if ((modeCommand && record == 0x01) || command == MPU_CMD_RESET) {
        takeEnds(device, now);
    }
}

std::uint32_t commandRequest(Device& device, IoctlCall& call) {
    if (call.function > 0xFF) {
        return resultIllegalCommand;
    }
    auto command = static_cast<std::uint8_t>(call.function);
    if (auto code = device.failures.check({CallKind::command, command})) {
        return *code;
    }
    if (!isDefinedCommand(command)) {
        return resultIllegalCommand;
    }
    bool request = isRequest(command);
    bool withData = carriesData(command);
    std::uint32_t parmWanted = request || withData ? 1 : 0;
    std::uint32_t dataWanted = withData ? 2 : 0;
    if (!fits(call.parm, call.parmLength, parmWanted) ||
        !fits(call.data, call.dataLength, dataWanted)) {
        return resultBufferSize;
    }
    Time now = machine::now();
    bringCardTo(device, now);
    // The card takes the parameter byte as its data byte; the data packet is
    // the library's own copy of it.
    CommandReply reply = withData ? device.card->commandWithData(command, call.parm[0], now)
                                  : device.card->command(command, now);
    device.card->advance(now);
    switch (reply.outcome) {
    case CommandOutcome::noAcknowledge:
        return resultNoAcknowledge;
    case CommandOutcome::illegal:
        return resultIllegalCommand;
    case CommandOutcome::acknowledged:
        break;
    }
    noteTake(device, command, now);
    if (request) {
        if (!reply.reply) {
            return resultTimeout;
        }
        call.parm[0] = *reply.reply;
        call.wroteParm = true;
    }
    return 0;
}

void fillInfo(const Device& device, std::uint8_t* record) {
    std::memset(record, 0, infoLength);
    const std::string& adapter = device.settings.adapter;
    std::memcpy(record, adapter.data(), std::min(adapter.size(), adapterField - 1));
    record[10] = static_cast<std::uint8_t>(device.settings.channels & 0xFF);
    record[11] = static_cast<std::uint8_t>(device.settings.channels >> 8);
    record[12] = static_cast<std::uint8_t>(device.settings.banks & 0xFF);
    record[13] = static_cast<std::uint8_t>(device.settings.banks >> 8);
}

std::uint32_t driverRequest(Device& device, IoctlCall& call) {
    CallKind kind;
    std::uint32_t wanted = 0;
    switch (call.function) {
    case MPU_DRIVER_INFO:
        kind = CallKind::info;
        wanted = infoLength;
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
        return resultIllegalCommand;
    }
    if (auto code = device.failures.check({kind, 0})) {
        return *code;
    }
    if (!fits(call.parm, call.parmLength, wanted) || !fits(call.data, call.dataLength, 0)) {
        return resultBufferSize;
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
        return resultGeneral;
    }
    std::string line = openLine(name, size, attribute, openFlags, openMode);

    // A second open leaves the open device, its trace and its counts as they are.
    if (openDevice != nullptr) {
        std::uint32_t result =
            openDevice->failures.check({CallKind::open, 0}).value_or(resultAlreadyOpen);
        openDevice->trace.line(line + hexCode(result));
        return result;
    }

    auto device = std::make_unique<Device>();
    device->settings = std::move(settings);
    device->failures = FailurePlan(device->settings.failures);
    if (!device->settings.trace.empty() && !device->trace.open(device->settings.trace, error)) {
        say(error);
        return resultGeneral;
    }
    auto traced = [&](std::uint32_t result) {
        device->trace.line(line + hexCode(result));
        return result;
    };
    if (auto code = device->failures.check({CallKind::open, 0})) {
        return traced(*code);
    }
    if (handle == nullptr || size != 0 || attribute != 0 || openFlags != contractOpenFlags ||
        openMode != contractOpenMode) {
        return traced(resultInvalidParameter);
    }
    if (!machine::start(!device->settings.virtualClock, device->settings.script, error)) {
        say(error);
        return traced(resultGeneral);
    }
    if (!openPorts(*device, error)) {
        machine::stop();
        say(error);
        return traced(resultGeneral);
    }
    device->card = std::make_unique<Card>(device->settings.card, *device);
    // Play runs ahead by what the output asks for; on the virtual clock every
    // message leaves at its time anyway, and nothing is ever late.
    if (machine::clock().real()) {
        device->card->setLateLimit(lateLimit);
        if (device->out != nullptr) {
            device->card->setPlayLead(device->out->playLead());
        }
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
        return resultNotOpen;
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
    std::uint32_t result = resultIllegalCommand;
    if (handle != deviceHandle) {
        result = resultNotOpen;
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
        return resultNotOpen;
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
        return finish(resultNotOpen, 0);
    }
    std::optional<std::uint32_t> failure = device->failures.check({CallKind::read, 0});
    if (!failure && device->portFailed) {
        failure = resultGeneral;
    }
    if (!failure && length == 0) {
        return finish(0, 0);
    }
    if (!failure && buffer == nullptr) {
        return finish(resultBufferSize, 0);
    }
    std::span<std::uint8_t> into(static_cast<std::uint8_t*>(buffer), failure ? 0 : length);
    auto portCheck = [&] {
        if (!failure && device->portFailed) {
            failure = resultGeneral;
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
        return resultNotOpen;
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
        return resultNotOpen;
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
        return finish(resultNotOpen);
    }
    if (auto code = device.failures.check({CallKind::write, 0})) {
        return finish(*code);
    }
    if (device.portFailed) {
        return finish(resultGeneral);
    }
    if (buffer == nullptr && length > 0) {
        return finish(resultBufferSize);
    }
    Time now = machine::now();
    bringCardTo(device, now);
    if (length > 0) {
        device.card->hostWrite({static_cast<const std::uint8_t*>(buffer), length}, now);
        device.card->advance(now);
    }
    return finish(device.portFailed ? resultGeneral : 0);
}

std::uint32_t deviceClose(std::uint32_t handle) {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr) {
        return resultNotOpen;
    }
    Device& device = *openDevice;
    if (handle != deviceHandle) {
        device.trace.line("close -> " + hexCode(resultNotOpen));
        return resultNotOpen;
    }
    if (auto code = device.failures.check({CallKind::close, 0})) {
        // Failed on purpose: the device stays open, the process end finishes it.
        device.trace.line("close -> " + hexCode(*code));
        return *code;
    }
    tellHostLoss(device, true);
    tellLate(device, machine::now(), true);
    std::uint32_t result = closePorts(device) ? 0 : resultGeneral;
    device.trace.line("close -> " + hexCode(result));
    machine::leave(device);
    openDevice = nullptr;
    machine::stop();
    return result;
}

void devicePause() {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr || openDevice->pausedSince) {
        return;
    }
    Device& device = *openDevice;
    Time now = machine::now();
    bringCardTo(device, now);
    device.card->pause(now);
    device.pausedSince = now;
    // The note-offs reach the port's peers before the process stops.
    if (device.out != nullptr && !device.portFailed) {
        device.out->drain(machine::now());
    }
}

void deviceResume() {
    std::lock_guard lock(machine::mutex());
    if (openDevice == nullptr || !openDevice->pausedSince) {
        return;
    }
    Device& device = *openDevice;
    Time now = machine::now();
    device.lastPause = std::make_pair(*device.pausedSince, now);
    device.pausedSince.reset();
    bringCardTo(device, now);
    device.card->resume(now);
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
    openDevice->card->silence(machine::now());
    tellHostLoss(*openDevice, true);
    tellLate(*openDevice, machine::now(), true);
    closePorts(*openDevice);
    machine::leave(*openDevice);
    openDevice = nullptr;
    machine::stop();
}

} // namespace mpu401
