// The machine that the drivers stand on: its clock, its script and the one
// wait over timers and descriptors.
//
// One machine per process. The MPU driver's open starts it (on the real or the
// virtual clock, with a script or none) and its close or the process end stops
// it. The drivers take the machine's one mutex for each of their calls, and
// every function here but mutex() is called with it held.
//
// A driver joins the machine as a Source: what falls due there and when, the
// descriptors that wake it, whether something is ready now, whether anything
// can still happen there, and a hook to bring it to the present. A call that
// finds nothing lets time pass (passTime): on the real clock it sleeps, without
// the mutex, until the earliest time due or a descriptor, and never wakes just
// to look; on the virtual clock time jumps straight to the next time due. Once
// no source can do anything any more, the machine says so (the end of a
// virtual run) instead of letting time pass. After time passed, every source
// is brought to the present.
#pragma once

#include "machine/clock.h"
#include "machine/machineTime.h"
#include "machine/script.h"

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace machine {

/// A driver's part in the machine's wait. `waiting` tells a source whether
/// the wait is its own call's (a read that waits, rather than a key read).
class Source {
  public:
    virtual ~Source() = default;

    /// The earliest time at which something falls due here, if any.
    virtual std::optional<Time> nextDue(Time now, bool waiting) const = 0;
    /// Descriptors that wake a wait on the real clock (-1: none).
    virtual std::array<int, 3> wakeFds() const { return {-1, -1, -1}; }
    /// Something is ready now: the wait returns at once, and no time passes.
    virtual bool readyNow(Time /*now*/) const { return false; }
    /// Something besides idle time can still happen here.
    virtual bool active(Time now, bool waiting) const = 0;
    /// Input with no time of its own (a live port): on the virtual clock, a
    /// wait with nothing due waits for its descriptor rather than step on.
    virtual bool liveInput() const { return false; }
    /// Brings the source to `now`, after time passed.
    virtual void catchUp(Time /*now*/) {}
};

/// The virtual run's end: once no source can do anything any more, it is
/// raised, and stays until taken (by the keyboard, as its ESC).
enum class End { notYet, raised, taken };

/// The mutex of the machine and of every driver's state.
std::mutex& mutex();

/// Starts the clock at 0, on the real clock or the virtual one, and reads the
/// script at `scriptPath` (empty: none). False, stopped again, with a message
/// in `error` when the script cannot be read.
bool start(bool realClock, const std::string& scriptPath, std::string& error);
/// Stops the machine: every wait on another thread wakes, and its passTime
/// gives false. The script and the end go with it.
void stop();
/// Wakes every wait on another thread, which then looks again at what is due
/// (something changed there from outside: a call of the program's, the end
/// of a pause). Costs nothing while no thread waits.
void wake();
bool running();

const DriverClock& clock();
Time now();

/// The script's MIDI IN items and keys not yet taken, oldest first.
std::span<const ScriptMidi> midiLeft();
std::span<const ScriptKey> keysLeft();
/// Takes the oldest of them.
void takeMidi();
void takeKey();
/// The script has keys (taken or not).
bool scriptHasKeys();

End end();
/// The end has been raised: it is taken now, once.
void takeEnd();

/// Joins a source to every wait of the machine, running or not, until it
/// leaves; joining twice changes nothing.
void join(Source& source);
void leave(Source& source);

/// Lets the time pass that a call of `waiter` takes when it finds nothing, from
/// `now` (the present its caller brought itself to), at most until `until`
/// when given. Returns at once when a source has something ready. On the real
/// clock it waits without the mutex for the earliest time due or a
/// descriptor; on the virtual clock it raises the end when no source can do
/// anything any more, else moves the clock to the earliest time due, else
/// waits for live input, else steps 10 ms. Then it brings every source to the
/// present. False when the machine was stopped meanwhile: then the caller's
/// state may be gone, and it touches nothing.
bool passTime(std::unique_lock<std::mutex>& lock, const Source& waiter, Time now,
              std::optional<Time> until = std::nullopt);

/// A wait that follows `source` alone, outside any call of it: on the real
/// clock it sleeps without the mutex until the source's next time due, one
/// of its descriptors, or a wake; it brings nothing anywhere, which is the
/// caller's to do. Returns at once on the virtual clock, where only calls
/// move time. False when the machine was stopped meanwhile, as for passTime.
bool waitFor(std::unique_lock<std::mutex>& lock, const Source& source, Time now);

/// Brings every source to `now`.
void catchUp(Time now);

} // namespace machine
