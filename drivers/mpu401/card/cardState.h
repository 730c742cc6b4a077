// Inside the card: its rooms, each a record of what it holds and the functions
// that change it. A room's record is written only by its own file; the others
// read it or call its functions. What a reset keeps is one record (Kept).
// Only the card's own files include this; the world sees card.h.
#pragma once

#include "card.h"
#include "midi/channelState.h"
#include "midi/lateRule.h"
#include "midi/midiFramer.h"
#include "mpu401/protocol.h"
#include "ticks.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace mpu401 {

struct CardState;
using State = CardState;

inline constexpr std::size_t kHostBufferSize = 16384;
inline constexpr int kTrackCount = MPU_TRACK_COUNT;
inline constexpr int kConductor = MPU_TRACK_COUNT; // its turn comes after the tracks'
inline constexpr unsigned kClocksPerBeat = 24;     // MIDI's timing clocks a beat

/// The card frames the MIDI it takes (MIDI IN, the host's bytes in UART mode)
/// with system exclusive in pieces of this size: it passes as it comes.
inline constexpr std::size_t kFramedSysexPiece = 64;

inline midi::MidiFramer cardFramer() {
    midi::MidiFramer framer;
    framer.sysexLimit = kFramedSysexPiece;
    return framer;
}

struct Message { // one complete channel message, or a one-byte real-time message
    std::array<std::uint8_t, 3> bytes{};
    std::size_t length = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

Message messageOf(std::span<const std::uint8_t> bytes);

/// MIDI IN dated after the present: it waits until the card is brought to its time.
struct HeldInput {
    Time arrival{0};
    std::vector<std::uint8_t> bytes;
    midi::ThruBy thru = midi::ThruBy::card;
};

/// Who turned a note on at MIDI OUT.
enum class NoteOwner : std::uint8_t {
    none,
    play,      // a track
    host,      // a host write in UART mode, or a message the host sent at once (0xD0-0xDF)
    thru,      // MIDI thru passing on a note from MIDI IN
    metronome, // the click
};

// ---- what a reset keeps: the card's makings, its present, the driver's
// limits, what is still to be told, input on its way; each part by its room ----
struct Kept {
    CardSettings settings;
    MidiSink* sink = nullptr;
    Time now{0};                        // due.cpp: the card's present
    Time present{0};                    // due.cpp: the latest present given, MIDI IN's too
    Time playLead{0};                   // ahead.cpp
    Time inputDelay{0};                 // sequencer.cpp: how late MIDI IN can reach the card
    Time lateLimit{0};                  // late.cpp; 0: nothing is too late
    LateSkips late;                     // late.cpp
    HostLoss lost;                      // hostBuffer.cpp
    std::vector<RefusedAnswer> refused; // play.cpp
    std::deque<HeldInput> heldInput;    // midiIn.cpp
};

// ---- the passing of time (due.cpp) ----
void notePresent(State& s, Time now); // the latest present given, MIDI IN's too
/// Does everything that falls due up to `now`, and brings the card there.
void advanceTo(State& s, Time now);
std::optional<Time> nextDueTime(const State& s);

// ---- the sequencer (sequencer.cpp) ----
/// An incoming clock the count is fitted to: the tick it stands for, its arrival.
struct ClockTaken {
    std::int64_t tick = 0;
    Time arrival{0};
};

struct Sequencer {
    unsigned tempo = cardDefaultTempo;
    unsigned timebase = cardDefaultTimebase;
    unsigned relativeTempo = kRelativeUnit; // now
    unsigned relativeTarget = kRelativeUnit;
    unsigned graduation = 0; // steps of relative tempo a clock; 0: at once
    ClockSource source = ClockSource::internal;
    Timeline line;            // the sequencer's ticks
    std::int64_t runFrom = 0; // the tick it last started or continued from
    // Incoming clock: when the last came, and the tick the next one stands for
    // (whose time the count predicts from the last interval).
    std::optional<Time> lastClockIn;
    std::int64_t nextClockTick = 0;
    std::optional<Time> clockInterval;   // the interval of the latest clocks while running
    std::vector<ClockTaken> clocksTaken; // the latest clocks on one course, oldest first
    std::int8_t offCourse = 0;    // the last clock against its predicted time: -1 early, 1 late
    std::uint64_t transports = 0; // starts, continues and stops asked of it
    std::uint64_t transportsAtClock = 0; // the transports when the last clock came
    // Where the next continue goes on, in MIDI beats (sixteenths) from the
    // song's start: a master's song position, taken while standing still.
    std::optional<unsigned> songPosition;
    unsigned clocksPerClick = kClocksPerBeat;
    unsigned beatsPerMeasure = cardDefaultBeatsPerMeasure;
    bool clockToHost = false;
    unsigned clockToHostClocks = kClocksPerBeat;
    // The grids' next ticks: beats and measures, MIDI clocks, clock to host, graduation.
    std::int64_t gridBase = 0;
    std::int64_t nextClickTick = 0;
    std::int64_t nextMeasureTick = 0;
    std::int64_t clockBase = 0;
    std::int64_t nextClockOutTick = 0;
    std::int64_t nextGraduationTick = 0;
    std::int64_t hostClockBase = 0;
    std::int64_t nextHostClockTick = 0;
    // The last click and MIDI clock handed to MIDI OUT, perhaps ahead of their time.
    std::optional<std::int64_t> clickHanded;
    std::optional<std::int64_t> clockOutHanded;

    Sequencer(const CardSettings& settings, Time now);
};

enum class Grid : std::uint8_t { click, measure, clockOut, hostClock };

std::int64_t seqTick(const State& s, Time at);
/// The sequencer tick that a part starting now counts from.
std::int64_t startingTick(const State& s);
std::int64_t clickTicks(const State& s);
std::int64_t measureTicks(const State& s);
std::int64_t hostClockTicks(const State& s);
unsigned reportedTempo(const State& s);
void sequencerStart(State& s);
void sequencerContinue(State& s);
void sequencerStop(State& s);
void playRecordBits(State& s, std::uint8_t command);
void setTempo(State& s, unsigned tempo);
void setTimebase(State& s, unsigned timebase);
void setRelativeTempo(State& s, unsigned relative);
void setGraduation(State& s, unsigned steps);
void clearRelativeTempo(State& s);
void setClockSource(State& s, ClockSource source);
void setBeatGrid(State& s, unsigned clocksPerClick, unsigned beatsPerMeasure);
void setHostClock(State& s, bool on, unsigned clocks);
void gridsChanged(State& s);
/// The tick of `grid` that has come; the grid moves on to its next.
std::int64_t gridPassed(State& s, Grid grid);
void graduate(State& s); // one step of the relative tempo toward its target
void clockIn(State& s, Time arrival);
void setInputDelay(State& s, Time delay);
/// When the master's next clock counts as overdue (half a tick after its
/// predicted time, before anything of the tick after it is due, and the
/// input's delay later), while the count runs on without it.
std::optional<Time> clockOverdueAt(const State& s);
/// The next clock is overdue: the count waits for it at the tick running now,
/// and what was handed ahead beyond is taken back until it comes.
void clockOverdue(State& s);
/// A song position pointer (0xF2) at MIDI IN, in MIDI beats.
void songPositionIn(State& s, unsigned beats);

// ---- the switches (commands.cpp) ----
struct Switches {
    bool uart = false;
    bool thru = true;
    std::uint16_t thruChannels = 0xFFFF;
    bool sysexThru = false;
    std::uint16_t acceptedChannels = 0xFFFF;
    bool benderToHost = true;
    bool modeToHost = false;
    bool sysexToHost = false;
    bool commonToHost = false;
    bool realTimeToHost = false;
    bool measureMarks = true;
    bool realTimeOut = false;
    bool realTimeAffection = false;
    bool noteOffsAtStop = true;
    MetronomeMode metronome = MetronomeMode::off;

    explicit Switches(const CardSettings& settings);
};

CommandReply doCommand(State& s, std::uint8_t command);
CommandReply doCommandWithData(State& s, std::uint8_t command, std::uint8_t data);
bool conductorTakes(std::uint8_t command); // a command the conductor may give
void reset(State& s);

// ---- play (play.cpp) ----
/// What a track's (or the conductor's) next event does when its time comes.
enum class EventKind {
    message, // send it, then ask for the next event
    command, // the conductor's: do the command, then ask again
    wait,    // 0xF8, 0xF9 or an event that makes no sense: ask again
    end,     // 0xFC: the data end
};

/// Where an answer stands while its bytes come in.
enum class AnswerPosition { timing, status, data };

struct Track {
    std::int64_t lastTick = 0; // play tick of the last event
    bool ended = false;
    AnswerPosition position = AnswerPosition::timing;
    std::uint8_t timing = 0;
    bool refused = false; // no timing value began it: the event is read, then skipped
    Message building;     // the conductor's: the command and its data byte
    std::uint8_t runningStatus = 0;
    bool pending = false; // an answer waits for its tick
    EventKind kind = EventKind::message;
    std::int64_t dueTick = 0;
    Message message;
    // What it turned on and has not turned off (notes by channel, pedal bits),
    // for their end when it is taken out.
    std::array<std::bitset<128>, 16> notesOn{};
    std::array<std::uint8_t, 16> pedalsDown{};
};

/// A message of play withdrawn at a stop, handed again at a continue.
struct ResumeMessage {
    std::int64_t playTick = 0;
    Message message;
};

struct Play {
    std::uint8_t activeTracks = 0;
    std::uint8_t countersWithRequests = 0; // 0xED: tracks whose requests carry the counter
    bool conductorOn = false;
    bool on = false;
    std::int64_t offset = 0;                     // play tick = sequencer tick - offset
    std::int64_t frozen = 0;                     // play's tick while play is off
    std::array<Track, kTrackCount + 1> tracks{}; // the eight tracks, then the conductor
    std::deque<int> requested;                   // asked for data, oldest first
    bool allEndSent = false;
    std::vector<ResumeMessage> resume;
    // A song position's play tick: the events before it are taken unheard,
    // and what they set of the channels goes before the first one at it.
    std::optional<std::int64_t> seekTo;
    midi::ChannelState passed;
    std::array<std::bitset<128>, 16> unheard{}; // notes begun before it: their note-offs go unsent
};

std::int64_t playTick(const State& s, Time at);
/// When a track's pending event is taken: a message a lead ahead.
std::optional<Time> takenAt(const State& s, const Track& track);
std::optional<Time> nextPlayTime(const State& s);
void playEvent(State& s, int index);
void startPlay(State& s);
void continuePlay(State& s);
void playRuns(State& s);
void stopPlay(State& s);
void clearPlayCounters(State& s);
std::uint8_t playCounter(const State& s, int index);
void takeAnswerByte(State& s, std::uint8_t byte);
bool answerAwaited(const State& s);
void setActiveTracks(State& s, std::uint8_t tracks);
void setCountersWithRequests(State& s, std::uint8_t tracks);
void setConductor(State& s, bool on);
/// Play goes on at a song position's tick (the sequencer's continue): from
/// where each track stands in its data when it lies ahead, afresh from the
/// top when it lies behind, the events before it taken at once and unheard.
void playFromPosition(State& s, std::int64_t tick);
/// A write of the host's has ended: an answer refused and not yet read whole ends with it.
void answerWriteEnds(State& s);
void keepToResume(State& s, std::int64_t seqTick, const Message& message); // for a continue

// ---- the host's data stream (hostStream.cpp) ----
/// A message the host sends at once (0xD0-0xD7 channel, 0xDF system exclusive).
struct WantToSend {
    bool system = false;
    int track = 0;      // 0xD0-0xD7: whose running status it takes
    bool begun = false; // system exclusive: a piece of it has gone
    std::vector<std::uint8_t> bytes;
};

struct HostStream {
    std::optional<WantToSend> wantToSend;
    // Each track's running status of the messages sent at once on it.
    std::array<std::uint8_t, kTrackCount> wantToSendStatus{};
    midi::MidiFramer uartOut = cardFramer();
};

void hostData(State& s, std::span<const std::uint8_t> bytes);
void wantToSend(State& s, std::uint8_t command);
void hostStreamToUart(State& s); // UART mode begins: nothing begun is left

// ---- record, the host filters and data in stop mode (record.cpp) ----
struct Record {
    bool on = false;
    std::int64_t offset = 0; // record tick = sequencer tick - offset
    std::int64_t frozen = 0;
    std::int64_t referenceTick = 0; // record tick the next timing byte counts from
    std::uint8_t status = 0;
    bool hostSysexOpen = false; // system exclusive on its way to the host
    bool stopModeData = false;
    bool stopModeTiming = false;
    Time stopModeReference{0}; // data in stop mode: when the last timing byte counted to

    explicit Record(Time now) : stopModeReference(now) {}
};

std::int64_t recordTick(const State& s, Time at);
std::optional<Time> recordTickTime(const State& s, std::int64_t tick);
void startRecord(State& s);
void continueRecord(State& s);
void stopRecord(State& s);
void dropRecord(State& s); // UART mode begins: record stops, nothing more to the host
void recordOverflow(State& s);
void recordMeasureEnd(State& s, std::int64_t seqTick);
void recordMessage(State& s, const Message& message, Time arrival);
void stopModeMessage(State& s, const Message& message, Time arrival);
void setStopModeData(State& s, bool on);
void setStopModeTiming(State& s);
void closeHostSysex(State& s);
void systemToHost(State& s, std::span<const std::uint8_t> bytes);
bool passesToHost(const State& s, const Message& message);
std::uint8_t takeRecordCounter(State& s);

// ---- the host buffer (hostBuffer.cpp) ----
struct HostBuffer {
    std::deque<std::uint8_t> bytes;
    std::int64_t owedOverflows = 0;
};

enum class Lost : std::uint8_t { message, mark }; // what the buffer refused of a recording

void pushToHost(State& s, std::uint8_t byte);
bool hostHasRoom(const State& s, std::size_t bytes);
void payOwedOverflows(State& s);
void forgetOwedOverflows(State& s);
bool makeRoomForRecorded(State& s, std::size_t bytes);
void pushOverflow(State& s);
void pushUartByte(State& s, std::uint8_t byte);
void countLost(State& s, Lost what);
std::size_t takeFromHost(State& s, std::span<std::uint8_t> out);
void clearHostBuffer(State& s);
HostLoss takeLosses(State& s);

// ---- sounding notes, pedals and the reference tables (notes.cpp) ----
/// Which sounding notes a note-off sweep takes.
enum class NotesOf : std::uint8_t {
    play,      // stop play: play's notes on the channels the card tracks
    card,      // clear play map: play's and the host's, on the channels tracked
    metronome, // the sequencer stops: the click
    thru,      // MIDI IN's source went away: thru's notes, on every channel
    everyone,  // reset and process end: every note, thru's too, on every channel
};

struct Notes {
    std::array<std::array<NoteOwner, 128>, 16> owners{};
    std::array<std::uint8_t, 16> pedalsDown{};
    std::array<std::uint8_t, 16> thruPedalsDown{}; // the pedals that thru passed down
    // What a stop's sweep ended of play's, not to be sent again at a continue.
    std::array<std::array<bool, 128>, 16> sweptNotes{};
    std::array<std::uint8_t, 16> sweptPedals{};
    std::array<bool, 4> tableOn{};
    std::array<std::uint8_t, 4> tableChannel = {0, 1, 2, 3};
};

void noteSent(State& s, std::span<const std::uint8_t> message, NoteOwner owner);
void pedalPlayed(State& s, std::span<const std::uint8_t> message);
/// Lets up the pedals that play pressed, on the channels that `which` sweeps,
/// and those that thru passed down when `which` takes thru's notes.
void pedalsUp(State& s, NotesOf which);
/// Whether the reference tables have the card end the channel's notes at a stop.
bool channelTracked(const State& s, std::uint8_t channel);
void notesOff(State& s, NotesOf which);
/// A stop's sweep of play's notes and pedals, remembered for a continue.
void stopSweep(State& s);
/// A note-off or pedal release of play's that a stop's sweep sent: true once, then forgotten.
bool takeSwept(State& s, std::span<const std::uint8_t> message);
void setTableChannel(State& s, std::size_t table, std::uint8_t channel);
void setTable(State& s, std::size_t table, bool on);

// ---- the sequencer's output ahead of time (ahead.cpp) ----
enum class Source : std::uint8_t { play, metronome, clock }; // what the sequencer hands ahead

/// A message handed to the sink before it was due.
struct AheadMessage {
    Time due{0};
    std::int64_t tick = 0; // the sequencer's tick it belongs to
    Source source = Source::play;
    Message message;
    Time handed{0};
    // Not with the sink: its tick waits for a MIDI clock, and it is handed
    // once the tick has a time again.
    bool waiting = false;
};

struct Ahead {
    std::vector<AheadMessage> messages;
    Time keptUntil{0}; // what the last withdrawal left to leave: nothing later goes before it
};

/// Why what was handed ahead is withdrawn, which says what of it goes.
enum class Withdrawal : std::uint8_t {
    everything,    // a reset, the process end: all of it, for good
    sequencerStop, // all of it; play's is handed again at a continue
    playStop,      // play's, handed again at a continue; the beat and clocks go on
    playMap,       // play's, for good (clear play map)
    restart,       // the beat's and the clocks' (a start while running); play's stays
};

void setPlayLead(State& s, Time lead);
/// What a message whose tick has no time yet (it waits for a MIDI clock)
/// does: goes now, or waits with the card until the tick has one.
enum class Untimed : std::uint8_t { now, waits };
void handOut(State& s, Source source, std::int64_t tick, const Message& message,
             Untimed untimed = Untimed::now);
void dropPassedAhead(State& s);
void withdrawAhead(State& s, Withdrawal why);
/// The ticks' timing changed: each goes again at its new time, or waits while
/// its tick has none (it waits for a MIDI clock).
void retimeAhead(State& s);
/// When a sweep's messages are due: now, after what the last withdrawal left to leave.
Time sweepDue(const State& s);

// ---- what comes too late (late.cpp) ----
/// A message that came too late, kept to be sent once the card has caught up.
struct ChasedMessage {
    NoteOwner owner = NoteOwner::play;
    Message message;
    Time due{0};
};

struct Late {
    midi::SkippedNotes skippedNotes;   // their note-off is skipped too
    std::vector<ChasedMessage> chased; // the last of each setting, for when caught up
};

void setLateLimit(State& s, Time limit);
LateSkips takeLate(State& s);
/// The late rule (midi/lateRule.h) on a message of `owner`'s due at `due`: true
/// when it took it (skipped, kept, or sent late), false when the caller sends it.
bool lateRuleTakes(State& s, NoteOwner owner, const Message& message, Time due);
/// Sends what was kept of the late messages.
void sendChased(State& s);

// ---- the metronome, real-time out and clock to host (metronome.cpp) ----
struct Click {
    std::optional<std::int64_t> offTick;
    std::uint8_t key = 0;
};

void click(State& s, std::int64_t tick);
void clickOff(State& s);
void clickStopped(State& s); // the sequencer stops: the click ends
/// The timebase changes at `tick`: the click's note-off keeps its place in time.
void clickRescaled(State& s, std::int64_t tick, unsigned from, unsigned to);
void clockOut(State& s, std::int64_t tick);
void transportOut(State& s, std::uint8_t byte);
void songPositionOut(State& s, unsigned beats);
void hostClock(State& s);

// ---- MIDI IN (midiIn.cpp) ----
struct Input {
    midi::MidiFramer framer = cardFramer();
    std::optional<midi::ThruRoute> toldThru; // the route the sink was last given
};

void takeMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru);
void holdMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru);
void takeHeldInput(State& s); // the first input held, its time come
void midiInToUart(State& s);  // UART mode begins: framing starts afresh
/// Tells the sink the thru route when it has changed since it was last told.
void tellThru(State& s);

// ---- the program's pause (card.cpp) ----
struct Pause {
    bool paused = false;
    // The sequencer's transports when the pause stopped it: its end continues
    // it unless the host started or stopped it since.
    std::optional<std::uint64_t> stoppedAt;
};

/// Everything the card holds, room by room. A reset keeps `kept` alone.
struct CardState {
    Kept kept;
    Sequencer seq{kept.settings, kept.now};
    Switches sw{kept.settings};
    Play play;
    HostStream stream;
    Record rec{kept.now};
    HostBuffer host;
    Notes notes;
    Ahead ahead;
    Late late;
    Click click;
    Input input;
    Pause pause;

    explicit CardState(Kept k) : kept(std::move(k)) {}
};

// Asked at every step of the passing of time, so inline: whether the relative
// tempo moves toward its target (the sequencer's), whether record counts (record's).
inline bool graduating(const State& s) {
    return s.seq.source == ClockSource::internal && s.seq.graduation > 0 &&
           s.seq.relativeTempo != s.seq.relativeTarget;
}

inline bool recordCounting(const State& s) {
    return s.rec.on && s.seq.line.running;
}

} // namespace mpu401
