// The metronome, MIDI real-time out and the clock to the host, each on the
// sequencer's grid. The click is a note on MIDI OUT at each beat, accented on
// the first of a measure, its note-off half a beat later. With real-time out
// the card is a clock master: 0xFA, 0xFB, 0xFC and 0xF8 on MIDI OUT, and a
// song position it goes on from before its 0xFB.
#include "cardState.h"

#include <algorithm>

namespace mpu401 {

void click(State& s, std::int64_t tick) {
    const ClickSettings& settings = s.kept.settings.click;
    if (s.click.offTick) {
        clickOff(s);
    }
    bool accent =
        s.sw.metronome == MetronomeMode::accents && (tick - s.seq.gridBase) % measureTicks(s) == 0;
    std::uint8_t key = accent ? settings.accentKey : settings.key;
    std::uint8_t velocity = accent ? settings.accentVelocity : settings.velocity;
    Message on = messageOf(std::array<std::uint8_t, 3>{
        static_cast<std::uint8_t>(MIDI_NOTE_ON | (settings.channel & 0x0F)), key, velocity});
    handOut(s, Source::metronome, tick, on);
    s.click.key = key;
    s.click.offTick = tick + std::max<std::int64_t>(clickTicks(s) / 2, 1);
}

void clickOff(State& s) {
    Message off = messageOf(std::array<std::uint8_t, 3>{
        static_cast<std::uint8_t>(MIDI_NOTE_OFF | (s.kept.settings.click.channel & 0x0F)),
        s.click.key, MIDI_PLAIN_RELEASE});
    handOut(s, Source::metronome, *s.click.offTick, off);
    s.click.offTick.reset();
}

void clickStopped(State& s) {
    s.click.offTick.reset();
    notesOff(s, NotesOf::metronome);
}

void clickRescaled(State& s, std::int64_t tick, unsigned from, unsigned to) {
    if (s.click.offTick) {
        s.click.offTick = rescaledTick(*s.click.offTick, tick, from, to);
    }
}

void clockOut(State& s, std::int64_t tick) {
    handOut(s, Source::clock, tick, messageOf(std::array<std::uint8_t, 1>{MIDI_CLOCK}));
}

void transportOut(State& s, std::uint8_t byte) {
    std::array<std::uint8_t, 1> message = {byte};
    s.kept.sink->midiOut(message, s.kept.now);
}

void songPositionOut(State& s, unsigned beats) {
    std::array<std::uint8_t, 3> message = {MIDI_SONG_POSITION,
                                           static_cast<std::uint8_t>(beats & 0x7F),
                                           static_cast<std::uint8_t>(beats >> 7 & 0x7F)};
    s.kept.sink->midiOut(message, s.kept.now);
}

void hostClock(State& s) {
    if (hostHasRoom(s, 1)) {
        pushToHost(s, MPU_CLOCK_TO_HOST);
    }
}

} // namespace mpu401
