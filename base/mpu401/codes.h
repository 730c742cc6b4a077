// The MPU-401's bytes and the "MPU401" driver's result codes, named once for C
// and C++ alike: the card's command and request bytes, the marks of track data
// on the data stream, and the codes that a failed call leaves. In C++ each
// name is a typed constant (std::uint8_t for a byte, std::uint16_t for a
// result code); in C an enumeration constant of the same value. Both forms hold
// from C99 and C++11 on, since other programs include this through
// <mpu401/mpu.h>.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#define MPU_BYTE(name, value) constexpr std::uint8_t name = value
#define MPU_RESULT(name, value) constexpr std::uint16_t name = value
#else
#define MPU_BYTE(name, value) enum { name = value }
#define MPU_RESULT(name, value) enum { name = value }
#endif

// Commands.
MPU_BYTE(MPU_CMD_STOP_PLAY, 0x05);
MPU_BYTE(MPU_CMD_START_PLAY, 0x0A);
MPU_BYTE(MPU_CMD_STOP_RECORD, 0x11);
MPU_BYTE(MPU_CMD_START_RECORD, 0x22);
MPU_BYTE(MPU_CMD_LAST_PLAY_RECORD, 0x2F); // 0x00-0x2F: bits 00RRPPMM
// Switches that a reset turns back.
MPU_BYTE(MPU_CMD_NO_NOTE_OFFS_AT_STOP, 0x30);
MPU_BYTE(MPU_CMD_NO_REAL_TIME_OUT, 0x32);
MPU_BYTE(MPU_CMD_THRU_OFF_ALL_CHANNELS, 0x33);
MPU_BYTE(MPU_CMD_STOP_MODE_TIMING, 0x34);
MPU_BYTE(MPU_CMD_MODE_MESSAGES_TO_HOST, 0x35);
MPU_BYTE(MPU_CMD_SYSEX_THRU_OTHER, 0x36); // the summaries disagree: both
MPU_BYTE(MPU_CMD_SYSEX_THRU, 0x37);
MPU_BYTE(MPU_CMD_COMMON_TO_HOST, 0x38);
MPU_BYTE(MPU_CMD_REAL_TIME_TO_HOST, 0x39);
MPU_BYTE(MPU_CMD_UART_MODE, 0x3F);
// 0x40-0x7F: the channel of reference table A (0x40-0x4F), B, C or D (0x70-0x7F).
MPU_BYTE(MPU_CMD_TABLE_CHANNEL_FIRST, 0x40);
MPU_BYTE(MPU_CMD_TABLE_CHANNEL_LAST, 0x7F);
// Off/on pairs: the even byte off, the odd one on (the clock sources and the
// metronome apart).
MPU_BYTE(MPU_CMD_CLOCK_INTERNAL, 0x80);
MPU_BYTE(MPU_CMD_CLOCK_FSK, 0x81); // tape sync: refused
MPU_BYTE(MPU_CMD_CLOCK_MIDI, 0x82);
MPU_BYTE(MPU_CMD_METRONOME_ON, 0x83);
MPU_BYTE(MPU_CMD_METRONOME_OFF, 0x84);
MPU_BYTE(MPU_CMD_METRONOME_ACCENTS, 0x85);
MPU_BYTE(MPU_CMD_BENDER_TO_HOST_OFF, 0x86);
MPU_BYTE(MPU_CMD_BENDER_TO_HOST_ON, 0x87);
MPU_BYTE(MPU_CMD_THRU_OFF, 0x88);
MPU_BYTE(MPU_CMD_THRU_ON, 0x89);
MPU_BYTE(MPU_CMD_STOP_MODE_DATA_OFF, 0x8A);
MPU_BYTE(MPU_CMD_STOP_MODE_DATA_ON, 0x8B);
MPU_BYTE(MPU_CMD_MEASURE_MARKS_OFF, 0x8C);
MPU_BYTE(MPU_CMD_MEASURE_MARKS_ON, 0x8D);
MPU_BYTE(MPU_CMD_CONDUCTOR_OFF, 0x8E);
MPU_BYTE(MPU_CMD_CONDUCTOR_ON, 0x8F);
MPU_BYTE(MPU_CMD_REAL_TIME_AFFECTION_OFF, 0x90);
MPU_BYTE(MPU_CMD_REAL_TIME_AFFECTION_ON, 0x91);
MPU_BYTE(MPU_CMD_FSK_RESOLUTION_FIRST, 0x92); // 0x92, 0x93: tape sync: refused
MPU_BYTE(MPU_CMD_FSK_RESOLUTION_LAST, 0x93);
MPU_BYTE(MPU_CMD_CLOCK_TO_HOST_OFF, 0x94);
MPU_BYTE(MPU_CMD_CLOCK_TO_HOST_ON, 0x95);
MPU_BYTE(MPU_CMD_SYSEX_TO_HOST_OFF, 0x96);
MPU_BYTE(MPU_CMD_SYSEX_TO_HOST_ON, 0x97);
MPU_BYTE(MPU_CMD_TABLE_FIRST, 0x98); // 0x98-0x9F: tables A-D off/on
MPU_BYTE(MPU_CMD_TABLE_LAST, 0x9F);
MPU_BYTE(MPU_CMD_CLEAR_RELATIVE_TEMPO, 0xB1);
MPU_BYTE(MPU_CMD_CLEAR_PLAY_COUNTERS, 0xB8);
MPU_BYTE(MPU_CMD_CLEAR_PLAY_MAP, 0xB9);
MPU_BYTE(MPU_CMD_CLEAR_RECORD_COUNTER, 0xBA);
MPU_BYTE(MPU_CMD_TIMEBASE_48, 0xC2); // 0xC2-0xC8: 48, 72, ... 192
MPU_BYTE(MPU_CMD_TIMEBASE_192, 0xC8);
// Want to send data: the host's next bytes are one message, sent at once.
MPU_BYTE(MPU_CMD_WANT_TO_SEND, 0xD0); // 0xD0-0xD7: on track 1-8
MPU_BYTE(MPU_CMD_WANT_TO_SEND_LAST, 0xD7);
MPU_BYTE(MPU_CMD_WANT_TO_SEND_SYSTEM, 0xDF); // system exclusive
// With a data byte.
MPU_BYTE(MPU_CMD_SET_TEMPO, 0xE0);            // beats per minute
MPU_BYTE(MPU_CMD_RELATIVE_TEMPO, 0xE1);       // 0x40 = 1/1
MPU_BYTE(MPU_CMD_GRADUATION, 0xE2);           // relative tempo steps a clock
MPU_BYTE(MPU_CMD_CLOCKS_PER_CLICK, 0xE4);     // MIDI clocks a metronome beat
MPU_BYTE(MPU_CMD_BEATS_PER_MEASURE, 0xE6);    // metronome beats a measure
MPU_BYTE(MPU_CMD_CLOCK_TO_HOST_RATE, 0xE7);   // MIDI clocks between 0xFD
MPU_BYTE(MPU_CMD_ACTIVE_TRACKS, 0xEC);        // bit 0 = track 1
MPU_BYTE(MPU_CMD_SEND_PLAY_COUNTERS, 0xED);   // bit 0 = track 1
MPU_BYTE(MPU_CMD_ACCEPT_CHANNELS_LOW, 0xEE);  // bit 0 = channel 1
MPU_BYTE(MPU_CMD_ACCEPT_CHANNELS_HIGH, 0xEF); // bit 0 = channel 9
MPU_BYTE(MPU_CMD_RESET, 0xFF);

// Requests: acknowledged, then answered with one byte.
MPU_BYTE(MPU_REQ_FIRST, 0xA0);
MPU_BYTE(MPU_REQ_LAST, 0xAF);
MPU_BYTE(MPU_REQ_PLAY_COUNTER, 0xA0); // 0xA0-0xA7: tracks 1-8
MPU_BYTE(MPU_REQ_RECORD_COUNTER, 0xAB);
MPU_BYTE(MPU_REQ_VERSION, 0xAC);
MPU_BYTE(MPU_REQ_REVISION, 0xAD);
MPU_BYTE(MPU_REQ_TEMPO, 0xAF);

// Commands that the driver takes with a parameter byte and a 16-bit data
// packet; of them, the card itself takes a data byte for the 0xE0-0xEF group.
MPU_BYTE(MPU_DATA_COMMAND_FIRST, 0xD0);
MPU_BYTE(MPU_DATA_COMMAND_LAST, 0xEF);
MPU_BYTE(MPU_CARD_DATA_FIRST, 0xE0);

// The acknowledge of a command (consumed by the driver, never on the data stream).
MPU_BYTE(MPU_ACK, 0xFE);

// Track data on the data stream.
MPU_BYTE(MPU_MAX_TIMING, 0xEF);        // timing bytes are 0x00-0xEF
MPU_BYTE(MPU_TRACK_REQUEST, 0xF0);     // 0xF0 + track - 1: data wanted
MPU_BYTE(MPU_TIMING_OVERFLOW, 0xF8);   // 240 ticks, nothing sent
MPU_BYTE(MPU_MEASURE_END, 0xF9);       // in recorded data
MPU_BYTE(MPU_CONDUCTOR_REQUEST, 0xF9); // alone, while playing
MPU_BYTE(MPU_DATA_END, 0xFC);          // end of a track, of all tracks, of recording
MPU_BYTE(MPU_CLOCK_TO_HOST, 0xFD);
MPU_BYTE(MPU_SYSTEM_DATA, 0xFF); // before a system message to the host
MPU_BYTE(MPU_OVERFLOW_TICKS, 240);

// Result codes of the driver's calls, left in a handle's lastResult (any other
// non-zero value is the low 16 bits of a service's own return code).
MPU_RESULT(MPU_ERR_TIMEOUT, 0xFF01);
MPU_RESULT(MPU_ERR_NO_ACK, 0xFF02);
MPU_RESULT(MPU_ERR_BUFFER_SIZE, 0xFF03);
MPU_RESULT(MPU_ERR_NOT_OPEN, 0xFF04);
MPU_RESULT(MPU_ERR_ALREADY_OPEN, 0xFF05);
MPU_RESULT(MPU_ERR_ILLEGAL_COMMAND, 0xFF06);
MPU_RESULT(MPU_ERR_GENERAL, 0xFF07);

#undef MPU_BYTE
#undef MPU_RESULT

// The driver's information record, the reply to MPU_DRIVER_INFO: the
// adapter's type in its first bytes (ended by a zero inside the field), then
// the channels and the banks at their offsets, each 16 bits, low byte first.
#define MPU_INFO_LENGTH 20
#define MPU_INFO_ADAPTER_LENGTH 10
#define MPU_INFO_CHANNELS_OFFSET 10
#define MPU_INFO_BANKS_OFFSET 12
