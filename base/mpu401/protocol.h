// The contract of the "MPU401" driver for the C++ layers above the card: the
// card's bytes and the result codes (named in codes.h, which C programs include
// too), the control requests and the classes of command bytes. Header only;
// it depends on nothing but MIDI's own bytes.
#pragma once

#include "midi/midi.h"
#include "mpu401/codes.h"

#include <cstdint>

// Control request categories and the driver's own functions.
inline constexpr std::uint32_t MPU_IOCTL_COMMAND = 0x80; // function = MPU command byte
inline constexpr std::uint32_t MPU_IOCTL_DRIVER = 0x81;
inline constexpr std::uint32_t MPU_DRIVER_INFO = 0;      // 20-byte MpuDeviceInfo back
inline constexpr std::uint32_t MPU_DRIVER_MODE = 1;      // 16-bit mode word
inline constexpr std::uint32_t MPU_DRIVER_PARAMETER = 2; // 32-bit value

/// The card's tracks, each asked for with MPU_TRACK_REQUEST + track - 1.
inline constexpr int MPU_TRACK_COUNT = 8;

// The open: the services' DosOpen is given these for the device (open it if
// it exists; read and write, deny none), and the driver refuses any other
// open with the services' own code for a bad parameter.
inline constexpr std::uint32_t MPU_OPEN_IF_EXISTS = 0x0001;
inline constexpr std::uint32_t MPU_OPEN_READ_WRITE = 0x0002;
inline constexpr std::uint32_t MPU_OPEN_DENY_NONE = 0x0040;
inline constexpr std::uint32_t MPU_OPEN_FLAGS = MPU_OPEN_IF_EXISTS;
inline constexpr std::uint32_t MPU_OPEN_MODE = MPU_OPEN_READ_WRITE | MPU_OPEN_DENY_NONE;
inline constexpr std::uint32_t MPU_INVALID_PARAMETER = 87;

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

/// What one 2-bit field of a play/record command (00RRPPMM) asks.
enum class Transport : std::uint8_t { none, stop, start, continues };

/// The fields of a command 0x00-0x2F: MIDI real time, the sequencer's own
/// start, stop and continue (MM); play (PP); record (RR).
struct PlayRecordFields {
    Transport sequencer = Transport::none;
    Transport play = Transport::none;
    Transport record = Transport::none;
};

constexpr PlayRecordFields playRecordFields(std::uint8_t command) {
    return {static_cast<Transport>(command & 3), static_cast<Transport>((command >> 2) & 3),
            static_cast<Transport>((command >> 4) & 3)};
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
