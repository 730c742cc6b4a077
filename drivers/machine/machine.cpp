// The machine's state and its one wait.
#include "machine/machine.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace machine {

namespace {

using namespace std::chrono_literals;

/// How far the virtual clock moves when nothing at all is due and the end has
/// been taken: time still passes for a program that goes on.
constexpr Time virtualIdleStep = 10ms;

struct State {
    bool running = false;
    DriverClock clock;
    Script script;
    std::size_t nextMidi = 0; // the first script MIDI item not yet taken
    std::size_t nextKey = 0;  // the first script key not yet taken
    End end = End::notYet;
    std::optional<TimerSlack> slack;
    // Changes with every start and stop, so that a wait without the mutex can
    // tell that the machine stopped meanwhile.
    std::uint64_t generation = 0;
    std::vector<Source*> sources;
};

// Constant-initialized, so usable whatever the order of static initialization
// (the keyboard joins before main).
std::mutex machineMutex;
constinit State state;

// The waits that run without the mutex, each with a descriptor of its own
// that a stop or a wake makes readable: a wake reaches every wait, and one
// wait emptying its descriptor takes nothing from another. The descriptors
// are made as waits need them and kept for the life of the process.
std::vector<int> idleWakeFds;
std::vector<int> waitingWakeFds;

int takeWakeFd() {
    if (idleWakeFds.empty()) {
        return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    int fd = idleWakeFds.back();
    idleWakeFds.pop_back();
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(fd, &count, sizeof count);
    return fd;
}

void returnWakeFd(int fd) {
    if (fd >= 0) {
        idleWakeFds.push_back(fd);
    }
}

void wakeWaiters() {
    std::uint64_t one = 1;
    for (int fd : waitingWakeFds) {
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    }
}

void forget() {
    state.script = Script{};
    state.nextMidi = 0;
    state.nextKey = 0;
    state.end = End::notYet;
}

// Waits on the real clock, without the mutex, until `deadline` (none: until
// woken) or one of `fds`. False when the machine stopped meanwhile.
bool waitUnlocked(std::unique_lock<std::mutex>& lock, std::optional<Time> deadline,
                  std::vector<int> fds) {
    std::uint64_t generation = state.generation;
    DriverClock clock = state.clock;
    int wakeFd = takeWakeFd();
    fds.insert(fds.begin(), wakeFd);
    waitingWakeFds.push_back(wakeFd);
    lock.unlock();
    waitUntil(clock, deadline, fds);
    lock.lock();
    std::erase(waitingWakeFds, wakeFd);
    returnWakeFd(wakeFd);
    return state.running && state.generation == generation;
}

std::vector<int> wakeFdsOf(const Source& source) {
    std::array<int, 3> fds = source.wakeFds();
    return {fds.begin(), fds.end()};
}

std::vector<int> everyWakeFd() {
    std::vector<int> fds;
    for (const Source* source : state.sources) {
        for (int fd : source->wakeFds()) {
            fds.push_back(fd);
        }
    }
    return fds;
}

bool anyActive(Time now, const Source& waiter) {
    return std::any_of(state.sources.begin(), state.sources.end(), [&](const Source* source) {
        return source->active(now, source == &waiter);
    });
}

bool anyLiveInput() {
    return std::any_of(state.sources.begin(), state.sources.end(),
                       [](const Source* source) { return source->liveInput(); });
}

} // namespace

std::mutex& mutex() {
    return machineMutex;
}

bool start(bool realClock, const std::string& scriptPath, std::string& error) {
    forget();
    state.clock.start(realClock);
    if (!scriptPath.empty() && !loadScript(scriptPath, state.script, error)) {
        return false;
    }
    state.running = true;
    ++state.generation;
    if (realClock) {
        state.slack.emplace();
    }
    return true;
}

void stop() {
    state.running = false;
    ++state.generation;
    forget();
    state.slack.reset();
    wakeWaiters();
}

void wake() {
    wakeWaiters();
}

bool running() {
    return state.running;
}

const DriverClock& clock() {
    return state.clock;
}

Time now() {
    return state.clock.now();
}

std::span<const ScriptMidi> midiLeft() {
    return std::span<const ScriptMidi>(state.script.midi).subspan(state.nextMidi);
}

std::span<const ScriptKey> keysLeft() {
    return std::span<const ScriptKey>(state.script.keys).subspan(state.nextKey);
}

void takeMidi() {
    state.nextMidi = std::min(state.nextMidi + 1, state.script.midi.size());
}

void takeKey() {
    state.nextKey = std::min(state.nextKey + 1, state.script.keys.size());
}

bool scriptHasKeys() {
    return !state.script.keys.empty();
}

End end() {
    return state.end;
}

void takeEnd() {
    if (state.end == End::raised) {
        state.end = End::taken;
    }
}

void join(Source& source) {
    if (std::find(state.sources.begin(), state.sources.end(), &source) == state.sources.end()) {
        state.sources.push_back(&source);
    }
}

void leave(Source& source) {
    std::erase(state.sources, &source);
}

bool passTime(std::unique_lock<std::mutex>& lock, const Source& waiter, Time now,
              std::optional<Time> until) {
    for (const Source* source : state.sources) {
        if (source->readyNow(now)) {
            return true;
        }
    }
    std::optional<Time> next;
    for (const Source* source : state.sources) {
        std::optional<Time> due = source->nextDue(now, source == &waiter);
        if (due && (!next || *due < *next)) {
            next = due;
        }
    }
    if (until && (!next || *until < *next)) {
        next = until;
    }
    if (state.clock.real()) {
        if (!waitUnlocked(lock, next, everyWakeFd())) {
            return false;
        }
    } else if (state.end == End::notYet && !anyActive(now, waiter)) {
        state.end = End::raised;
    } else if (next && *next > now) {
        state.clock.advanceTo(*next);
    } else if (anyLiveInput()) {
        // Its input arrives "now", whenever that is: wait for it.
        if (!waitUnlocked(lock, std::nullopt, everyWakeFd())) {
            return false;
        }
    } else {
        state.clock.advanceTo(now + virtualIdleStep);
    }
    catchUp(state.clock.now());
    return true;
}

bool waitFor(std::unique_lock<std::mutex>& lock, const Source& source, Time now) {
    if (!state.clock.real()) {
        return state.running;
    }
    return waitUnlocked(lock, source.nextDue(now, false), wakeFdsOf(source));
}

void catchUp(Time now) {
    for (Source* source : state.sources) {
        source->catchUp(now);
    }
}

} // namespace machine
