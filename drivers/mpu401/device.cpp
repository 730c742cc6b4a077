// The open device's parts at work: its due times in the machine's wait,
// bringing its card to the present, the reports said from it, and the
// follower of the program's descriptor.
#include "device.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace mpu401 {

using namespace std::chrono_literals;

std::unique_ptr<Device> openDevice;

namespace {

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

// The thread that follows the device for the program's descriptor on the
// real clock, from the descriptor's first call to the close.
std::thread follower;

// The card moves only to the present; input dated after it waits in the card
// for its time. Input that arrived while the program was paused is dropped,
// but for the master's: what it says afresh as the program comes back is
// dated by the cycles that ran while the ports joined the graph again.
void feedMidiIn(Device& device, std::span<const std::uint8_t> bytes, Time arrival, Time now,
                midi::ThruBy thru, bool fromMaster = false) {
    if (fromMaster || !device.pause.covers(arrival)) {
        device.card->midiIn(bytes, arrival, now, thru);
    }
}

} // namespace

// The earliest of: the card's next event, the next script item after
// `now`, the late output's line, MIDI IN's source gone; and, for a failing
// read while the card holds bytes that a read that worked would take,
// failedReadRetry from now.
std::optional<Time> Device::nextDue(Time now, bool reading) const {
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

// Whether anything besides the card's own idle marks can still happen: a
// script item to come, a live port feeding MIDI IN, an event of play, or
// bytes held for the host that a read may yet take (`reading`: the program
// reads rather than waits for a key).
bool Device::active(Time now, bool reading) const {
    bool bytesToTake = reading && card->hostPending() > 0 &&
                       (!failingSince || now - *failingSince < failedReadSpan);
    return !machine::midiLeft().empty() || liveInput() || card->nextPlayDue().has_value() ||
           bytesToTake;
}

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
                       arrived[fromPort].thru, arrived[fromPort].fromMaster);
            ++fromPort;
        }
    }
    device.ports.takeNotices(now);
    device.card->advance(now);
    tellTempo(device);
    tellLate(device, now, false);
    if (device.ports.takeSourceGone(now)) {
        device.card->sourceGone();
    }
}

void Device::catchUp(Time now) {
    bringCardTo(*this, now);
}

void tellLate(Device& device, Time now, bool atEnd) {
    if (machine::clock().real()) {
        LateOutput port = device.ports.takeLate();
        device.reports.late(device.card->takeLate(), port, now, atEnd);
    }
}

void tellHostLoss(Device& device, bool atEnd) {
    device.reports.hostLoss(device.card->takeLosses(), device.card->hostPending() == 0, atEnd);
}

void tellTempo(Device& device) {
    device.ports.cardTempo(device.card->ownTempo());
}

void tellRefused(Device& device, bool atEnd) {
    device.reports.refusedAnswers(device.card->takeRefusedAnswers(), atEnd);
}

bool closePorts(Device& device) {
    bool delivered = device.ports.close(machine::now());
    deliveredAll = deliveredAll && delivered;
    return delivered;
}

// --- The program's descriptor -------------------------------------------------

namespace {

// Readable while the card holds bytes for the program or a port failed, and
// always on the virtual clock, where time moves only when the program reads;
// true when that changed.
bool showReadiness(Device& device) {
    bool readable =
        !machine::clock().real() || device.card->hostPending() > 0 || device.ports.failed();
    return device.descriptor.show(readable);
}

// The follower: while the program has the descriptor, the device is brought
// to the present at each of its due times and its ports' input, as a read
// that waits would, so that the card plays on time and the descriptor shows
// what it holds though the program does not read. A read waiting on another
// thread is woken for what came. It ends with the machine.
void followDevice() {
    std::unique_lock lock(machine::mutex());
    while (openDevice != nullptr) {
        Device& device = *openDevice;
        Time now = machine::now();
        bringCardTo(device, now);
        if (showReadiness(device)) {
            machine::wake();
        }
        if (!machine::waitFor(lock, device, now)) {
            return;
        }
    }
}

// Started with every signal blocked, so that the program's threads take them.
bool startFollower() {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        follower = std::thread(followDevice);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

} // namespace

void afterCall(Device& device) {
    showReadiness(device);
    machine::wake();
}

bool followDescriptor() {
    return follower.joinable() || startFollower();
}

// The follower, taken under the mutex, is joined after it, since the
// follower takes the mutex to see the stop. A device opened meanwhile may
// start its own.
void endFollower(std::unique_lock<std::mutex>& lock) {
    std::thread ending = std::move(follower);
    lock.unlock();
    if (ending.joinable()) {
        ending.join();
    }
}

bool deliveredEverything() {
    return deliveredAll;
}

} // namespace mpu401
