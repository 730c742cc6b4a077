// MIDI IN: the accepted channels, thru to MIDI OUT, the incoming clock,
// transport and song position, and what goes on to recording or to the host; in UART mode every
// byte goes to the host as it came. Late input is recorded at its time, but
// thru takes it by the late rule. The sink is told thru's route whenever it
// changes; input that a port passed on itself is tracked and not sent again.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

namespace {

midi::ThruRoute thruRoute(const State& s) {
    if (!s.sw.thru || s.sw.uart) {
        return {};
    }
    return {static_cast<std::uint16_t>(s.sw.thruChannels & s.sw.acceptedChannels), s.sw.sysexThru};
}

bool toHostNow(const State& s) {
    return recordCounting(s) || s.rec.stopModeData;
}

void realTimeIn(State& s, std::uint8_t byte, Time arrival) {
    if (byte == MIDI_CLOCK) {
        clockIn(s, arrival);
    } else if (s.sw.realTimeAffection && byte == MIDI_START) {
        sequencerStart(s);
    } else if (s.sw.realTimeAffection && byte == MIDI_CONTINUE) {
        sequencerContinue(s);
    } else if (s.sw.realTimeAffection && byte == MIDI_STOP) {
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
        s.kept.sink->midiOut(message.view(), arrival);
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
    if (((s.sw.acceptedChannels >> (framed[0] & 0x0F)) & 1) == 0 || !passesToHost(s, message)) {
        return;
    }
    if (recordCounting(s)) {
        recordMessage(s, message, arrival);
    } else if (s.rec.stopModeData) {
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
    if (first == MIDI_SONG_POSITION && framed.size() == 3) {
        songPositionIn(s, static_cast<unsigned>(framed[1] | framed[2] << 7));
    }
    // System exclusive sets something that cannot be merged: late, it goes all the same.
    if (sysexPiece && thru == midi::ThruBy::card && thruRoute(s).sysex) {
        s.kept.sink->midiOut(framed, arrival);
    }
    if (toHostNow(s)) {
        systemToHost(s, framed);
    }
}

} // namespace

void tellThru(State& s) {
    midi::ThruRoute route = thruRoute(s);
    if (s.input.toldThru != route) {
        s.input.toldThru = route;
        s.kept.sink->thruRoute(route);
    }
}

void takeMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru) {
    if (s.sw.uart) {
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
    midi::frameMidi(s.input.framer, bytes, [&](std::span<const std::uint8_t> framed) {
        takeMessage(s, framed, arrival, thru);
    });
}

void holdMidiIn(State& s, std::span<const std::uint8_t> bytes, Time arrival, midi::ThruBy thru) {
    auto at =
        std::upper_bound(s.kept.heldInput.begin(), s.kept.heldInput.end(), arrival,
                         [](Time time, const HeldInput& held) { return time < held.arrival; });
    s.kept.heldInput.insert(
        at, HeldInput{arrival, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), thru});
}

void takeHeldInput(State& s) {
    HeldInput held = std::move(s.kept.heldInput.front());
    s.kept.heldInput.pop_front();
    takeMidiIn(s, held.bytes, held.arrival, held.thru);
}

void midiInToUart(State& s) {
    s.input.framer = cardFramer();
}

} // namespace mpu401
