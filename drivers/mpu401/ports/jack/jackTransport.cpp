// The JACK transport's cycles as a master's messages (jackTransport.h). What
// they promise is said in mpu401(4), under JACK TRANSPORT.
#include "jackTransport.h"

#include "midi/midi.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace mpu401::jackport {
namespace {

constexpr double clocksPerBeat = 24;
constexpr int clocksPerSixteenth = 6;
// The largest song position, in sixteenths: fourteen bits.
constexpr std::int64_t lastSongPosition = 0x3FFF;
// A master's position that moved more than this from where the last cycle
// said it would stand, in beats, was located.
constexpr double locatedBeyond = 1 / clocksPerBeat;
// Rounding of a position that lies on a sixteenth.
constexpr double slack = 1e-9;
// Cycles skipped for longer than this, in seconds (the program stopped by
// SIGSTOP, or starved), are a relocation: the card goes on where the
// transport stands, as the port skips what is that late, instead of playing
// all it missed at once. Shorter gaps (an xrun) keep the card's place.
constexpr double skippedAtMost = 0.25;

void add(TransportMessages& out, std::uint32_t offset, std::initializer_list<std::uint8_t> bytes) {
    if (out.count == TransportMessages::capacity) {
        return;
    }
    TransportMessage& message = out.items[out.count++];
    message.offset = offset;
    message.size = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), message.bytes.begin());
}

// The sixteenth at or after `beats`: a master's clocks go on from there.
std::int64_t sixteenthOf(double beats) {
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(beats * 4 - slack)), 0);
}

// Beyond the fourteen bits of a song position, the last one.
void addSongPosition(TransportMessages& out, std::int64_t sixteenth) {
    std::int64_t position = std::min(sixteenth, lastSongPosition);
    add(out, 0,
        {MIDI_SONG_POSITION, static_cast<std::uint8_t>(position & 0x7F),
         static_cast<std::uint8_t>(position >> 7 & 0x7F)});
}

} // namespace

TransportView transportView(jack_transport_state_t state, const jack_position_t& position) {
    TransportView view;
    view.rolling = state == JackTransportRolling;
    view.frame = position.frame;
    view.rate = position.frame_rate;
    bool bbt = (position.valid & JackPositionBBT) != 0 && position.bar >= 1 && position.beat >= 1 &&
               position.beats_per_bar > 0 && position.ticks_per_beat > 0 &&
               position.beats_per_minute > 0 && position.frame_rate > 0;
    if (bbt) {
        double beats = (position.bar - 1) * double{position.beats_per_bar} + (position.beat - 1) +
                       position.tick / position.ticks_per_beat;
        // The bar, beat and tick of a frame that many frames before the cycle's first.
        if ((position.valid & JackBBTFrameOffset) != 0) {
            beats += position.bbt_offset * position.beats_per_minute / 60 / position.frame_rate;
        }
        if (std::isfinite(beats) && std::isfinite(position.beats_per_minute)) {
            view.beats = beats;
            view.beatsPerMinute = position.beats_per_minute;
        }
    }
    return view;
}

void followTransport(TransportFollow& follow, const TransportView& view, std::uint32_t cycleFrame,
                     std::uint32_t frames, double ownTempo, TransportMessages& out) {
    out.count = 0;
    double tempo = view.beats ? view.beatsPerMinute : ownTempo;
    double beatsPerFrame = view.rate > 0 && tempo > 0 ? tempo / 60 / view.rate : 0;
    // Where the transport should stand at the cycle's first frame: on by the
    // server's frames since the last cycle followed while it rolled, the
    // cycles the server skipped (the program did not run) included.
    std::uint32_t rolled = follow.rolling ? cycleFrame - follow.cycleFrame : 0;
    bool longGap =
        follow.known && cycleFrame - follow.cycleFrame > frames + skippedAtMost * view.rate;
    std::uint32_t expectedFrame = follow.frame + rolled;
    double expectedBeats = follow.beats + rolled * follow.beatsPerFrame;
    // Where it stands, and whether it was located there: its frame is not
    // the one expected, or (a timebase master's) its beats are not; after
    // the client was out of the graph or long without cycles, the card goes
    // on from where it stands.
    bool jumped = !follow.known || follow.afresh || longGap || view.frame != expectedFrame;
    double beats = expectedBeats;
    if (view.beats) {
        beats = *view.beats;
    } else if (jumped) {
        beats = view.rate > 0 ? view.frame * (ownTempo / 60 / view.rate) : 0;
    }
    bool located = jumped || std::fabs(beats - expectedBeats) > locatedBeyond;
    bool wasRolling = follow.known && follow.rolling;

    if (wasRolling && (!view.rolling || located)) {
        add(out, 0, {MIDI_STOP});
        follow.standing = true;
    }
    if (located) {
        follow.standing = false;
        std::int64_t sixteenth = sixteenthOf(beats);
        follow.nextClock = sixteenth * clocksPerSixteenth;
        if (!view.rolling) {
            addSongPosition(out, sixteenth);
        }
    }
    if (view.rolling && (!wasRolling || located)) {
        if (follow.standing) {
            add(out, 0, {MIDI_CONTINUE});
        } else if (follow.nextClock == 0 && beats <= slack) {
            add(out, 0, {MIDI_START});
        } else {
            // Said again: a start of play by the program since forgets it.
            addSongPosition(out, follow.nextClock / clocksPerSixteenth);
            add(out, 0, {MIDI_CONTINUE});
        }
        follow.standing = false;
    }
    // The clocks that fall in the cycle; those of cycles the server skipped
    // come at its first frame, so that the card keeps its place.
    if (view.rolling && beatsPerFrame > 0) {
        while (out.count < TransportMessages::capacity) {
            double at =
                (static_cast<double>(follow.nextClock) / clocksPerBeat - beats) / beatsPerFrame;
            double offset = std::max(std::round(at), 0.0);
            if (offset >= frames) {
                break;
            }
            add(out, static_cast<std::uint32_t>(offset), {MIDI_CLOCK});
            ++follow.nextClock;
        }
    }
    follow.known = true;
    follow.afresh = false;
    follow.rolling = view.rolling;
    follow.cycleFrame = cycleFrame;
    follow.frame = view.frame;
    follow.beats = beats;
    follow.beatsPerFrame = beatsPerFrame;
}

} // namespace mpu401::jackport
