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
inline constexpr std::uint8_t MPU_CMD_UART_MODE = 0x3F;
inline constexpr std::uint8_t MPU_CMD_CLEAR_PLAY_COUNTERS = 0xB8;
inline constexpr std::uint8_t MPU_CMD_CLEAR_PLAY_MAP = 0xB9;
inline constexpr std::uint8_t MPU_CMD_TIMEBASE_48 = 0xC2; // 0xC2-0xC8: 48, 72, ... 192
inline constexpr std::uint8_t MPU_CMD_TIMEBASE_192 = 0xC8;
inline constexpr std::uint8_t MPU_CMD_SET_TEMPO = 0xE0;     // with data: beats per minute
inline constexpr std::uint8_t MPU_CMD_ACTIVE_TRACKS = 0xEC; // with data: bit 0 = track 1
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
inline constexpr std::uint8_t MPU_DATA_END = 0xFC; // end of a track, of all tracks, of recording
inline constexpr std::uint8_t MPU_OVERFLOW_TICKS = 240;
inline constexpr int MPU_TRACK_COUNT = 8;

// MIDI bytes that the programs treat specially.
inline constexpr std::uint8_t MIDI_ACTIVE_SENSING = 0xFE;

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
    case 0x30:
    case 0x32:
    case 0x33:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x38:
    case 0x39:
    case MPU_CMD_UART_MODE:
    case MPU_REQ_RECORD_COUNTER:
    case MPU_REQ_VERSION:
    case MPU_REQ_REVISION:
    case MPU_REQ_TEMPO:
    case 0xB1:
    case MPU_CMD_CLEAR_PLAY_COUNTERS:
    case MPU_CMD_CLEAR_PLAY_MAP:
    case 0xBA:
    case 0xDF:
    case MPU_CMD_SET_TEMPO:
    case 0xE1:
    case 0xE2:
    case 0xE4:
    case 0xE6:
    case 0xE7:
    case MPU_CMD_ACTIVE_TRACKS:
    case 0xED:
    case 0xEE:
    case 0xEF:
    case MPU_CMD_RESET:
        return true;
    default:
        break;
    }
    return (command >= 0x40 && command <= 0x91) || (command >= 0x94 && command <= 0xA7) ||
           isTimebaseCommand(command) || (command >= 0xD0 && command <= 0xD7);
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
