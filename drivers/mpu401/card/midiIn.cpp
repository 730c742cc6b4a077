// MIDI IN in intelligent mode: the accepted channels (0xEE/0xEF), thru to
// MIDI OUT (0x88/0x89, 0x33; system exclusive with 0x37), the incoming clock
// (0xF8, under 0x82) and transport (0xFA/0xFB/0xFC, with real-time affection),
// and what goes on to recording or, while not recording, to the host. In UART
// mode every byte goes to the host as it came, and thru passes nothing.
// Input that arrived longer ago than the late limit (read after a stall) is
// recorded at its time, but thru takes it as play's late messages are taken:
// no burst at MIDI OUT.
//
// Thru as the card stands is its route (thruRoute), which the sink is told
// whenever it changes. Input that a port passed on itself by that route
// arrives marked so: the card tracks the notes it sounded and sends it no
// second time; input the port kept back is not sent either.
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

// A channel message on to MIDI OUT: sent by the card, or already by the port.
void channelThru(State& s, const Message& message, Time arrival, midi::ThruBy thru) {
    bool went = thru == midi::ThruBy::portPassed;
    if (thru == midi::ThruBy::card && thruRoute(s).passesChannel(message.bytes[0])) {
        if (lateRuleTakes(s, NoteOwner::thru, message, arrival)) {
            return;
        }
        sendChased(s);
        s.sink->midiOut(message.view(), arrival);
        went = true;
    }
    if (went) {
        noteSent(s, message.view(), NoteOwner::thru);
    }
}

void channelIn(State& s, std::span<const std::uint8_t> framed, Time arrival, midi::ThruBy thru) {
    if (framed.size() > 3) {
        return;
    }
    Message message = messageOf(framed);
    channelThru(s, message, arrival, thru);
    if (((s.acceptedChannels >> (framed[0] & 0x0F)) & 1) == 0 || !passesToHost(s, message)) {
        return;
    }
    if (recordCounting(s)) {
        recordMessage(s, message, arrival);
    } else if (s.stopModeData) {
        stopModeMessage(s, message, arrival);
    }
}

void takeMessage(State& s, std::span<const std::uint8_t> framed, Time arrival, midi::ThruBy thru) {
    std::uint8_t first = framed[0];
    if (midi::isRealTime(first)) {
        realTimeIn(s, first, arrival);
        return;
    }
    bool sysexPiece = first == MIDI_SYSEX || !midi::isStatus(first) || first == MIDI_SYSEX_END;
    if (!sysexPiece) {
        closeHostSysex(s);
    }
    if (midi::isChannelStatus(first)) {
        channelIn(s, framed, arrival, thru);
        return;
    }
    // System exclusive sets something that cannot be merged: late, it goes all the same.
    if (sysexPiece && thru == midi::ThruBy::card && thruRoute(s).sysex) {
        s.sink->midiOut(framed, arrival);
    }
    if (toHostNow(s)) {
        systemToHost(s, framed);
    }
}

} // namespace

midi::ThruRoute thruRoute(const State& s) {
    if (!s.thru || s.uart) {
        return {};
    }
    return {static_cast<std::uint16_t>(s.thruChannels & s.acceptedChannels), s.sysexThru};
}

void tellThru(State& s) {
    midi::ThruRoute route = thruRoute(s);
    if (s.toldThru != route) {
        s.toldThru = route;
        s.sink->thruRoute(route);
    }
}

void takeMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru) {
    if (s.uart) {
        // A note the port passed on just before the card went into UART mode
        // still sounds: the sweep at the next reset ends it.
        if (thru == midi::ThruBy::portPassed && !bytes.empty() && midi::isChannelStatus(bytes[0])) {
            noteSent(s, bytes, NoteOwner::thru);
        }
        for (std::uint8_t byte : bytes) {
            pushUartByte(s, byte);
        }
        return;
    }
    midi::frameMidi(s.midiInFramer, bytes, [&](std::span<const std::uint8_t> framed) {
        takeMessage(s, framed, arrival, thru);
    });
}

void holdMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru) {
    auto at =
        std::upper_bound(s.heldInput.begin(), s.heldInput.end(), arrival,
                         [](Time time, const HeldInput& held) { return time < held.arrival; });
    s.heldInput.insert(
        at, HeldInput{arrival, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), thru});
}

} // namespace mpu401
