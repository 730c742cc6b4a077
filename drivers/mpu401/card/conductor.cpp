// The conductor: with 0x8F and while playing, the card asks for conductor
// data with 0xF9 alone on the data stream, as it asks a track for its data.
// The host answers with a timing byte and a command that changes the
// sequencer at that tick (0xE0 tempo, 0xE1 relative tempo, with their data
// byte; the others below), or 0xF8 (240 ticks, nothing done), or 0xFC (no more
// conductor data). A command outside that set takes its timing and does
// nothing; the card then asks again.
#include "cardState.h"

namespace mpu401 {

namespace {

/// The commands the conductor may give: those that change the tempo, the
/// timebase, the metronome and the beat, not the card's modes.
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

} // namespace

void takeConductorByte(State& s, std::uint8_t byte) {
    Track& conductor = s.tracks[kConductor];
    switch (conductor.position) {
    case AnswerPosition::timing:
        if (isTimingByte(byte)) {
            conductor.timing = byte;
            conductor.position = AnswerPosition::status;
        } else if (byte == MPU_TIMING_OVERFLOW) {
            scheduleEvent(s, kConductor, EventKind::wait, MPU_OVERFLOW_TICKS);
        } else if (byte == MPU_DATA_END) {
            s.requested.pop_front();
            resetAnswer(conductor);
            endTrack(s, conductor);
        } else {
            s.requested.pop_front();
            resetAnswer(conductor);
            requestData(s, kConductor);
        }
        return;
    case AnswerPosition::status:
        if (byte == MPU_DATA_END) {
            scheduleEvent(s, kConductor, EventKind::end, conductor.timing);
        } else if (conductorTakes(byte)) {
            conductor.building.bytes[0] = byte;
            conductor.building.length = 1;
            if (takesDataByte(byte)) {
                conductor.position = AnswerPosition::data;
            } else {
                scheduleEvent(s, kConductor, EventKind::command, conductor.timing);
            }
        } else {
            scheduleEvent(s, kConductor, EventKind::wait, conductor.timing);
        }
        return;
    case AnswerPosition::data:
        conductor.building.bytes[1] = byte;
        conductor.building.length = 2;
        scheduleEvent(s, kConductor, EventKind::command, conductor.timing);
        return;
    }
}

void conductorCommand(State& s, const Message& command) {
    if (command.length == 2) {
        doCommandWithData(s, command.bytes[0], command.bytes[1]);
    } else if (command.length == 1) {
        doCommand(s, command.bytes[0]);
    }
}

} // namespace mpu401
