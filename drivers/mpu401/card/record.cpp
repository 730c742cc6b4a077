// Record, and what MIDI IN sends the host. While recording counts, every
// channel message that passes the host filters goes to the host as a timing
// byte and the message, with running status; 0xF8 alone when 240 ticks pass
// with nothing recorded; 0xF9 at each measure end, 0xFC at the stop. The
// arrival time decides a message's tick. System messages go as 0xFF and the
// message, with no timing byte; in stop mode MIDI IN goes to the host while
// not recording.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

void recordMark(State& s, std::int64_t tick, std::uint8_t mark) {
    pushToHost(s, static_cast<std::uint8_t>(tick - s.rec.referenceTick));
    pushToHost(s, mark);
    s.rec.referenceTick = tick;
}

void openRecording(State& s) {
    s.rec.referenceTick = 0;
    s.rec.status = 0;
    forgetOwedOverflows(s);
    s.rec.hostSysexOpen = false;
    gridsChanged(s);
}

} // namespace

std::int64_t recordTick(const State& s, Time at) {
    return s.rec.on ? seqTick(s, at) - s.rec.offset : s.rec.frozen;
}

std::optional<Time> recordTickTime(const State& s, std::int64_t tick) {
    if (!recordCounting(s)) {
        return std::nullopt;
    }
    return tickTime(s.seq.line, tick + s.rec.offset);
}

void startRecord(State& s) {
    s.rec.on = true;
    s.rec.offset = startingTick(s);
    openRecording(s);
}

void continueRecord(State& s) {
    if (s.rec.on) {
        return;
    }
    s.rec.on = true;
    s.rec.offset = startingTick(s) - s.rec.frozen;
    gridsChanged(s);
}

void stopRecord(State& s) {
    if (!s.rec.on) {
        return;
    }
    closeHostSysex(s);
    payOwedOverflows(s);
    std::int64_t tick = recordTick(s, s.kept.now);
    recordMark(s, std::max(tick, s.rec.referenceTick), MPU_DATA_END);
    s.rec.frozen = s.rec.referenceTick;
    s.rec.on = false;
    s.rec.stopModeReference = s.kept.now;
}

void dropRecord(State& s) {
    s.rec.on = false;
}

void recordOverflow(State& s) {
    pushOverflow(s);
    s.rec.referenceTick += MPU_OVERFLOW_TICKS;
}

void recordMeasureEnd(State& s, std::int64_t seqTick) {
    // Left out when the buffer is full: the reference stays, so the next
    // timing byte still counts from the last one sent.
    std::int64_t tick = seqTick - s.rec.offset;
    if (tick < s.rec.referenceTick) {
        return;
    }
    if (makeRoomForRecorded(s, 2)) {
        recordMark(s, tick, MPU_MEASURE_END);
    } else {
        countLost(s, Lost::mark);
    }
}

bool passesToHost(const State& s, const Message& message) {
    std::uint8_t kind = message.bytes[0] & 0xF0;
    if (kind == MIDI_CONTROL_CHANGE && message.bytes[1] >= MIDI_FIRST_MODE_CONTROLLER) {
        return s.sw.benderToHost || s.sw.modeToHost;
    }
    bool continuous = kind == 0xE0 || kind == MIDI_CONTROL_CHANGE || kind == 0xA0 || kind == 0xD0;
    return !continuous || s.sw.benderToHost;
}

void recordMessage(State& s, const Message& message, Time arrival) {
    std::size_t from = message.bytes[0] == s.rec.status ? 1 : 0;
    if (!makeRoomForRecorded(s, 1 + message.length - from)) {
        // Refused whole: the reference and the running status stay as sent.
        countLost(s, Lost::message);
        return;
    }
    // One that arrived before the marks already sent counts from the last of them.
    std::int64_t tick = std::max(recordTick(s, arrival), s.rec.referenceTick);
    pushToHost(s, static_cast<std::uint8_t>(tick - s.rec.referenceTick));
    s.rec.referenceTick = tick;
    s.rec.status = message.bytes[0];
    for (std::size_t i = from; i < message.length; ++i) {
        pushToHost(s, message.bytes[i]);
    }
}

void stopModeMessage(State& s, const Message& message, Time arrival) {
    std::vector<std::uint8_t> bytes;
    if (s.rec.stopModeTiming) {
        // Ticks at the card's own tempo since the last message sent so.
        Timeline since{s.rec.stopModeReference, 0,
                       internalRate(s.seq.tempo, s.seq.timebase, s.seq.relativeTempo), true,
                       std::nullopt};
        std::int64_t ticks = std::max<std::int64_t>(tickAt(since, arrival), 0);
        for (; ticks >= MPU_OVERFLOW_TICKS; ticks -= MPU_OVERFLOW_TICKS) {
            bytes.push_back(MPU_TIMING_OVERFLOW);
        }
        bytes.push_back(static_cast<std::uint8_t>(ticks));
    }
    bytes.insert(bytes.end(), message.bytes.begin(), message.bytes.begin() + message.length);
    if (!makeRoomForRecorded(s, bytes.size())) {
        countLost(s, Lost::message);
        return;
    }
    if (s.rec.stopModeTiming) {
        s.rec.stopModeReference = std::max(s.rec.stopModeReference, arrival);
    }
    for (std::uint8_t byte : bytes) {
        pushToHost(s, byte);
    }
}

void setStopModeData(State& s, bool on) {
    s.rec.stopModeData = on;
    s.rec.stopModeReference = s.kept.now;
}

void setStopModeTiming(State& s) {
    s.rec.stopModeTiming = true;
    setStopModeData(s, true);
}

void closeHostSysex(State& s) {
    if (s.rec.hostSysexOpen) {
        pushToHost(s, MIDI_SYSEX_END);
        s.rec.hostSysexOpen = false;
    }
}

void systemToHost(State& s, std::span<const std::uint8_t> bytes) {
    std::uint8_t first = bytes[0];
    if (midi::isRealTime(first)) {
        if (!s.sw.realTimeToHost) {
            return;
        }
        if (makeRoomForRecorded(s, 2)) {
            pushToHost(s, MPU_SYSTEM_DATA);
            pushToHost(s, first);
        } else {
            countLost(s, Lost::message);
        }
        return;
    }
    bool sysex = first == MIDI_SYSEX || !midi::isStatus(first) || first == MIDI_SYSEX_END;
    if (sysex && first != MIDI_SYSEX) {
        // A later piece of a system exclusive message: only of one on its way.
        if (!s.rec.hostSysexOpen) {
            return;
        }
        if (!makeRoomForRecorded(s, bytes.size())) {
            countLost(s, Lost::message);
            closeHostSysex(s);
            return;
        }
        for (std::uint8_t byte : bytes) {
            pushToHost(s, byte);
        }
        s.rec.hostSysexOpen = bytes.back() != MIDI_SYSEX_END;
        return;
    }
    closeHostSysex(s);
    if (sysex ? !s.sw.sysexToHost : !s.sw.commonToHost) {
        return;
    }
    if (!makeRoomForRecorded(s, 1 + bytes.size())) {
        countLost(s, Lost::message);
        return;
    }
    pushToHost(s, MPU_SYSTEM_DATA);
    for (std::uint8_t byte : bytes) {
        pushToHost(s, byte);
    }
    // The next recorded message carries its status again.
    s.rec.status = 0;
    s.rec.hostSysexOpen = sysex && bytes.back() != MIDI_SYSEX_END;
}

std::uint8_t takeRecordCounter(State& s) {
    if (!s.rec.on) {
        return 0;
    }
    std::int64_t tick = recordTick(s, s.kept.now);
    std::int64_t counter = std::clamp<std::int64_t>(tick - s.rec.referenceTick, 0, 255);
    s.rec.referenceTick = std::max(tick, s.rec.referenceTick);
    return static_cast<std::uint8_t>(counter);
}

} // namespace mpu401
