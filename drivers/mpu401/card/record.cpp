// Record, and what MIDI IN sends the host. While recording counts, every
// channel message that passes the host filters goes to the host as a timing
// byte (ticks since the last byte sent for recording) and the message, with
// running status; 0xF8 alone when 240 ticks pass with nothing recorded; a
// timing byte and 0xF9 at each measure end (the metronome's measure); a timing
// byte and 0xFC at the stop. The arrival time decides a message's tick.
// Record standing by (started while the sequencer is stopped) records nothing
// until the sequencer starts.
//
// The host filters: pitch bend, control change and aftertouch go to the host
// unless 0x86 kept them back (mode messages, controllers 120-127, then only
// with 0x35); system exclusive (0x97), system common (0x38) and real time
// (0x39) go as 0xFF and the message, no timing byte. While not recording,
// with 0x8B (or 0x34, with timing bytes) MIDI IN goes to the host all the same.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

void recordMark(State& s, std::int64_t tick, std::uint8_t mark) {
    pushToHost(s, static_cast<std::uint8_t>(tick - s.referenceTick));
    pushToHost(s, mark);
    s.referenceTick = tick;
}

void openRecording(State& s) {
    s.referenceTick = 0;
    s.recordStatus = 0;
    s.owedOverflows = 0;
    s.hostSysexOpen = false;
    gridsChanged(s);
}

} // namespace

void startRecord(State& s) {
    s.recordOn = true;
    s.recordOffset = startingTick(s);
    openRecording(s);
}

void continueRecord(State& s) {
    if (s.recordOn) {
        return;
    }
    s.recordOn = true;
    s.recordOffset = startingTick(s) - s.recordFrozen;
    gridsChanged(s);
}

void stopRecord(State& s) {
    if (!s.recordOn) {
        return;
    }
    closeHostSysex(s);
    payOwedOverflows(s);
    std::int64_t tick = recordTick(s, s.now);
    recordMark(s, std::max(tick, s.referenceTick), MPU_DATA_END);
    s.recordFrozen = s.referenceTick;
    s.recordOn = false;
    s.stopModeReference = s.now;
}

void recordMeasureEnd(State& s) {
    // Left out when the buffer is full: the reference stays, so the next
    // timing byte still counts from the last one sent.
    std::int64_t tick = s.nextMeasureTick - s.recordOffset;
    if (tick < s.referenceTick) {
        return;
    }
    if (makeRoomForRecorded(s, 2)) {
        recordMark(s, tick, MPU_MEASURE_END);
    } else {
        ++s.lost.marks;
    }
}

bool passesToHost(const State& s, const Message& message) {
    std::uint8_t kind = message.bytes[0] & 0xF0;
    if (kind == MIDI_CONTROL_CHANGE && message.bytes[1] >= MIDI_FIRST_MODE_CONTROLLER) {
        return s.benderToHost || s.modeToHost;
    }
    bool continuous = kind == 0xE0 || kind == MIDI_CONTROL_CHANGE || kind == 0xA0 || kind == 0xD0;
    return !continuous || s.benderToHost;
}

void recordMessage(State& s, const Message& message, Time arrival) {
    std::size_t from = message.bytes[0] == s.recordStatus ? 1 : 0;
    if (!makeRoomForRecorded(s, 1 + message.length - from)) {
        // Refused whole: the reference and the running status stay as sent.
        ++s.lost.messages;
        return;
    }
    // One that arrived before the marks already sent counts from the last of them.
    std::int64_t tick = std::max(recordTick(s, arrival), s.referenceTick);
    pushToHost(s, static_cast<std::uint8_t>(tick - s.referenceTick));
    s.referenceTick = tick;
    s.recordStatus = message.bytes[0];
    for (std::size_t i = from; i < message.length; ++i) {
        pushToHost(s, message.bytes[i]);
    }
}

void stopModeMessage(State& s, const Message& message, Time arrival) {
    std::vector<std::uint8_t> bytes;
    if (s.stopModeTiming) {
        // Ticks at the card's own tempo since the last message sent so.
        Timeline since{s.stopModeReference, 0, internalRate(s.tempo, s.timebase, s.relativeTempo),
                       true, std::nullopt};
        std::int64_t ticks = std::max<std::int64_t>(tickAt(since, arrival), 0);
        for (; ticks >= MPU_OVERFLOW_TICKS; ticks -= MPU_OVERFLOW_TICKS) {
            bytes.push_back(MPU_TIMING_OVERFLOW);
        }
        bytes.push_back(static_cast<std::uint8_t>(ticks));
    }
    bytes.insert(bytes.end(), message.bytes.begin(), message.bytes.begin() + message.length);
    if (!makeRoomForRecorded(s, bytes.size())) {
        ++s.lost.messages;
        return;
    }
    if (s.stopModeTiming) {
        s.stopModeReference = std::max(s.stopModeReference, arrival);
    }
    for (std::uint8_t byte : bytes) {
        pushToHost(s, byte);
    }
}

void closeHostSysex(State& s) {
    if (s.hostSysexOpen) {
        pushToHost(s, MIDI_SYSEX_END);
        s.hostSysexOpen = false;
    }
}

void systemToHost(State& s, std::span<const std::uint8_t> bytes) {
    std::uint8_t first = bytes[0];
    if (midi::isRealTime(first)) {
        if (!s.realTimeToHost) {
            return;
        }
        if (makeRoomForRecorded(s, 2)) {
            pushToHost(s, MPU_SYSTEM_DATA);
            pushToHost(s, first);
        } else {
            ++s.lost.messages;
        }
        return;
    }
    bool sysex = first == MIDI_SYSEX || !midi::isStatus(first) || first == MIDI_SYSEX_END;
    if (sysex && first != MIDI_SYSEX) {
        // A later piece of a system exclusive message: only of one on its way.
        if (!s.hostSysexOpen) {
            return;
        }
        if (!makeRoomForRecorded(s, bytes.size())) {
            ++s.lost.messages;
            closeHostSysex(s);
            return;
        }
        for (std::uint8_t byte : bytes) {
            pushToHost(s, byte);
        }
        s.hostSysexOpen = bytes.back() != MIDI_SYSEX_END;
        return;
    }
    closeHostSysex(s);
    if (sysex ? !s.sysexToHost : !s.commonToHost) {
        return;
    }
    if (!makeRoomForRecorded(s, 1 + bytes.size())) {
        ++s.lost.messages;
        return;
    }
    pushToHost(s, MPU_SYSTEM_DATA);
    for (std::uint8_t byte : bytes) {
        pushToHost(s, byte);
    }
    // The next recorded message carries its status again.
    s.recordStatus = 0;
    s.hostSysexOpen = sysex && bytes.back() != MIDI_SYSEX_END;
}

std::uint8_t takeRecordCounter(State& s) {
    if (!s.recordOn) {
        return 0;
    }
    std::int64_t tick = recordTick(s, s.now);
    std::int64_t counter = std::clamp<std::int64_t>(tick - s.referenceTick, 0, 255);
    s.referenceTick = std::max(tick, s.referenceTick);
    return static_cast<std::uint8_t>(counter);
}

} // namespace mpu401
