// Inside the card: everything it holds, and the functions its rooms share.
// Only the card's own files include this; the world sees card.h.
#pragma once

#include "card.h"
#include "midi/lateRule.h"
#include "midi/midiFramer.h"
#include "mpu401/protocol.h"
#include "ticks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace mpu401 {

inline constexpr std::size_t kHostBufferSize = 16384;
inline constexpr int kTrackCount = MPU_TRACK_COUNT;
/// The conductor takes its turn among the tracks' requests, after them.
inline constexpr int kConductor = MPU_TRACK_COUNT;
inline constexpr std::uint8_t kNoteOffVelocity = 0x40;
/// MIDI's timing clocks a beat.
inline constexpr unsigned kClocksPerBeat = 24;

/// The card's framing of the MIDI it takes (MIDI IN, and the host's bytes in
/// UART mode) hands system exclusive on in pieces of this size, so that it
/// passes as it comes, however long it is.
inline constexpr std::size_t kFramedSysexPiece = 64;

inline midi::MidiFramer cardFramer() {
    midi::MidiFramer framer;
    framer.sysexLimit = kFramedSysexPiece;
    return framer;
}

/// One complete channel message, or a one-byte real-time message.
struct Message {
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
    Message building; // the conductor's: the command and its data byte
    std::uint8_t runningStatus = 0;
    bool pending = false; // an answer waits for its tick
    EventKind kind = EventKind::message;
    std::int64_t dueTick = 0;
    Message message;
};

/// Who turned a note on at MIDI OUT.
enum class NoteOwner : std::uint8_t {
    none,
    play,      // a track
    host,      // a host write in UART mode, or a message the host sent at once (0xD0-0xDF)
    thru,      // MIDI thru passing on a note from MIDI IN
    metronome, // the click
};

/// Which sounding notes a note-off sweep takes.
enum class NotesOf : std::uint8_t {
    play,      // stop play: play's notes on the channels the card tracks
    card,      // clear play map: play's and the host's, on the channels tracked
    metronome, // the sequencer stops: the click
    thru,      // MIDI IN's source went away: thru's notes, on every channel
    everyone,  // reset and process end: every note, thru's too, on every channel
};

/// What the sequencer hands to MIDI OUT at its ticks, ahead of time.
enum class Source : std::uint8_t { play, metronome, clock };

/// A message handed to the sink before it was due.
struct AheadMessage {
    Time due{0};
    std::int64_t tick = 0; // the sequencer's tick it belongs to
    Source source = Source::play;
    Message message;
    Time handed{0};
};

/// A message that came too late, kept to be sent once the card has caught up.
struct ChasedMessage {
    NoteOwner owner = NoteOwner::play;
    Message message;
    Time due{0};
};

/// A message of play withdrawn at a stop, handed again at a continue.
struct ResumeMessage {
    std::int64_t playTick = 0;
    Message message;
};

/// A message that the host sends at once (0xD0-0xD7 a channel message, 0xDF
/// system exclusive), collected from its bytes on the data stream.
struct WantToSend {
    bool system = false;
    bool begun = false; // system exclusive: a piece of it has gone
    std::vector<std::uint8_t> bytes;
};

/// Everything the card holds.
struct CardState {
    CardSettings settings;
    MidiSink* sink = nullptr;
    Time now{0};
    bool uart = false;

    // Tempo and the sequencer's clock.
    unsigned tempo = cardDefaultTempo;
    unsigned timebase = cardDefaultTimebase;
    unsigned relativeTempo = kRelativeUnit; // now
    unsigned relativeTarget = kRelativeUnit;
    unsigned graduation = 0; // steps of relative tempo a clock; 0: at once
    ClockSource source = ClockSource::internal;
    Timeline seq; // the sequencer's ticks
    // Incoming clock: when the last came, and the tick the next one stands for.
    std::optional<Time> lastClockIn;
    std::int64_t nextClockTick = 0;
    std::optional<Time> clockInterval; // the last interval while running

    // Switches.
    bool thru = true;
    std::uint16_t thruChannels = 0xFFFF;
    bool sysexThru = false;
    std::uint16_t acceptedChannels = 0xFFFF;
    bool benderToHost = true;
    bool modeToHost = false;
    bool sysexToHost = false;
    bool commonToHost = false;
    bool realTimeToHost = false;
    bool stopModeData = false;
    bool stopModeTiming = false;
    bool measureMarks = true;
    bool conductorOn = false;
    bool clockToHost = false;
    unsigned clockToHostClocks = kClocksPerBeat;
    bool realTimeOut = false;
    bool realTimeAffection = false;
    bool noteOffsAtStop = true;
    MetronomeMode metronome = MetronomeMode::off;
    unsigned clocksPerClick = kClocksPerBeat;
    unsigned beatsPerMeasure = 4;
    std::array<bool, 4> tableOn{};
    std::array<std::uint8_t, 4> tableChannel = {0, 1, 2, 3};
    std::uint8_t countersWithRequests = 0; // 0xED: tracks whose requests carry the counter

    // The sequencer's grids, in its ticks: beats and measures, MIDI clocks,
    // clock to the host; each the next tick due.
    std::int64_t gridBase = 0;
    std::int64_t nextClickTick = 0;
    std::optional<std::int64_t> clickOffTick;
    std::uint8_t clickKey = 0;
    std::int64_t nextMeasureTick = 0;
    std::int64_t clockBase = 0;
    std::int64_t nextClockOutTick = 0;
    std::int64_t nextGraduationTick = 0;
    std::int64_t hostClockBase = 0;
    std::int64_t nextHostClockTick = 0;

    // The host buffer.
    std::deque<std::uint8_t> toHost;
    HostLoss lost;
    std::int64_t owedOverflows = 0;

    // Play.
    std::uint8_t activeTracks = 0;
    bool playOn = false;
    std::int64_t playOffset = 0;                 // play tick = sequencer tick - playOffset
    std::int64_t playFrozen = 0;                 // play's tick while play is off
    std::array<Track, kTrackCount + 1> tracks{}; // the eight tracks, then the conductor
    std::deque<int> requested;                   // asked for data, oldest first
    bool allEndSent = false;
    std::vector<ResumeMessage> resume;
    std::optional<WantToSend> wantToSend;
    std::uint8_t wantToSendStatus = 0; // running status of the messages sent at once

    // Record.
    bool recordOn = false;
    std::int64_t recordOffset = 0; // record tick = sequencer tick - recordOffset
    std::int64_t recordFrozen = 0;
    std::int64_t referenceTick = 0; // record tick the next timing byte counts from
    std::uint8_t recordStatus = 0;
    bool hostSysexOpen = false; // system exclusive on its way to the host
    Time stopModeReference{0};  // data in stop mode: when the last timing byte counted to

    // MIDI IN and the notes at MIDI OUT.
    midi::MidiFramer midiInFramer = cardFramer();
    midi::MidiFramer uartOutFramer = cardFramer();
    std::deque<HeldInput> heldInput;
    std::optional<midi::ThruRoute> toldThru; // the route the sink was last given
    std::array<std::array<NoteOwner, 128>, 16> notes{};
    std::array<std::uint8_t, 16> pedalsDown{};
    // What a stop's sweep ended of play's: the track's own note-off or pedal
    // release for it, pending at the stop, is not sent again at a continue.
    std::array<std::array<bool, 128>, 16> sweptNotes{};
    std::array<std::uint8_t, 16> sweptPedals{};

    // The sequencer's output handed ahead of its time.
    Time playLead{0};
    std::vector<AheadMessage> ahead;
    Time keptUntil{0}; // what the last withdrawal left to leave: nothing later goes before it

    // What comes too late to be sent (a stall).
    Time lateLimit{0}; // 0: nothing is too late
    Time present{0};   // the latest present the card was given, MIDI IN's included
    // Notes whose note-on was skipped: their note-off is skipped too.
    midi::SkippedNotes skippedNotes;
    // The last of each controller, program, pitch bend and pressure skipped,
    // sent once the card has caught up.
    std::vector<ChasedMessage> chased;
    LateSkips late;

    // The program is paused; the pause stopped the sequencer, which its end
    // continues (unless the host started or stopped it meanwhile).
    bool paused = false;
    bool pausedSequencer = false;
};

using State = CardState;

// ---- ticks of the sequencer, play and record (sequencer.cpp) ----
unsigned ticksPerClock(const State& s);
std::int64_t seqTick(const State& s, Time at);
/// The sequencer tick that a part starting now counts from.
std::int64_t startingTick(const State& s);
std::int64_t playTick(const State& s, Time at);
std::int64_t recordTick(const State& s, Time at);
std::optional<Time> seqTickTime(const State& s, std::int64_t tick);
std::optional<Time> playTickTime(const State& s, std::int64_t tick);
std::optional<Time> recordTickTime(const State& s, std::int64_t tick);
bool recordCounting(const State& s);
void sequencerStart(State& s);
void sequencerContinue(State& s);
void sequencerStop(State& s);
void playRecordBits(State& s, std::uint8_t command);
void timingChanged(State& s);
void setTempo(State& s, unsigned tempo);
void setTimebase(State& s, unsigned timebase);
void setRelativeTempo(State& s, unsigned relative);
void clearRelativeTempo(State& s);
void setClockSource(State& s, ClockSource source);
void setBeatGrid(State& s, unsigned clocksPerClick, unsigned beatsPerMeasure);
void setHostClock(State& s, bool on, unsigned clocks);
void gridsChanged(State& s);
std::int64_t clickTicks(const State& s);
std::int64_t measureTicks(const State& s);
void clockIn(State& s, Time arrival);
unsigned reportedTempo(const State& s);
void advanceTo(State& s, Time now);
struct Due {
    enum class What {
        track,
        overflow,
        measureEnd,
        click,
        clickOff,
        clockOut,
        hostClock,
        graduation,
        input
    } what;
    int track = 0;
    Time at{0};
};
std::optional<Due> nextEvent(const State& s);

// ---- the host buffer (hostBuffer.cpp) ----
void pushToHost(State& s, std::uint8_t byte);
bool hostHasRoom(const State& s, std::size_t bytes);
void payOwedOverflows(State& s);
bool makeRoomForRecorded(State& s, std::size_t bytes);
void recordOverflow(State& s);
void pushUartByte(State& s, std::uint8_t byte);

// ---- sounding notes, pedals and the reference tables (notes.cpp) ----
void noteSent(State& s, std::span<const std::uint8_t> message, NoteOwner owner);
void pedalPlayed(State& s, std::span<const std::uint8_t> message);
void pedalsUp(State& s);
void notesOff(State& s, NotesOf which);
/// A stop's sweep of play's notes and pedals, remembered for a continue.
void stopSweep(State& s);
bool channelTracked(const State& s, std::uint8_t channel);
/// A note-off or pedal release of play's that a stop's sweep already sent:
/// true once for it, and it is forgotten.
bool takeSwept(State& s, std::span<const std::uint8_t> message);

// ---- the sequencer's output ahead of time (ahead.cpp) ----
void handOut(State& s, Source source, std::int64_t tick, const Message& message);
/// What a message of the sequencer's does to the notes and pedals the card
/// tracks, once it has left.
void messageLeft(State& s, Source source, const Message& message);
void dropPassedAhead(State& s);
void withdrawAhead(State& s, bool keepPlay, bool keepOthers, bool resumePlay);
void retimeAhead(State& s);
/// When a sweep's note-offs and pedal releases are due: now, and after
/// whatever the last withdrawal left to leave.
Time sweepDue(const State& s);

// ---- what comes too late (late.cpp) ----
/// Whether a message due at `due` is too late to be sent now.
bool tooLate(const State& s, Time due);
/// Judges a message of `owner`'s, due at `due` and to leave now, by the late
/// rule (midi/lateRule.h): true when the rule took it (skipped it, kept it to
/// send once the card has caught up, or sent it late); false when it is on
/// time and the caller sends it.
bool lateRuleTakes(State& s, NoteOwner owner, const Message& message, Time due);
/// Sends what was kept of the late messages.
void sendChased(State& s);

// ---- play (play.cpp) ----
std::optional<Time> takenAt(const State& s, const Track& track);
void playEvent(State& s, int index);
void startPlay(State& s);
void continuePlay(State& s);
void playRuns(State& s);
void stopPlay(State& s);
void clearPlayCounters(State& s);
std::uint8_t playCounter(const State& s, int index);
void takeAnswerByte(State& s, std::uint8_t byte);
void scheduleEvent(State& s, int index, EventKind kind, std::int64_t ticks);
void requestData(State& s, int index);
void endTrack(State& s, Track& track);
void resetAnswer(Track& track);

// ---- the conductor (conductor.cpp) ----
void takeConductorByte(State& s, std::uint8_t byte);
void conductorCommand(State& s, const Message& command);

// ---- the host's data stream (hostStream.cpp) ----
void hostData(State& s, std::span<const std::uint8_t> bytes);
void wantToSend(State& s, std::uint8_t command);

// ---- record, the host filters and data in stop mode (record.cpp) ----
void startRecord(State& s);
void continueRecord(State& s);
void stopRecord(State& s);
void recordMeasureEnd(State& s);
void recordMessage(State& s, const Message& message, Time arrival);
void stopModeMessage(State& s, const Message& message, Time arrival);
void closeHostSysex(State& s);
void systemToHost(State& s, std::span<const std::uint8_t> bytes);
bool passesToHost(const State& s, const Message& message);
std::uint8_t takeRecordCounter(State& s);

// ---- the metronome, real-time out and clock to host (metronome.cpp) ----
void click(State& s);
void clickOff(State& s);
void clockOut(State& s);
void transportOut(State& s, std::uint8_t byte);
void hostClock(State& s);

// ---- MIDI IN (midiIn.cpp) ----
void takeMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru);
void holdMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru);
/// What MIDI thru passes on as the card stands now.
midi::ThruRoute thruRoute(const State& s);
/// Tells the sink the thru route when it has changed since it was last told.
void tellThru(State& s);

// ---- commands (commands.cpp) ----
CommandReply doCommand(State& s, std::uint8_t command);
CommandReply doCommandWithData(State& s, std::uint8_t command, std::uint8_t data);
void reset(State& s);

} // namespace mpu401
