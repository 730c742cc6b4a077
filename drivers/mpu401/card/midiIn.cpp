// MIDI IN in intelligent mode: the accepted channels (0xEE/0xEF), thru to
// MIDI OUT (0x88/0x89, 0x33; system exclusive with 0x37), the incoming clock
// (0xF8, under 0x82) and transport (0xFA/0xFB/0xFC, with real-time affection),
// and what goes on to recording or, while not recording, to the host. In UART
// mode every byte goes to the host as it came.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

bool toHostNow(const State& s) {
    return recordCounting(s) || s.stopModeData;
}

void realTimeIn(State& s, std::uint8_t byte, Time arrival) {
    if (byte == MIDI_CLOCK) {
        clockIn(s, arrival);
    } else if (s.realTimeAffection && byte == MIDI_START) {
        sequencerStart(s);
    } else if (s.realTimeAffection && byte == MIDI_CONTINUE) {
        sequencerContinue(s);
    } else if (s.realTimeAffection && byte == MIDI_STOP) {
        sequencerStop(s);
    }
    if (toHostNow(s)) {
        std::array<std::uint8_t, 1> message = {byte};
        systemToHost(s, message);
    }
}

void channelIn(State& s, std::span<const std::uint8_t> framed, Time arrival) {
    std::uint8_t channel = framed[0] & 0x0F;
    if (framed.size() > 3 || ((s.acceptedChannels >> channel) & 1) == 0) {
        return;
    }
    Message message = messageOf(framed);
    if (s.thru && ((s.thruChannels >> channel) & 1) != 0) {
        s.sink->midiOut(message.view(), arrival);
        noteSent(s, message.view(), NoteOwner::thru);
    }
    if (!passesToHost(s, message)) {
        return;
    }
    if (recordCounting(s)) {
        recordMessage(s, message, arrival);
    } else if (s.stopModeData) {
        stopModeMessage(s, message, arrival);
    }
}

void takeMessage(State& s, std::span<const std::uint8_t> framed, Time arrival) {
    std::uint8_t first = framed[0];
    if (isRealTime(first)) {
        realTimeIn(s, first, arrival);
        return;
    }
    bool sysexPiece = first == MIDI_SYSEX || !isStatus(first) || first == MIDI_SYSEX_END;
    if (!sysexPiece) {
        closeHostSysex(s);
    }
    if (isChannelStatus(first)) {
        channelIn(s, framed, arrival);
        return;
    }
    if (sysexPiece && s.sysexThru && s.thru) {
        s.sink->midiOut(framed, arrival);
    }
    if (toHostNow(s)) {
        systemToHost(s, framed);
    }
}

} // namespace

void takeMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival) {
    if (s.uart) {
        for (std::uint8_t byte : bytes) {
            pushUartByte(s, byte);
        }
        return;
    }
    frameMidi(s.midiInFramer, bytes,
              [&](std::span<const std::uint8_t> framed) { takeMessage(s, framed, arrival); });
}

void holdMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival) {
    auto at =
        std::upper_bound(s.heldInput.begin(), s.heldInput.end(), arrival,
                         [](Time time, const HeldInput& held) { return time < held.arrival; });
    s.heldInput.insert(at,
                       HeldInput{arrival, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

} // namespace mpu401
