// What the JACK port's files share: the one client of a process, which the
// output and the input stand on, and the process callback it runs.
//
// The driver's thread and JACK's process thread meet only in the client's
// rings and atomics; the fields that are neither are set before the client
// is activated, or are one thread's alone. JACK's notification thread (a
// client or port came or went, a connection was made or broken, an xrun)
// only counts the change and wakes the driver's thread, which looks at what
// it means. While the program is stopped (Ctrl-Z) the client is out of the
// graph, so that no one waits for it.
#pragma once

#include "jackRing.h"
#include "jackTransport.h"
#include "midi/channelState.h"
#include "midi/lateRule.h"
#include "peerWatch.h"
#include "port.h"
#include "portHints.h"

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mpu401::jackport {

// One of the client's ports: it stays registered until the client closes, and
// `active` says whether it is in use. `changes` counts the changes of the
// server's graph, for the port's named peer.
struct PortSlot {
    std::atomic<jack_port_t*> port{nullptr};
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> changes{0};
};

// Where a record of the ahead ring stands. The driver's thread marks it
// pending when it puts it; then whichever thread moves it on first decides its
// fate, by a compare-and-swap: the process thread takes it (or skips it, too
// late), or the driver's thread claims it for a withdrawal, after which it is
// withdrawn or pending again. A claimed record waits at the ring's head.
enum AheadState : std::uint8_t { aheadPending = 1, aheadClaimed, aheadTaken, aheadWithdrawn };

/// The process thread's move on a record at the ahead ring's head: whether it
/// may be taken now. A pending one is taken here and then; one it took in a
/// cycle before, which had no room left for it, is still its own; one that
/// the driver's thread has claimed or withdrawn is not.
inline bool takeAhead(std::atomic<std::uint8_t>& state) {
    std::uint8_t expected = aheadPending;
    return state.compare_exchange_strong(expected, aheadTaken, std::memory_order_acq_rel) ||
           expected == aheadTaken;
}

/// A withdrawal's move on a record: whether it claimed it, pending; false
/// when the process thread has taken it, which is then on its way.
inline bool claimAhead(std::atomic<std::uint8_t>& state) {
    std::uint8_t expected = aheadPending;
    return state.compare_exchange_strong(expected, aheadClaimed, std::memory_order_acq_rel);
}
// More than the ahead ring ever holds (a record takes 25 bytes or more), so
// that a record's slot is free again before its number comes round.
constexpr std::size_t aheadSlots = 4096;

// The card's thru route as one word for the process thread: the channels in
// the low 16 bits, then system exclusive, then whether a route is given at all
// (0: the output passes no thru, and leaves it to the card).
constexpr std::uint32_t thruSysexBit = 1u << 16;
constexpr std::uint32_t thruGivenBit = 1u << 17;

inline std::uint32_t thruWord(midi::ThruRoute route) {
    return thruGivenBit | (route.sysex ? thruSysexBit : 0) | route.channels;
}

inline midi::ThruRoute thruRouteOf(std::uint32_t word) {
    return {static_cast<std::uint16_t>(word & 0xFFFF), (word & thruSysexBit) != 0};
}

// The process thread's own: what the messages written into the output
// buffer made of each channel (the card's, thru's and the replays'), and its
// replay to a peer connected since, which may take some cycles.
struct StateReplay {
    midi::ChannelState played;
    midi::ChannelState replaying; // as it was when the connection was seen
    std::size_t sent = 0;         // of the replay's messages, in their order
    bool active = false;
    std::uint64_t connectionsSeen = 0;
    int connected = 0; // our output's connections at the last cycle, where counted there
};

// The process thread's own: whether the graph is held up while we run. A
// stretch of a second counts as held up when a fifth of its cycles or more
// were troubled (the server reported an xrun, or its load stood at 98 % or
// more) while none of ours went missing.
struct GraphWatch {
    std::uint64_t xrunsSeen = 0;
    std::uint32_t nextFrame = 0;
    bool framesKnown = false;
    std::uint32_t frames = 0; // of the stretch so far
    std::uint32_t cycles = 0;
    std::uint32_t troubled = 0;
    int heldStretches = 0; // in a row
    bool told = false;
};

// A time on JACK's clock, which counts microseconds.
inline Time usecs(std::int64_t jackTime) {
    return std::chrono::microseconds(jackTime);
}

struct JackClient {
    jack_client_t* client = nullptr;
    std::string name; // as the server's graph knows it, which other clients see
    PortSlot out;
    PortSlot in;
    RecordRing outRing;
    RecordRing aheadRing; // play handed ahead of its time
    RecordRing inRing;
    // The process thread's own: thru that a full cycle left for the next.
    RecordRing thruRing;
    // The card's thru route (thruWord), given by the output.
    std::atomic<std::uint32_t> thru{0};
    // The process thread's own: the input stands inside system exclusive.
    bool inSysex = false;
    int wakeFd = -1;     // input has come, cycles were missed, the graph changed, the server failed
    int outWakeFd = -1;  // the graph changed, the server failed
    int progressFd = -1; // a cycle has ended while someone waits for one
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> cycles{0};
    // The frames of the cycles that the server skipped while the input was in
    // use (the program did not run), a run of at least `missedFloor` at a
    // time (set before the activation): what came in them is lost. A cycle or
    // two go missing now and then as clients come and go, and are not counted.
    std::atomic<std::uint64_t> missedFrames{0};
    std::uint32_t missedFloor = 0;
    // The process thread's own: the first frame that the next cycle should have.
    std::uint32_t nextFrame = 0;
    bool framesKnown = false;
    // Output records written into a buffer, those that never could be, those
    // a withdrawal took back, and (skipped, below) those too late to go:
    // together, every record that has left the rings.
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> undeliverable{0};
    std::atomic<std::uint64_t> withdrawn{0};
    // The ahead ring's records by their number, modulo aheadSlots.
    std::array<std::atomic<std::uint8_t>, aheadSlots> aheadStates{};
    // Records skipped for being late beyond lateLimit (the process or the
    // server was held up), and the longest lateness since the driver's
    // thread last asked, in microseconds.
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::int64_t> longestLate{0};
    // The process thread's own: notes whose note-on it skipped as too late,
    // so that their note-off is skipped too.
    midi::SkippedNotes skippedNotes;
    // Output records put into the rings (the driver's thread only).
    std::uint64_t queued = 0;
    // The cycle count at the end of the cycle that last wrote a record.
    std::atomic<std::uint64_t> deliveredInCycle{0};
    std::atomic<int> waiters{0};
    // A named connection that an open waits for, and whether the server has
    // reported it made (on the client's notification thread).
    std::atomic<jack_port_t*> awaitedOurs{nullptr};
    std::atomic<jack_port_t*> awaitedTarget{nullptr};
    std::atomic<bool> awaitedMade{false};
    // Connections made to our output since the activation: counted by the
    // process thread itself where the library reads the graph there without
    // waiting (jackd's: `connectionsInCycle`, set before the activation), else
    // by the notification thread as the server reports them.
    std::atomic<std::uint64_t> outConnections{0};
    bool connectionsInCycle = false;
    StateReplay replay;
    // The xruns that the server reported (on the notification thread), the
    // graph's watch, and the times it found the graph held up for two
    // stretches in a row (each time it was, once); a stretch's frames.
    std::atomic<std::uint64_t> xruns{0};
    GraphWatch graphWatch;
    std::atomic<std::uint64_t> heldUp{0};
    std::uint32_t stretchFrames = 0;
    // The driver's thread's: out of the graph while the program is stopped,
    // and the ports that our output and our input were connected to then.
    bool outOfGraph = false;
    std::vector<std::string> outPeers;
    std::vector<std::string> inPeers;
    // The largest event the output buffer takes (0: not known yet).
    std::atomic<std::size_t> outEventLimit{0};
    // The transport as the card's master (sync=jack): whether it is followed,
    // how often the card's program started the card (the following begins
    // afresh at each) and the program came back from a stop (the transport
    // is taken as located at each), the card's own tempo (beats a minute)
    // for a transport without a timebase master, the messages toward the
    // driver, and the process thread's own record of what the card was told
    // and of the starts and returns it followed from.
    std::atomic<bool> following{false};
    std::atomic<std::uint64_t> cardStarts{0};
    std::atomic<std::uint64_t> resumes{0};
    std::atomic<double> ownTempo{0};
    RecordRing transportRing;
    TransportFollow follow;
    std::uint64_t followedStarts = 0;
    std::uint64_t followedResumes = 0;
    // JACK's clock against CLOCK_MONOTONIC.
    machine::ClockPairing jackClock;
    PortContext context;

    JackClient() = default;
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    std::uint64_t recordsGone() const {
        return delivered.load(std::memory_order_acquire) +
               undeliverable.load(std::memory_order_acquire) +
               withdrawn.load(std::memory_order_acquire) + skipped.load(std::memory_order_acquire);
    }

    // Writes an eventfd: safe on the process thread.
    static void signal(int fd);

    // Takes what `ring` holds toward the driver, each record dated by its
    // frame's time (on the virtual clock, which has no relation to JACK's:
    // now), after emptying the wake-up descriptor; the driver's thread only.
    void takeArrivals(RecordRing& ring, std::vector<TimedMidi>& arrived);

    // JACK's time, in microseconds, of a driver time, and back.
    std::int64_t jackTimeOf(Time driverTime) const {
        Time jack = jackClock.otherOf(context.monotonicOf(driverTime));
        return std::chrono::duration_cast<std::chrono::microseconds>(jack).count();
    }
    Time driverTimeOf(std::int64_t jackTime) const {
        return context.driverTimeOf(jackClock.monotonicOf(usecs(jackTime)));
    }

    // Waits until `done` holds, the server fails or stalls (no cycle has
    // ended for two seconds), or `limit` has passed; whether `done` held.
    // Asleep between the cycles' ends, which the process thread signals; the
    // driver's thread only.
    bool waitForCycles(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::hours(24));
};

/// The process callback (jackProcess.cpp).
int process(jack_nframes_t frames, void* client);

/// The process's client, opened and activated on the first call (or taken
/// over from the question `auto` asked) and shared while it lives; null with
/// the line for a person in `error`.
std::shared_ptr<JackClient> connectClient(const PortContext& context, std::string& error);
/// Waits until the process callback has run more than `after` cycles (0: a
/// cycle since the client's first activation), so that what the card plays
/// from then on is carried by cycles of ours; bounded only by a server that
/// fails or stalls.
void awaitProcessing(JackClient& jack, std::uint64_t after = 0);
/// Registers one of our ports (`flags`: its direction); null with the line in
/// `error`.
jack_port_t* registerPort(JackClient& jack, const char* name, unsigned long flags,
                          std::string& error);
/// Connects our `port` to the one `target` names (a port's full name, or a
/// client's: its first MIDI port of the right direction); the full name of
/// the port it connected to, or empty with the line in `error`.
std::string connectNamed(JackClient& jack, jack_port_t* port, unsigned long flags,
                         const std::string& target, std::string& error);
/// The port that `target` names for our port of direction `ours`: a MIDI port
/// of that full name, or the first of that client's; empty when there is none.
std::string namedPort(jack_client_t* client, const std::string& target, unsigned long ours);
/// Connects our `port` (direction `flags`) to `peer`, a full port name.
bool connectPorts(JackClient& jack, jack_port_t* port, unsigned long flags,
                  const std::string& peer);
/// Our port as the lines that say how to connect it name it.
OurPort ourPort(jack_port_t* port, bool output);
/// The full names of the ports that `port` is connected to.
std::vector<std::string> peersOf(jack_port_t* port);

/// The program stops (Ctrl-Z): the client leaves the server's graph, so that
/// no one waits for it, keeping the ports' connections to make again; the
/// second call of the pair, at the continue, joins it again with them and
/// waits (a second at most) until the server has made them. Each does
/// nothing when done already.
void leaveGraph(JackClient& jack);
void joinGraph(JackClient& jack);

/// The peer that our port of one direction was named to, looked at on the
/// driver's thread whenever the server's graph changed: connected again when
/// a port of its name appears (jackPeer.cpp).
class JackPeer {
  public:
    JackPeer(JackClient& jack, PortSlot& slot, unsigned long flags, std::string target,
             const std::string& connected);
    /// What became of the peer since the last look, if the graph changed.
    void look(Time now, std::vector<PortNotice>& notices);
    Time absence(Time now) const { return watch_.absence(now); }

  private:
    JackClient& jack_;
    PortSlot& slot_;
    unsigned long flags_;
    std::string target_;
    std::uint64_t seen_;
    PeerWatch watch_;
};

} // namespace mpu401::jackport
