// The metronome, MIDI real-time out and the clock to the host, each on the
// sequencer's grid. The click is a note on MIDI OUT (channel, keys and
// velocities from the settings) at each metronome beat (0xE4 MIDI clocks a
// beat), the accented one on the first beat of each measure (0xE6 beats a
// measure) with 0x85; its note-off comes half a beat later. With real-time out
// on the card is a clock master: 0xFA, 0xFB and 0xFC as the sequencer starts,
// continues and stops, and 0xF8 at 24 a beat while it runs. With 0x95 the host
// gets 0xFD every 0xE7 MIDI clocks while the sequencer runs.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

void click(State& s) {
    const ClickSettings& settings = s.settings.click;
    if (s.clickOffTick) {
        clickOff(s);
    }
    bool accent = s.metronome == MetronomeMode::accents &&
                  (s.nextClickTick - s.gridBase) % measureTicks(s) == 0;
    std::uint8_t key = accent ? settings.accentKey : settings.key;
    std::uint8_t velocity = accent ? settings.accentVelocity : settings.velocity;
    Message on = messageOf(std::array<std::uint8_t, 3>{
        static_cast<std::uint8_t>(MIDI_NOTE_ON | (settings.channel & 0x0F)), key, velocity});
    handOut(s, Source::metronome, s.nextClickTick, on);
    noteSent(s, on.view(), NoteOwner::metronome);
    s.clickKey = key;
    s.clickOffTick = s.nextClickTick + std::max<std::int64_t>(clickTicks(s) / 2, 1);
}

void clickOff(State& s) {
    Message off = messageOf(std::array<std::uint8_t, 3>{
        static_cast<std::uint8_t>(MIDI_NOTE_OFF | (s.settings.click.channel & 0x0F)), s.clickKey,
        kNoteOffVelocity});
    handOut(s, Source::metronome, *s.clickOffTick, off);
    noteSent(s, off.view(), NoteOwner::metronome);
    s.clickOffTick.reset();
}

void clockOut(State& s) {
    handOut(s, Source::clock, s.nextClockOutTick,
            messageOf(std::array<std::uint8_t, 1>{MIDI_CLOCK}));
}

void transportOut(State& s, std::uint8_t byte) {
    std::array<std::uint8_t, 1> message = {byte};
    s.sink->midiOut(message, s.now);
}

void hostClock(State& s) {
    if (hostHasRoom(s, 1)) {
        pushToHost(s, MPU_CLOCK_TO_HOST);
    }
}

} // namespace mpu401
