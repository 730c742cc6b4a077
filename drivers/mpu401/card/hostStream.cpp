// The data stream from the host: after 0xD0-0xD7 the host's next bytes are
// one channel message, in the running status of that track's messages sent
// so, after 0xDF one system exclusive message, which the card sends to MIDI
// OUT at once; a byte that cannot belong to it voids it. Every
// other byte answers the oldest request for track or conductor data; bytes
// that nothing asked for are dropped. In UART mode the bytes go to MIDI OUT
// as they came.
#include "cardState.h"

namespace mpu401 {

namespace {

/// System exclusive that the host sends at once goes to MIDI OUT in pieces of
/// this size, so that the card holds no more of it than that.
constexpr std::size_t kHostSysexPiece = 4096;

void sendAtOnce(State& s, const std::vector<std::uint8_t>& bytes) {
    s.kept.sink->midiOut(bytes, s.kept.now);
    noteSent(s, bytes, NoteOwner::host);
}

void takeChannelByte(State& s, WantToSend& w, std::uint8_t byte) {
    std::uint8_t& runningStatus = s.stream.wantToSendStatus[static_cast<std::size_t>(w.track)];
    if (w.bytes.empty()) {
        if (midi::isChannelStatus(byte)) {
            w.bytes.push_back(byte);
            return;
        }
        if (midi::isStatus(byte) || runningStatus == 0) {
            s.stream.wantToSend.reset();
            return;
        }
        w.bytes.push_back(runningStatus);
    } else if (midi::isStatus(byte)) {
        s.stream.wantToSend.reset();
        return;
    }
    w.bytes.push_back(byte);
    if (w.bytes.size() == 1 + midi::midiDataLength(w.bytes[0])) {
        runningStatus = w.bytes[0];
        sendAtOnce(s, w.bytes);
        s.stream.wantToSend.reset();
    }
}

void takeSystemByte(State& s, WantToSend& w, std::uint8_t byte) {
    bool first = w.bytes.empty() && !w.begun;
    if (first ? byte != MIDI_SYSEX : midi::isStatus(byte) && byte != MIDI_SYSEX_END) {
        s.stream.wantToSend.reset();
        return;
    }
    w.bytes.push_back(byte);
    if (byte == MIDI_SYSEX_END) {
        sendAtOnce(s, w.bytes);
        s.stream.wantToSend.reset();
    } else if (w.bytes.size() >= kHostSysexPiece) {
        sendAtOnce(s, w.bytes);
        w.bytes.clear();
        w.begun = true;
    }
}

} // namespace

void wantToSend(State& s, std::uint8_t command) {
    bool system = command == MPU_CMD_WANT_TO_SEND_SYSTEM;
    s.stream.wantToSend =
        WantToSend{system, system ? 0 : command - MPU_CMD_WANT_TO_SEND, false, {}};
}

void hostData(State& s, std::span<const std::uint8_t> bytes) {
    if (s.sw.uart) {
        s.kept.sink->midiOut(bytes, s.kept.now);
        midi::frameMidi(s.stream.uartOut, bytes, [&](std::span<const std::uint8_t> message) {
            if (midi::isChannelStatus(message[0]) && message.size() <= 3) {
                noteSent(s, message, NoteOwner::host);
            }
        });
        return;
    }
    for (std::uint8_t byte : bytes) {
        if (s.stream.wantToSend) {
            WantToSend& w = *s.stream.wantToSend;
            w.system ? takeSystemByte(s, w, byte) : takeChannelByte(s, w, byte);
            continue;
        }
        if (!answerAwaited(s)) {
            break; // nothing asked for: the rest is dropped
        }
        takeAnswerByte(s, byte);
    }
    answerWriteEnds(s);
}

void hostStreamToUart(State& s) {
    s.stream.wantToSend.reset();
    s.stream.uartOut = cardFramer();
}

} // namespace mpu401
