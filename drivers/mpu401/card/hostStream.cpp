// The data stream from the host: after 0xD0-0xD7 ("want to send data") the
// host's next bytes are one channel message (running status allowed from the
// last one sent so), after 0xDF one system exclusive message, 0xF0 to 0xF7;
// the card sends it to MIDI OUT at once, and it is never taken as a track's
// answer. A byte that cannot belong to that message (a status where a data
// byte is due, anything but 0xF0 to begin a system message) voids it: nothing
// is sent, the byte goes with it, and the bytes after it are track data again.
// Every other byte answers the oldest request for track or conductor data;
// bytes that nothing asked for are dropped.
#include "cardState.h"

namespace mpu401 {

namespace {

/// System exclusive that the host sends at once goes to MIDI OUT in pieces of
/// this size, so that the card holds no more of it than that.
constexpr std::size_t kHostSysexPiece = 4096;

void sendAtOnce(State& s, const std::vector<std::uint8_t>& bytes) {
    s.sink->midiOut(bytes, s.now);
    noteSent(s, bytes, NoteOwner::host);
}

void takeChannelByte(State& s, WantToSend& w, std::uint8_t byte) {
    if (w.bytes.empty()) {
        if (midi::isChannelStatus(byte)) {
            w.bytes.push_back(byte);
            return;
        }
        if (midi::isStatus(byte) || s.wantToSendStatus == 0) {
            s.wantToSend.reset();
            return;
        }
        w.bytes.push_back(s.wantToSendStatus);
    } else if (midi::isStatus(byte)) {
        s.wantToSend.reset();
        return;
    }
    w.bytes.push_back(byte);
    if (w.bytes.size() == 1 + midi::midiDataLength(w.bytes[0])) {
        s.wantToSendStatus = w.bytes[0];
        sendAtOnce(s, w.bytes);
        s.wantToSend.reset();
    }
}

void takeSystemByte(State& s, WantToSend& w, std::uint8_t byte) {
    bool first = w.bytes.empty() && !w.begun;
    if (first ? byte != MIDI_SYSEX : midi::isStatus(byte) && byte != MIDI_SYSEX_END) {
        s.wantToSend.reset();
        return;
    }
    w.bytes.push_back(byte);
    if (byte == MIDI_SYSEX_END) {
        sendAtOnce(s, w.bytes);
        s.wantToSend.reset();
    } else if (w.bytes.size() >= kHostSysexPiece) {
        sendAtOnce(s, w.bytes);
        w.bytes.clear();
        w.begun = true;
    }
}

} // namespace

void wantToSend(State& s, std::uint8_t command) {
    s.wantToSend = WantToSend{command == MPU_CMD_WANT_TO_SEND_SYSTEM, false, {}};
}

void hostData(State& s, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        if (s.wantToSend) {
            WantToSend& w = *s.wantToSend;
            w.system ? takeSystemByte(s, w, byte) : takeChannelByte(s, w, byte);
            continue;
        }
        if (!s.playOn || s.requested.empty()) {
            return; // nothing asked for: the rest is dropped
        }
        takeAnswerByte(s, byte);
    }
}

} // namespace mpu401
