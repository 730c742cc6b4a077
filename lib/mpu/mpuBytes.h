// The bytes of the MPU-401 protocol and of the "MPU401" driver's control
// requests, named once for the programs, the device library and the driver.
#pragma once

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
inline constexpr std::uint8_t MPU_CMD_UART_MODE = 0x3F;
inline constexpr std::uint8_t MPU_CMD_CLEAR_PLAY_COUNTERS = 0xB8;
inline constexpr std::uint8_t MPU_CMD_CLEAR_PLAY_MAP = 0xB9;
inline constexpr std::uint8_t MPU_CMD_TIMEBASE_48 = 0xC2; // 0xC2-0xC8: 48, 72, ... 192
inline constexpr std::uint8_t MPU_CMD_TIMEBASE_192 = 0xC8;
inline constexpr std::uint8_t MPU_CMD_SET_TEMPO = 0xE0;     // with data: beats per minute
inline constexpr std::uint8_t MPU_CMD_ACTIVE_TRACKS = 0xEC; // with data: bit 0 = track 1
inline constexpr std::uint8_t MPU_CMD_RESET = 0xFF;

// Requests: acknowledged, then answered with one byte.
inline constexpr std::uint8_t MPU_REQ_PLAY_COUNTER = 0xA0; // 0xA0-0xA7: tracks 1-8
inline constexpr std::uint8_t MPU_REQ_RECORD_COUNTER = 0xAB;
inline constexpr std::uint8_t MPU_REQ_VERSION = 0xAC;
inline constexpr std::uint8_t MPU_REQ_REVISION = 0xAD;
inline constexpr std::uint8_t MPU_REQ_TEMPO = 0xAF;

// The acknowledge of a command (consumed by the driver, never on the data stream).
inline constexpr std::uint8_t MPU_ACK = 0xFE;

// Track data on the data stream.
inline constexpr std::uint8_t MPU_MAX_TIMING = 0xEF;     // timing bytes are 0x00-0xEF
inline constexpr std::uint8_t MPU_TRACK_REQUEST = 0xF0;  // 0xF0 + track - 1: data wanted
inline constexpr std::uint8_t MPU_TIMING_OVERFLOW = 0xF8; // 240 ticks, nothing sent
inline constexpr std::uint8_t MPU_MEASURE_END = 0xF9;
inline constexpr std::uint8_t MPU_DATA_END = 0xFC; // end of a track, of all tracks, of recording
inline constexpr std::uint8_t MPU_OVERFLOW_TICKS = 240;

// MIDI bytes that the programs treat specially.
inline constexpr std::uint8_t MIDI_ACTIVE_SENSING = 0xFE;
