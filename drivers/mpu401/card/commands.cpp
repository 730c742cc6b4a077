// The command port: every command byte the card defines, dispatched to the
// room that does its work; the requests' replies; the reset, and UART mode.
// A byte the card does not define (and FSK tape sync, 0x81, 0x92, 0x93, which
// it cannot do) is refused; in UART mode only the reset is recognised.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

// In UART mode the card answers the reset with no acknowledge, yet the reset is
// done and the driver reports success: the outcome is "acknowledged".
constexpr CommandOutcome kUartResetOutcome = CommandOutcome::acknowledged;

void enterUart(State& s) {
    stopPlay(s);
    s.recordOn = false;
    sequencerStop(s);
    s.uart = true;
    // What was waiting for the host in intelligent mode (requests, recorded
    // data) is no UART data: it goes, as a reset clears it.
    s.toHost.clear();
    s.wantToSend.reset();
    s.midiInFramer = cardFramer();
    s.uartOutFramer = cardFramer();
}

std::optional<std::uint8_t> request(State& s, std::uint8_t command) {
    if (command >= MPU_REQ_PLAY_COUNTER && command < MPU_REQ_PLAY_COUNTER + kTrackCount) {
        return playCounter(s, command - MPU_REQ_PLAY_COUNTER);
    }
    switch (command) {
    case MPU_REQ_VERSION:
        return s.settings.version;
    case MPU_REQ_REVISION:
        return s.settings.revision;
    case MPU_REQ_TEMPO:
        return static_cast<std::uint8_t>(reportedTempo(s));
    case MPU_REQ_RECORD_COUNTER:
        return takeRecordCounter(s);
    default:
        return std::nullopt;
    }
}

void conductor(State& s, bool on) {
    Track& track = s.tracks[kConductor];
    if (on == s.conductorOn) {
        return;
    }
    s.conductorOn = on;
    if (!on) {
        std::erase(s.requested, kConductor);
        track.pending = false;
        resetAnswer(track);
    } else if (s.playOn) {
        // Its timing counts from now.
        track = Track{};
        track.lastTick = playTick(s, s.now);
        requestData(s, kConductor);
    }
}

void metronome(State& s, MetronomeMode mode) {
    s.metronome = mode;
    gridsChanged(s);
}

void clearPlayMap(State& s) {
    withdrawAhead(s, false, true, false);
    notesOff(s, NotesOf::card);
    pedalsUp(s);
}

/// The commands that switch something, and the clear commands.
void switchCommand(State& s, std::uint8_t command) {
    switch (command) {
    case MPU_CMD_NO_NOTE_OFFS_AT_STOP:
        s.noteOffsAtStop = false;
        break;
    case MPU_CMD_NO_REAL_TIME_OUT:
        s.realTimeOut = false;
        break;
    case MPU_CMD_THRU_OFF_ALL_CHANNELS:
        s.thruChannels = 0;
        break;
    case MPU_CMD_STOP_MODE_TIMING:
        s.stopModeTiming = true;
        s.stopModeData = true;
        s.stopModeReference = s.now;
        break;
    case MPU_CMD_MODE_MESSAGES_TO_HOST:
        s.modeToHost = true;
        break;
    case MPU_CMD_SYSEX_THRU_OTHER:
    case MPU_CMD_SYSEX_THRU:
        s.sysexThru = true;
        break;
    case MPU_CMD_COMMON_TO_HOST:
        s.commonToHost = true;
        break;
    case MPU_CMD_REAL_TIME_TO_HOST:
        s.realTimeToHost = true;
        break;
    case MPU_CMD_UART_MODE:
        enterUart(s);
        break;
    case MPU_CMD_CLOCK_INTERNAL:
    case MPU_CMD_CLOCK_MIDI:
        setClockSource(s,
                       command == MPU_CMD_CLOCK_MIDI ? ClockSource::midi : ClockSource::internal);
        break;
    case MPU_CMD_METRONOME_ON:
        metronome(s, MetronomeMode::on);
        break;
    case MPU_CMD_METRONOME_OFF:
        metronome(s, MetronomeMode::off);
        break;
    case MPU_CMD_METRONOME_ACCENTS:
        metronome(s, MetronomeMode::accents);
        break;
    case MPU_CMD_BENDER_TO_HOST_OFF:
    case MPU_CMD_BENDER_TO_HOST_ON:
        s.benderToHost = command == MPU_CMD_BENDER_TO_HOST_ON;
        break;
    case MPU_CMD_THRU_OFF:
        s.thru = false;
        break;
    case MPU_CMD_THRU_ON:
        s.thru = true;
        s.thruChannels = 0xFFFF;
        break;
    case MPU_CMD_STOP_MODE_DATA_OFF:
    case MPU_CMD_STOP_MODE_DATA_ON:
        s.stopModeData = command == MPU_CMD_STOP_MODE_DATA_ON;
        s.stopModeReference = s.now;
        break;
    case MPU_CMD_MEASURE_MARKS_OFF:
    case MPU_CMD_MEASURE_MARKS_ON:
        s.measureMarks = command == MPU_CMD_MEASURE_MARKS_ON;
        gridsChanged(s);
        break;
    case MPU_CMD_CONDUCTOR_OFF:
    case MPU_CMD_CONDUCTOR_ON:
        conductor(s, command == MPU_CMD_CONDUCTOR_ON);
        break;
    case MPU_CMD_REAL_TIME_AFFECTION_OFF:
    case MPU_CMD_REAL_TIME_AFFECTION_ON:
        s.realTimeAffection = command == MPU_CMD_REAL_TIME_AFFECTION_ON;
        break;
    case MPU_CMD_CLOCK_TO_HOST_OFF:
    case MPU_CMD_CLOCK_TO_HOST_ON:
        setHostClock(s, command == MPU_CMD_CLOCK_TO_HOST_ON, s.clockToHostClocks);
        break;
    case MPU_CMD_SYSEX_TO_HOST_OFF:
    case MPU_CMD_SYSEX_TO_HOST_ON:
        s.sysexToHost = command == MPU_CMD_SYSEX_TO_HOST_ON;
        break;
    case MPU_CMD_CLEAR_RELATIVE_TEMPO:
        clearRelativeTempo(s);
        break;
    case MPU_CMD_CLEAR_PLAY_COUNTERS:
        clearPlayCounters(s);
        break;
    case MPU_CMD_CLEAR_PLAY_MAP:
        clearPlayMap(s);
        break;
    case MPU_CMD_CLEAR_RECORD_COUNTER:
        takeRecordCounter(s);
        break;
    case MPU_CMD_RESET:
        reset(s);
        break;
    default:
        break;
    }
}

} // namespace

CommandReply doCommand(State& s, std::uint8_t command) {
    if (!isDefinedCommand(command)) {
        return {CommandOutcome::illegal, std::nullopt};
    }
    if (s.uart) {
        if (command != MPU_CMD_RESET) {
            return {CommandOutcome::noAcknowledge, std::nullopt};
        }
        reset(s);
        return {kUartResetOutcome, std::nullopt};
    }
    if (isPlayRecordCommand(command)) {
        playRecordBits(s, command);
    } else if (isTimebaseCommand(command)) {
        setTimebase(s, cardTimebases[command - MPU_CMD_TIMEBASE_48]);
    } else if (isRequest(command)) {
        return {CommandOutcome::acknowledged, request(s, command)};
    } else if ((command >= MPU_CMD_WANT_TO_SEND && command <= MPU_CMD_WANT_TO_SEND_LAST) ||
               command == MPU_CMD_WANT_TO_SEND_SYSTEM) {
        wantToSend(s, command);
    } else if (command >= MPU_CMD_TABLE_CHANNEL_FIRST && command <= MPU_CMD_TABLE_CHANNEL_LAST) {
        s.tableChannel[(command - MPU_CMD_TABLE_CHANNEL_FIRST) >> 4] = command & 0x0F;
    } else if (command >= MPU_CMD_TABLE_FIRST && command <= MPU_CMD_TABLE_LAST) {
        s.tableOn[(command - MPU_CMD_TABLE_FIRST) >> 1] = (command & 1) != 0;
    } else {
        switchCommand(s, command);
    }
    return {CommandOutcome::acknowledged, std::nullopt};
}

CommandReply doCommandWithData(State& s, std::uint8_t command, std::uint8_t data) {
    if (!takesDataByte(command)) {
        return doCommand(s, command);
    }
    if (s.uart) {
        return {CommandOutcome::noAcknowledge, std::nullopt};
    }
    switch (command) {
    case MPU_CMD_SET_TEMPO:
        setTempo(s, data);
        break;
    case MPU_CMD_RELATIVE_TEMPO:
        setRelativeTempo(s, data);
        break;
    case MPU_CMD_GRADUATION:
        s.graduation = data;
        if (data == 0) {
            setRelativeTempo(s, s.relativeTarget);
        }
        break;
    case MPU_CMD_CLOCKS_PER_CLICK:
        setBeatGrid(s, data, s.beatsPerMeasure);
        break;
    case MPU_CMD_BEATS_PER_MEASURE:
        setBeatGrid(s, s.clocksPerClick, data);
        break;
    case MPU_CMD_CLOCK_TO_HOST_RATE:
        setHostClock(s, s.clockToHost, data);
        break;
    case MPU_CMD_ACTIVE_TRACKS:
        s.activeTracks = data;
        break;
    case MPU_CMD_SEND_PLAY_COUNTERS:
        s.countersWithRequests = data;
        break;
    case MPU_CMD_ACCEPT_CHANNELS_LOW:
        s.acceptedChannels = static_cast<std::uint16_t>((s.acceptedChannels & 0xFF00) | data);
        break;
    case MPU_CMD_ACCEPT_CHANNELS_HIGH:
        s.acceptedChannels = static_cast<std::uint16_t>((s.acceptedChannels & 0x00FF) | data << 8);
        break;
    default:
        break;
    }
    return {CommandOutcome::acknowledged, std::nullopt};
}

void reset(State& s) {
    if (s.seq.running && s.realTimeOut) {
        transportOut(s, MIDI_STOP);
    }
    withdrawAhead(s, false, false, false);
    notesOff(s, NotesOf::everyone);
    pedalsUp(s);
    MidiSink* sink = s.sink;
    CardSettings settings = s.settings;
    Time now = s.now;
    Time present = s.present;
    Time lead = s.playLead;
    Time lateLimit = s.lateLimit;
    HostLoss lost = s.lost; // still to be told, reset or not
    LateSkips late = s.late;
    // Input still on its way arrives after the reset.
    std::deque<HeldInput> held = std::move(s.heldInput);
    s = State{};
    s.settings = settings;
    s.sink = sink;
    s.now = now;
    s.present = present;
    s.playLead = lead;
    s.lateLimit = lateLimit;
    s.lost = lost;
    s.late = late;
    s.heldInput = std::move(held);
    s.tempo = std::clamp(settings.tempo, cardMinTempo, cardMaxTempo);
    if (isCardTimebase(settings.timebase)) {
        s.timebase = settings.timebase;
    }
    s.thru = settings.thru;
    s.metronome = settings.metronome;
    s.source = settings.sync;
    // A card that follows a master's clock follows its start, stop and continue too.
    s.realTimeAffection = settings.sync == ClockSource::midi;
    s.realTimeOut = settings.realTimeOut;
    s.seq.rate = internalRate(s.tempo, s.timebase, s.relativeTempo);
    s.seq.baseTime = now;
    s.stopModeReference = now;
}

} // namespace mpu401
