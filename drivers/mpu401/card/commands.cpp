// The command port and the switches: every command byte the card defines,
// dispatched to the room that does its work or set here; the requests'
// replies; the reset, and UART mode. A byte the card does not define (and FSK
// tape sync, 0x81, 0x92, 0x93, which it cannot do) is refused; in UART mode
// only the reset is recognised. The conductor may give the commands that
// change the tempo, the timebase, the metronome and the beat.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

// In UART mode the card answers the reset with no acknowledge, yet the reset is
// done and the driver reports success: the outcome is "acknowledged".
constexpr CommandOutcome kUartResetOutcome = CommandOutcome::acknowledged;

void enterUart(State& s) {
    stopPlay(s);
    dropRecord(s);
    sequencerStop(s);
    s.sw.uart = true;
    // What was waiting for the host in intelligent mode (requests, recorded
    // data) is no UART data: it goes, as a reset clears it.
    clearHostBuffer(s);
    hostStreamToUart(s);
    midiInToUart(s);
}

std::optional<std::uint8_t> request(State& s, std::uint8_t command) {
    if (command >= MPU_REQ_PLAY_COUNTER && command < MPU_REQ_PLAY_COUNTER + kTrackCount) {
        return playCounter(s, command - MPU_REQ_PLAY_COUNTER);
    }
    switch (command) {
    case MPU_REQ_VERSION:
        return s.kept.settings.version;
    case MPU_REQ_REVISION:
        return s.kept.settings.revision;
    case MPU_REQ_TEMPO:
        return static_cast<std::uint8_t>(reportedTempo(s));
    case MPU_REQ_RECORD_COUNTER:
        return takeRecordCounter(s);
    default:
        return std::nullopt;
    }
}

void metronome(State& s, MetronomeMode mode) {
    s.sw.metronome = mode;
    gridsChanged(s);
}

void clearPlayMap(State& s) {
    withdrawAhead(s, Withdrawal::playMap);
    notesOff(s, NotesOf::card);
    pedalsUp(s, NotesOf::card);
}

/// The commands that switch something, and the clear commands.
void switchCommand(State& s, std::uint8_t command) {
    switch (command) {
    case MPU_CMD_NO_NOTE_OFFS_AT_STOP:
        s.sw.noteOffsAtStop = false;
        break;
    case MPU_CMD_NO_REAL_TIME_OUT:
        s.sw.realTimeOut = false;
        break;
    case MPU_CMD_THRU_OFF_ALL_CHANNELS:
        s.sw.thruChannels = 0;
        break;
    case MPU_CMD_STOP_MODE_TIMING:
        setStopModeTiming(s);
        break;
    case MPU_CMD_MODE_MESSAGES_TO_HOST:
        s.sw.modeToHost = true;
        break;
    case MPU_CMD_SYSEX_THRU_OTHER:
    case MPU_CMD_SYSEX_THRU:
        s.sw.sysexThru = true;
        break;
    case MPU_CMD_COMMON_TO_HOST:
        s.sw.commonToHost = true;
        break;
    case MPU_CMD_REAL_TIME_TO_HOST:
        s.sw.realTimeToHost = true;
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
        s.sw.benderToHost = command == MPU_CMD_BENDER_TO_HOST_ON;
        break;
    case MPU_CMD_THRU_OFF:
        s.sw.thru = false;
        break;
    case MPU_CMD_THRU_ON:
        s.sw.thru = true;
        s.sw.thruChannels = 0xFFFF;
        break;
    case MPU_CMD_STOP_MODE_DATA_OFF:
    case MPU_CMD_STOP_MODE_DATA_ON:
        setStopModeData(s, command == MPU_CMD_STOP_MODE_DATA_ON);
        break;
    case MPU_CMD_MEASURE_MARKS_OFF:
    case MPU_CMD_MEASURE_MARKS_ON:
        s.sw.measureMarks = command == MPU_CMD_MEASURE_MARKS_ON;
        gridsChanged(s);
        break;
    case MPU_CMD_CONDUCTOR_OFF:
    case MPU_CMD_CONDUCTOR_ON:
        setConductor(s, command == MPU_CMD_CONDUCTOR_ON);
        break;
    case MPU_CMD_REAL_TIME_AFFECTION_OFF:
    case MPU_CMD_REAL_TIME_AFFECTION_ON:
        s.sw.realTimeAffection = command == MPU_CMD_REAL_TIME_AFFECTION_ON;
        break;
    case MPU_CMD_CLOCK_TO_HOST_OFF:
    case MPU_CMD_CLOCK_TO_HOST_ON:
        setHostClock(s, command == MPU_CMD_CLOCK_TO_HOST_ON, s.seq.clockToHostClocks);
        break;
    case MPU_CMD_SYSEX_TO_HOST_OFF:
    case MPU_CMD_SYSEX_TO_HOST_ON:
        s.sw.sysexToHost = command == MPU_CMD_SYSEX_TO_HOST_ON;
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

Switches::Switches(const CardSettings& settings)
    : thru(settings.thru), realTimeOut(settings.realTimeOut),
      // A card that follows a master's clock follows its start, stop and continue too.
      realTimeAffection(settings.sync == ClockSource::midi), metronome(settings.metronome) {}

CommandReply doCommand(State& s, std::uint8_t command) {
    if (!isDefinedCommand(command)) {
        return {CommandOutcome::illegal, std::nullopt};
    }
    if (s.sw.uart) {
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
        setTableChannel(s, (command - MPU_CMD_TABLE_CHANNEL_FIRST) >> 4, command & 0x0F);
    } else if (command >= MPU_CMD_TABLE_FIRST && command <= MPU_CMD_TABLE_LAST) {
        setTable(s, (command - MPU_CMD_TABLE_FIRST) >> 1, (command & 1) != 0);
    } else {
        switchCommand(s, command);
    }
    return {CommandOutcome::acknowledged, std::nullopt};
}

CommandReply doCommandWithData(State& s, std::uint8_t command, std::uint8_t data) {
    if (!takesDataByte(command)) {
        return doCommand(s, command);
    }
    if (s.sw.uart) {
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
        setGraduation(s, data);
        break;
    case MPU_CMD_CLOCKS_PER_CLICK:
        setBeatGrid(s, data, s.seq.beatsPerMeasure);
        break;
    case MPU_CMD_BEATS_PER_MEASURE:
        setBeatGrid(s, s.seq.clocksPerClick, data);
        break;
    case MPU_CMD_CLOCK_TO_HOST_RATE:
        setHostClock(s, s.seq.clockToHost, data);
        break;
    case MPU_CMD_ACTIVE_TRACKS:
        setActiveTracks(s, data);
        break;
    case MPU_CMD_SEND_PLAY_COUNTERS:
        setCountersWithRequests(s, data);
        break;
    case MPU_CMD_ACCEPT_CHANNELS_LOW:
        s.sw.acceptedChannels = static_cast<std::uint16_t>((s.sw.acceptedChannels & 0xFF00) | data);
        break;
    case MPU_CMD_ACCEPT_CHANNELS_HIGH:
        s.sw.acceptedChannels =
            static_cast<std::uint16_t>((s.sw.acceptedChannels & 0x00FF) | data << 8);
        break;
    default:
        break;
    }
    return {CommandOutcome::acknowledged, std::nullopt};
}

void reset(State& s) {
    if (s.seq.line.running && s.sw.realTimeOut) {
        transportOut(s, MIDI_STOP);
    }
    withdrawAhead(s, Withdrawal::everything);
    notesOff(s, NotesOf::everyone);
    pedalsUp(s, NotesOf::everyone);
    // The master's clocks run on through a reset: the first clock after the
    // next start is still predicted on them.
    std::optional<Time> lastClockIn = s.seq.lastClockIn;
    std::optional<Time> clockInterval = s.seq.clockInterval;
    Kept kept = std::move(s.kept);
    s = State{std::move(kept)};
    s.seq.lastClockIn = lastClockIn;
    s.seq.clockInterval = clockInterval;
}

bool conductorTakes(std::uint8_t command) {
    switch (command) {
    case MPU_CMD_METRONOME_ON:
    case MPU_CMD_METRONOME_OFF:
    case MPU_CMD_METRONOME_ACCENTS:
    case MPU_CMD_CLEAR_RELATIVE_TEMPO:
    case MPU_CMD_SET_TEMPO:
    case MPU_CMD_RELATIVE_TEMPO:
    case MPU_CMD_GRADUATION:
    case MPU_CMD_CLOCKS_PER_CLICK:
    case MPU_CMD_BEATS_PER_MEASURE:
    case MPU_CMD_CLOCK_TO_HOST_RATE:
        return true;
    default:
        return isTimebaseCommand(command);
    }
}

} // namespace mpu401
