// The contract of the "MPU401" driver, named once for every layer above the
// card: the control requests, the card's command and request bytes and their
// classes, the marks of track data on the data stream, and the result codes.
// Header only; it depends on nothing but MIDI's own bytes.
#pragma once

#include "midi/midi.h"

#include <cstdint>

// Control request categories and the driver's own functions.
inline constexpr std::uint32_t MPU_IOCTL_COMMAND = 0x80; // function = MPU command byte
inline constexpr std::uint32_t MPU_IOCTL_DRIVER = 0x81;
inline constexpr std::uint32_t MPU_DRIVER_INFO = 0;      // 20-byte MpuDeviceInfo back
inline constexpr std::uint32_t MPU_DRIVER_MODE = 1;      // 16-bit mode word
inline constexpr std::uint32_t MPU_DRIVER_PARAMETER = 2; // 32-bit value

// Commands.
inline constexpr std::uint8_t MPU_CMD_STOP_PLAY = 0x05;
inline constexpr std::uint8_t MPU_CMD_START_PLAY = 0x0A;
inline constexpr std::uint8_t MPU_CMD_STOP_RECORD = 0x11;
inline constexpr std::uint8_t MPU_CMD_START_RECORD = 0x22;
inline constexpr std::uint8_t MPU_CMD_LAST_PLAY_RECORD = 0x2F; // 0x00-0x2F: bits 00RRPPMM
// Switches that a reset turns back.
inline constexpr std::uint8_t MPU_CMD_NO_NOTE_OFFS_AT_STOP = 0x30;
inline constexpr std::uint8_t MPU_CMD_NO_REAL_TIME_OUT = 0x32;
inline constexpr std::uint8_t MPU_CMD_THRU_OFF_ALL_CHANNELS = 0x33;
inline constexpr std::uint8_t MPU_CMD_STOP_MODE_TIMING = 0x34;
inline constexpr std::uint8_t MPU_CMD_MODE_MESSAGES_TO_HOST = 0x35;
inline constexpr std::uint8_t MPU_CMD_SYSEX_THRU_OTHER = 0x36; // the summaries disagree: both
inline constexpr std::uint8_t MPU_CMD_SYSEX_THRU = 0x37;
inline constexpr std::uint8_t MPU_CMD_COMMON_TO_HOST = 0x38;
inline constexpr std::uint8_t MPU_CMD_REAL_TIME_TO_HOST = 0x39;
inline constexpr std::uint8_t MPU_CMD_UART_MODE = 0x3F;
// 0x40-0x7F: the channel of reference table A (0x40-0x4F), B, C or D (0x70-0x7F).
inline constexpr std::uint8_t MPU_CMD_TABLE_CHANNEL_FIRST = 0x40;
inline constexpr std::uint8_t MPU_CMD_TABLE_CHANNEL_LAST = 0x7F;
// Off/on pairs: the even byte off, the odd one on (the clock sources and the
// metronome apart).
inline constexpr std::uint8_t MPU_CMD_CLOCK_INTERNAL = 0x80;
inline constexpr std::uint8_t MPU_CMD_CLOCK_FSK = 0x81; // tape sync: refused
inline constexpr std::uint8_t MPU_CMD_CLOCK_MIDI = 0x82;
inline constexpr std::uint8_t MPU_CMD_METRONOME_ON = 0x83;
inline constexpr std::uint8_t MPU_CMD_METRONOME_OFF = 0x84;
inline constexpr std::uint8_t MPU_CMD_METRONOME_ACCENTS = 0x85;
inline constexpr std::uint8_t MPU_CMD_BENDER_TO_HOST_OFF = 0x86;
inline constexpr std::uint8_t MPU_CMD_BENDER_TO_HOST_ON = 0x87;
inline constexpr std::uint8_t MPU_CMD_THRU_OFF = 0x88;
inline constexpr std::uint8_t MPU_CMD_THRU_ON = 0x89;
inline constexpr std::uint8_t MPU_CMD_STOP_MODE_DATA_OFF = 0x8A;
inline constexpr std::uint8_t MPU_CMD_STOP_MODE_DATA_ON = 0x8B;
inline constexpr std::uint8_t MPU_CMD_MEASURE_MARKS_OFF = 0x8C;
inline constexpr std::uint8_t MPU_CMD_MEASURE_MARKS_ON = 0x8D;
inline constexpr std::uint8_t MPU_CMD_CONDUCTOR_OFF = 0x8E;
inline constexpr std::uint8_t MPU_CMD_CONDUCTOR_ON = 0x8F;
inline constexpr std::uint8_t MPU_CMD_REAL_TIME_AFFECTION_OFF = 0x90;
inline constexpr std::uint8_t MPU_CMD_REAL_TIME_AFFECTION_ON = 0x91;
inline constexpr std::uint8_t MPU_CMD_FSK_RESOLUTION_FIRST = 0x92; // 0x92, 0x93: tape sync: refused
inline constexpr std::uint8_t MPU_CMD_FSK_RESOLUTION_LAST = 0x93;
inline constexpr std::uint8_t MPU_CMD_CLOCK_TO_HOST_OFF = 0x94;
inline constexpr std::uint8_t MPU_CMD_CLOCK_TO_HOST_ON = 0x95;
inline constexpr std::uint8_t MPU_CMD_SYSEX_TO_HOST_OFF = 0x96;
inline constexpr std::uint8_t MPU_CMD_SYSEX_TO_HOST_ON = 0x97;
inline constexpr std::uint8_t MPU_CMD_TABLE_FIRST = 0x98; // 0x98-0x9F: tables A-D off/on
inline constexpr std::uint8_t MPU_CMD_TABLE_LAST = 0x9F;
inline constexpr std::uint8_t MPU_CMD_CLEAR_RELATIVE_TEMPO = 0xB1;
inline constexpr std::uint8_t MPU_CMD_CLEAR_PLAY_COUNTERS = 0xB8;
inline constexpr std::uint8_t MPU_CMD_CLEAR_PLAY_MAP = 0xB9;
inline constexpr std::uint8_t MPU_CMD_CLEAR_RECORD_COUNTER = 0xBA;
inline constexpr std::uint8_t MPU_CMD_TIMEBASE_48 = 0xC2; // 0xC2-0xC8: 48, 72, ... 192
inline constexpr std::uint8_t MPU_CMD_TIMEBASE_192 = 0xC8;
// Want to send data: the host's next bytes are one message, sent at once.
inline constexpr std::uint8_t MPU_CMD_WANT_TO_SEND = 0xD0; // 0xD0-0xD7: on track 1-8
inline constexpr std::uint8_t MPU_CMD_WANT_TO_SEND_LAST = 0xD7;
inline constexpr std::uint8_t MPU_CMD_WANT_TO_SEND_SYSTEM = 0xDF; // system exclusive
// With a data byte.
inline constexpr std::uint8_t MPU_CMD_SET_TEMPO = 0xE0;            // beats per minute
inline constexpr std::uint8_t MPU_CMD_RELATIVE_TEMPO = 0xE1;       // 0x40 = 1/1
inline constexpr std::uint8_t MPU_CMD_GRADUATION = 0xE2;           // relative tempo steps a clock
inline constexpr std::uint8_t MPU_CMD_CLOCKS_PER_CLICK = 0xE4;     // MIDI clocks a metronome beat
inline constexpr std::uint8_t MPU_CMD_BEATS_PER_MEASURE = 0xE6;    // metronome beats a measure
inline constexpr std::uint8_t MPU_CMD_CLOCK_TO_HOST_RATE = 0xE7;   // MIDI clocks between 0xFD
inline constexpr std::uint8_t MPU_CMD_ACTIVE_TRACKS = 0xEC;        // bit 0 = track 1
inline constexpr std::uint8_t MPU_CMD_SEND_PLAY_COUNTERS = 0xED;   // bit 0 = track 1
inline constexpr std::uint8_t MPU_CMD_ACCEPT_CHANNELS_LOW = 0xEE;  // bit 0 = channel 1
inline constexpr std::uint8_t MPU_CMD_ACCEPT_CHANNELS_HIGH = 0xEF; // bit 0 = channel 9
inline constexpr std::uint8_t MPU_CMD_RESET = 0xFF;

// Requests: acknowledged, then answered with one byte.
inline constexpr std::uint8_t MPU_REQ_FIRST = 0xA0;
inline constexpr std::uint8_t MPU_REQ_LAST = 0xAF;
inline constexpr std::uint8_t MPU_REQ_PLAY_COUNTER = 0xA0; // 0xA0-0xA7: tracks 1-8
inline constexpr std::uint8_t MPU_REQ_RECORD_COUNTER = 0xAB;
inline constexpr std::uint8_t MPU_REQ_VERSION = 0xAC;
inline constexpr std::uint8_t MPU_REQ_REVISION = 0xAD;
inline constexpr std::uint8_t MPU_REQ_TEMPO = 0xAF;

// Commands that the contract hands over with a parameter byte and a 16-bit data
// packet; of them, the card itself takes a data byte for the 0xE0-0xEF group.
inline constexpr std::uint8_t MPU_DATA_COMMAND_FIRST = 0xD0;
inline constexpr std::uint8_t MPU_DATA_COMMAND_LAST = 0xEF;
inline constexpr std::uint8_t MPU_CARD_DATA_FIRST = 0xE0;

// The acknowledge of a command (consumed by the driver, never on the data stream).
inline constexpr std::uint8_t MPU_ACK = 0xFE;

// Track data on the data stream.
inline constexpr std::uint8_t MPU_MAX_TIMING = 0xEF;      // timing bytes are 0x00-0xEF
inline constexpr std::uint8_t MPU_TRACK_REQUEST = 0xF0;   // 0xF0 + track - 1: data wanted
inline constexpr std::uint8_t MPU_TIMING_OVERFLOW = 0xF8; // 240 ticks, nothing sent
inline constexpr std::uint8_t MPU_MEASURE_END = 0xF9;
inline constexpr std::uint8_t MPU_CONDUCTOR_REQUEST = 0xF9; // alone, while playing
inline constexpr std::uint8_t MPU_DATA_END = 0xFC; // end of a track, of all tracks, of recording
inline constexpr std::uint8_t MPU_CLOCK_TO_HOST = 0xFD;
inline constexpr std::uint8_t MPU_SYSTEM_DATA = 0xFF; // before a system message to the host
inline constexpr std::uint8_t MPU_OVERFLOW_TICKS = 240;
inline constexpr int MPU_TRACK_COUNT = 8;

// MIDI bytes that the programs and the card treat specially.
inline constexpr std::uint8_t MIDI_CLOCK = 0xF8;
inline constexpr std::uint8_t MIDI_START = 0xFA;
inline constexpr std::uint8_t MIDI_CONTINUE = 0xFB;
inline constexpr std::uint8_t MIDI_STOP = 0xFC;
inline constexpr std::uint8_t MIDI_ACTIVE_SENSING = 0xFE;
inline constexpr std::uint8_t MIDI_CONTROL_CHANGE = 0xB0;
inline constexpr std::uint8_t MIDI_FIRST_MODE_CONTROLLER = 120; // 120-127: channel mode

// Result codes of the driver's calls (any other non-zero value is a service's
// own return code).
inline constexpr std::uint16_t MPU_ERR_TIMEOUT = 0xFF01;
inline constexpr std::uint16_t MPU_ERR_NO_ACK = 0xFF02;
inline constexpr std::uint16_t MPU_ERR_BUFFER_SIZE = 0xFF03;
inline constexpr std::uint16_t MPU_ERR_NOT_OPEN = 0xFF04;
inline constexpr std::uint16_t MPU_ERR_ALREADY_OPEN = 0xFF05;
inline constexpr std::uint16_t MPU_ERR_ILLEGAL_COMMAND = 0xFF06;
inline constexpr std::uint16_t MPU_ERR_GENERAL = 0xFF07;

namespace mpu401 {

/// A request 0xA0-0xAF: acknowledged, then answered with one byte.
constexpr bool isRequest(std::uint8_t command) {
    return command >= MPU_REQ_FIRST && command <= MPU_REQ_LAST;
}

/// A command 0xD0-0xEF, handed over with a parameter byte and a data packet.
constexpr bool carriesData(std::uint8_t command) {
    return command >= MPU_DATA_COMMAND_FIRST && command <= MPU_DATA_COMMAND_LAST;
}

/// A command 0x00-0x2F, whose bit fields start and stop play and record.
constexpr bool isPlayRecordCommand(std::uint8_t command) {
    return command <= MPU_CMD_LAST_PLAY_RECORD;
}

/// A timebase command 0xC2-0xC8.
constexpr bool isTimebaseCommand(std::uint8_t command) {
    return command >= MPU_CMD_TIMEBASE_48 && command <= MPU_CMD_TIMEBASE_192;
}

/// True for the command bytes that the card defines; the others must never be sent.
constexpr bool isDefinedCommand(std::uint8_t command) {
    if (isPlayRecordCommand(command)) {
        return (command & 0x0F) < 0x0C;
    }
    switch (command) {
    case MPU_CMD_NO_NOTE_OFFS_AT_STOP:
    case MPU_CMD_NO_REAL_TIME_OUT:
    case MPU_CMD_THRU_OFF_ALL_CHANNELS:
    case MPU_CMD_STOP_MODE_TIMING:
    case MPU_CMD_MODE_MESSAGES_TO_HOST:
    case MPU_CMD_SYSEX_THRU_OTHER:
    case MPU_CMD_SYSEX_THRU:
    case MPU_CMD_COMMON_TO_HOST:
    case MPU_CMD_REAL_TIME_TO_HOST:
    case MPU_CMD_UART_MODE:
    case MPU_REQ_RECORD_COUNTER:
    case MPU_REQ_VERSION:
    case MPU_REQ_REVISION:
    case MPU_REQ_TEMPO:
    case MPU_CMD_CLEAR_RELATIVE_TEMPO:
    case MPU_CMD_CLEAR_PLAY_COUNTERS:
    case MPU_CMD_CLEAR_PLAY_MAP:
    case MPU_CMD_CLEAR_RECORD_COUNTER:
    case MPU_CMD_WANT_TO_SEND_SYSTEM:
    case MPU_CMD_SET_TEMPO:
    case MPU_CMD_RELATIVE_TEMPO:
    case MPU_CMD_GRADUATION:
    case MPU_CMD_CLOCKS_PER_CLICK:
    case MPU_CMD_BEATS_PER_MEASURE:
    case MPU_CMD_CLOCK_TO_HOST_RATE:
    case MPU_CMD_ACTIVE_TRACKS:
    case MPU_CMD_SEND_PLAY_COUNTERS:
    case MPU_CMD_ACCEPT_CHANNELS_LOW:
    case MPU_CMD_ACCEPT_CHANNELS_HIGH:
    case MPU_CMD_RESET:
        return true;
    // Tape sync (FSK clock, its resolutions): the card has no tape input.
    case MPU_CMD_CLOCK_FSK:
    case MPU_CMD_FSK_RESOLUTION_FIRST:
    case MPU_CMD_FSK_RESOLUTION_LAST:
        return false;
    default:
        break;
    }
    return (command >= MPU_CMD_TABLE_CHANNEL_FIRST && command <= MPU_CMD_REAL_TIME_AFFECTION_ON) ||
           (command >= MPU_CMD_CLOCK_TO_HOST_OFF && command <= MPU_REQ_PLAY_COUNTER + 7) ||
           isTimebaseCommand(command) ||
           (command >= MPU_CMD_WANT_TO_SEND && command <= MPU_CMD_WANT_TO_SEND_LAST);
}

/// True for the commands that the card takes with a data byte (the defined ones
/// of the 0xE0-0xEF group).
constexpr bool takesDataByte(std::uint8_t command) {
    return command >= MPU_CARD_DATA_FIRST && command <= MPU_DATA_COMMAND_LAST &&
           isDefinedCommand(command);
}

/// A timing byte 0x00-0xEF at the head of a track event.
constexpr bool isTimingByte(std::uint8_t byte) {
    return byte <= MPU_MAX_TIMING;
}

/// A track data request 0xF0-0xF7 from the card (0xF0 + track - 1).
constexpr bool isTrackRequest(std::uint8_t byte) {
    return byte >= MPU_TRACK_REQUEST && byte < MPU_TRACK_REQUEST + MPU_TRACK_COUNT;
}

} // namespace mpu401
