// The device's MIDI ports: their open and close, their input, their notices,
// and MIDI OUT on its way to the output.
#include "portSet.h"

#include "machine/machine.h"
#include "reports.h"

#include <algorithm>
#include <utility>

namespace mpu401 {

namespace {

using namespace std::chrono_literals;

// How far ahead of the present a port may date its input (a JACK period of
// 8,192 frames at 48 kHz is 171 ms).
constexpr Time longestPortLead = 200ms;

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

// What a master says (its clock, start, continue, stop, song position),
// which only the transport says while the card follows it.
bool mastersMessage(const TimedMidi& input) {
    std::uint8_t first = input.bytes.empty() ? 0 : input.bytes.front();
    return first == MIDI_CLOCK || first == MIDI_START || first == MIDI_CONTINUE ||
           first == MIDI_STOP || first == MIDI_SONG_POSITION;
}

void sayUnconnected(const std::string& line) {
    if (!line.empty()) {
        say(line);
    }
}

} // namespace

// On the real clock an input dated by its port's own clock (a JACK frame) may
// lie up to a period after the present; the card takes it at that time, so
// that it records it and answers to it from when it came, while what it plays
// before then still leaves on time. A date further off than any port's period
// is a broken clock, not a time. The card takes input in the order of its
// times, and a port's dates can step back (a JACK callback that runs late can
// read the figures of a later cycle, and date its input by them, the next
// callback's earlier): none is taken before the input the port handed before
// it, so that the card takes it all in the order it came.
Time inputTakenAt(Time dated, Time now, Time previous) {
    return std::max(std::min(dated, now + longestPortLead), previous);
}

bool PortSet::open(const PortSetting& out, const PortSetting& in,
                   std::optional<double> transportTempo, const PortContext& context,
                   std::string& error) {
    outSetting_ = out;
    inSetting_ = in;
    realClock_ = context.realClock;
    PortKind outKind = out.kind;
    PortKind inKind = in.kind;
    bool outFellBack = false;
    bool inFellBack = false;
    if (outKind == PortKind::automatic || inKind == PortKind::automatic) {
        PortKind found = automaticKind();
        outFellBack = outKind == PortKind::automatic && found == PortKind::none;
        inFellBack = inKind == PortKind::automatic && found == PortKind::none;
        // `auto` connects to nothing in particular: the port is only registered.
        outKind = outKind == PortKind::automatic ? found : outKind;
        inKind = inKind == PortKind::automatic ? found : inKind;
    }
    auto target = [](const PortSetting& setting, PortKind kind) {
        return kind == setting.kind ? setting.target : std::string();
    };
    // The input first: it leaves nothing behind when the output then fails,
    // whereas a file output closed at once would still write its file.
    InputOpened inOpened = openInput(inKind, target(in, inKind), context);
    if (inOpened.outcome == OpenOutcome::error) {
        error = inOpened.error;
        return false;
    }
    MasterOpened transportOpened =
        transportTempo ? openJackTransport(context, *transportTempo) : MasterOpened::none();
    if (transportOpened.outcome == OpenOutcome::error) {
        if (inOpened.port != nullptr) {
            inOpened.port->close();
        }
        error = transportOpened.error;
        return false;
    }
    OutputOpened outOpened = openOutput(outKind, target(out, outKind), context);
    if (outOpened.outcome == OpenOutcome::error) {
        if (inOpened.port != nullptr) {
            inOpened.port->close();
        }
        if (transportOpened.port != nullptr) {
            transportOpened.port->close();
        }
        error = outOpened.error;
        return false;
    }
    // What `auto` fell back to is said once the ports asked for by name have
    // opened: a failed open says its own line, about what was asked for.
    if (outFellBack || inFellBack) {
        sayNothingFound(outFellBack, inFellBack, pipewireHint());
    }
    // A port chosen without a name says how to connect it; one that `auto`
    // chose says so only if it is still connected to nothing when it is first
    // used, so that a program that uses no port (or finds it connected) on a
    // desktop says nothing.
    if (in.kind != PortKind::automatic && !inOpened.notice.empty()) {
        say(inOpened.notice);
    }
    if (out.kind != PortKind::automatic && !outOpened.notice.empty()) {
        say(outOpened.notice);
    }
    if (!outOpened.remark.empty()) {
        say(outOpened.remark);
    }
    inHintDue_ = in.kind == PortKind::automatic && inOpened.port != nullptr;
    outHintDue_ = out.kind == PortKind::automatic && outOpened.port != nullptr;
    in_ = std::move(inOpened.port);
    transport_ = std::move(transportOpened.port);
    toldTempo_ = transportTempo.value_or(0);
    out_ = std::move(outOpened.port);
    return true;
}

bool PortSet::close(Time now) {
    takeEnds(now);
    bool delivered = true;
    if (out_ != nullptr) {
        if (Time gone = out_->peerAbsence(now); gone > Time(0)) {
            sayRunAbsence(outSetting_, gone);
            delivered = false;
        }
        PortClosed closed = out_->close(now);
        out_ = nullptr;
        // A port that has gone was said once already; its close says it again.
        if (!closed.delivered && !closed.error.empty() && !failed_) {
            say(closed.error);
        }
        delivered = delivered && closed.delivered;
    }
    if (in_ != nullptr) {
        in_->close();
        in_ = nullptr;
    }
    if (transport_ != nullptr) {
        transport_->close();
        transport_ = nullptr;
    }
    return delivered;
}

std::array<int, 3> PortSet::wakeFds() const {
    // A failed port's descriptor may stay readable for ever: it is left out.
    return {inputLive() ? in_->wakeFd() : -1, outputLive() ? out_->wakeFd() : -1,
            transport_ != nullptr && !failed_ ? transport_->wakeFd() : -1};
}

void PortSet::cardStarted() {
    if (transport_ != nullptr) {
        transport_->cardStarted();
    }
}

void PortSet::cardTempo(double beatsPerMinute) {
    if (transport_ != nullptr && beatsPerMinute != toldTempo_) {
        toldTempo_ = beatsPerMinute;
        transport_->cardTempo(beatsPerMinute);
    }
}

Time PortSet::playLead() const {
    return out_ != nullptr ? out_->playLead() : Time(0);
}

Time PortSet::inputDelay() const {
    return in_ != nullptr ? in_->delay() : Time(0);
}

LateOutput PortSet::takeLate() {
    return outputLive() ? out_->takeLate() : LateOutput{};
}

void PortSet::drain(Time now) {
    if (outputLive()) {
        out_->drain(now);
    }
}

void PortSet::pause(Time now) {
    drain(now);
    if (outputLive()) {
        out_->pause();
    }
    if (inputLive()) {
        in_->pause();
    }
    if (transport_ != nullptr && !failed_) {
        transport_->pause();
    }
}

void PortSet::resume() {
    // The transport first: it is said afresh from the first cycle after the
    // pause on, which the ports' client shares.
    if (transport_ != nullptr && !failed_) {
        transport_->resume();
    }
    if (outputLive()) {
        out_->resume();
    }
    if (inputLive()) {
        in_->resume();
    }
}

std::span<const TimedMidi> PortSet::receive(Time now) {
    arrived_.clear();
    if (inputLive() && !in_->receive(arrived_)) {
        portGone(false);
    }
    if (transport_ != nullptr && !failed_) {
        std::erase_if(arrived_, mastersMessage);
        auto own = static_cast<std::ptrdiff_t>(arrived_.size());
        if (!transport_->receive(arrived_)) {
            portGone(false);
        }
        std::inplace_merge(arrived_.begin(), arrived_.begin() + own, arrived_.end(),
                           [](const TimedMidi& a, const TimedMidi& b) { return a.time < b.time; });
    }
    if (outputLive() && out_->failed()) {
        portGone(true);
    }
    // A port on the virtual clock has no time of its own: its input arrives
    // now.
    for (TimedMidi& input : arrived_) {
        input.time = inputTakenAt(realClock_ ? input.time : now, now, latestArrival_);
        latestArrival_ = input.time;
        // Thru that the port passed on itself is MIDI OUT's use as well.
        if (input.thru == midi::ThruBy::portPassed) {
            outputUsed();
        }
    }
    return arrived_;
}

void PortSet::takeNotices(Time now) {
    notices_.clear();
    if (inputLive()) {
        in_->takeNotices(now, notices_);
        for (const PortNotice& notice : notices_) {
            if (notice.kind == PortNotice::Kind::peerLost) {
                sourceGoneAt_ = std::max(now, latestArrival_);
            }
        }
    }
    if (outputLive()) {
        out_->takeNotices(now, notices_);
    }
    for (const PortNotice& notice : notices_) {
        say(notice.line);
    }
}

bool PortSet::takeSourceGone(Time now) {
    if (!sourceGoneAt_ || *sourceGoneAt_ > now) {
        return false;
    }
    sourceGoneAt_.reset();
    return true;
}

void PortSet::inputUsed() {
    if (inHintDue_ && inputLive()) {
        inHintDue_ = false;
        sayUnconnected(in_->unconnectedLine());
    }
}

void PortSet::takeStarts(Time now) {
    if (!takeAbsenceFrom_) {
        takeAbsenceFrom_ = in_ != nullptr ? in_->peerAbsence(now) : Time(0);
    }
}

void PortSet::takeEnds(Time now) {
    if (!takeAbsenceFrom_) {
        return;
    }
    Time gone = in_ != nullptr ? in_->peerAbsence(now) - *takeAbsenceFrom_ : Time(0);
    takeAbsenceFrom_.reset();
    if (gone > Time(0)) {
        sayTakeAbsence(inSetting_, gone);
    }
}

void PortSet::outputUsed() {
    if (outHintDue_ && outputLive()) {
        outHintDue_ = false;
        sayUnconnected(out_->unconnectedLine());
    }
}

void PortSet::midiOut(std::span<const std::uint8_t> bytes, Time due) {
    if (!outputLive()) {
        return;
    }
    outputUsed();
    // On the real clock this is the moment it leaves, measured afresh.
    if (!out_->send(bytes, due, machine::now())) {
        portGone(true);
    }
}

Time PortSet::withdraw(Time after) {
    return outputLive() ? out_->withdraw(after) : after;
}

void PortSet::thruRoute(midi::ThruRoute route) {
    if (out_ != nullptr) {
        out_->setThru(route);
    }
}

void PortSet::portGone(bool output) {
    if (!failed_) {
        failed_ = true;
        sayPortGone(output);
    }
}

} // namespace mpu401
