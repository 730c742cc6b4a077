#!/usr/bin/env python3
"""Writes tune.trk: a short tune of twelve bars in D minor at the card's default
tempo (100 beats a minute, 120 ticks a beat, about 29 seconds), as the card's
track data in hexadecimal, the way the recorder would have stored it: a timing
byte before every event, running status, a measure end mark after every bar and
a data end mark at the close.

Voices: a flute melody on channel 1, string chords on channel 2, a bass on
channel 3 and a light drum part on channel 10."""

import os
import sys

TICKS_PER_BEAT = 120
EIGHTH = TICKS_PER_BEAT // 2
BAR = 4 * TICKS_PER_BEAT
MAX_TIMING = 0xEF
OVERFLOW = 0xF8
OVERFLOW_TICKS = 240
MEASURE_END = 0xF9
DATA_END = 0xFC

NOTE_NAMES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def note(name):
    """MIDI note number of a name such as 'D5' or 'Bb4' (C4 is 60)."""
    pitch = NOTE_NAMES[name[0]]
    rest = name[1:]
    if rest.startswith("b"):
        pitch -= 1
        rest = rest[1:]
    elif rest.startswith("#"):
        pitch += 1
        rest = rest[1:]
    return 12 * (int(rest) + 1) + pitch


# One bar a line: (note, length in eighths).
MELODY = [
    [("A4", 2), ("D5", 2), ("F5", 1), ("E5", 1), ("D5", 2)],
    [("F5", 2), ("D5", 1), ("Bb4", 1), ("C5", 2), ("D5", 2)],
    [("C5", 2), ("A4", 1), ("C5", 1), ("F5", 3), ("E5", 1)],
    [("E5", 2), ("G5", 2), ("E5", 1), ("D5", 1), ("C5", 2)],
    [("A5", 3), ("G5", 1), ("F5", 2), ("E5", 1), ("D5", 1)],
    [("D5", 2), ("F5", 2), ("Bb5", 2), ("A5", 1), ("G5", 1)],
    [("A5", 2), ("F5", 2), ("C5", 2), ("F5", 1), ("G5", 1)],
    [("G5", 4), ("E5", 2), ("C5", 2)],
    [("D5", 1), ("E5", 1), ("F5", 1), ("G5", 1), ("A5", 2), ("D6", 2)],
    [("C6", 1), ("Bb5", 1), ("A5", 1), ("G5", 1), ("F5", 2), ("D5", 2)],
    [("E5", 1), ("F5", 1), ("G5", 2), ("E5", 2), ("C5", 2)],
    [("D5", 8)],
]

CHORDS = {
    "Dm": ["D4", "F4", "A4"],
    "Bb": ["D4", "F4", "Bb4"],
    "F": ["C4", "F4", "A4"],
    "C": ["C4", "E4", "G4"],
}
BASS_ROOTS = {"Dm": ("D2", "A2"), "Bb": ("Bb1", "F2"), "F": ("F2", "C3"), "C": ("C2", "G2")}
HARMONY = ["Dm", "Bb", "F", "C", "Dm", "Bb", "F", "C", "Dm", "Bb", "C", "Dm"]

MELODY_CHANNEL, CHORD_CHANNEL, BASS_CHANNEL, DRUM_CHANNEL = 0, 1, 2, 9
PROGRAMS = {MELODY_CHANNEL: 73, CHORD_CHANNEL: 48, BASS_CHANNEL: 32}  # flute, strings, bass
KICK, SNARE, CLOSED_HAT, CRASH = 36, 38, 42, 49


def build_events():
    """Every MIDI message of the tune as (tick, order, bytes); at one tick, note-offs
    (order 0) go before everything else (order 1)."""
    events = []

    def play(channel, pitch, start, length, velocity):
        events.append((start, 1, [0x90 | channel, pitch, velocity]))
        events.append((start + length, 0, [0x80 | channel, pitch, 0x40]))

    for channel, program in PROGRAMS.items():
        events.append((0, 1, [0xC0 | channel, program]))
        events.append((0, 1, [0xB0 | channel, 7, 100]))  # channel volume

    for bar, (notes, chord) in enumerate(zip(MELODY, HARMONY)):
        start = bar * BAR
        last = bar == len(MELODY) - 1
        at = start
        for name, eighths in notes:
            play(MELODY_CHANNEL, note(name), at, eighths * EIGHTH, 100)
            at += eighths * EIGHTH
        halves = [BAR] if last else [BAR // 2, BAR // 2]
        at = start
        for length in halves:
            for name in CHORDS[chord]:
                play(CHORD_CHANNEL, note(name), at, length, 64)
            at += length
        root, fifth = BASS_ROOTS[chord]
        if last:
            play(BASS_CHANNEL, note(root), start, BAR, 96)
            play(DRUM_CHANNEL, CRASH, start, BAR, 90)
            play(DRUM_CHANNEL, KICK, start, EIGHTH, 100)
            continue
        for beat, name in enumerate([root, root, fifth, root]):
            play(BASS_CHANNEL, note(name), start + beat * TICKS_PER_BEAT, TICKS_PER_BEAT - 10, 96)
        for eighth in range(8):
            at = start + eighth * EIGHTH
            play(DRUM_CHANNEL, CLOSED_HAT, at, EIGHTH // 2, 70 if eighth % 2 else 50)
            if eighth in (0, 4):
                play(DRUM_CHANNEL, KICK, at, EIGHTH, 100)
            if eighth in (2, 6):
                play(DRUM_CHANNEL, SNARE, at, EIGHTH, 80)
    return sorted(events, key=lambda e: (e[0], e[1]))


def track_bytes(events, bars):
    """The card's track data: timing bytes, running status, a measure end after
    every bar and a data end mark a beat after the last one."""
    data = []
    now = 0
    running = None

    def wait_until(tick):
        nonlocal now
        while tick - now > MAX_TIMING:
            data.append(OVERFLOW)
            now += OVERFLOW_TICKS
        data.append(tick - now)
        now = tick

    marks = [(bar * BAR, -1, None) for bar in range(1, bars + 1)]
    # A measure end comes before the events that begin the next measure.
    for tick, order, message in sorted(events + marks, key=lambda e: (e[0], e[1])):
        wait_until(tick)
        if message is None:
            data.append(MEASURE_END)
            continue
        if message[0] != running:
            data.append(message[0])
            running = message[0]
        data.extend(message[1:])
    wait_until(now + TICKS_PER_BEAT)
    data.append(DATA_END)
    return data


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "tune.trk")
    data = track_bytes(build_events(), len(MELODY))
    with open(out, "w", encoding="ascii") as f:
        f.write("".join("%02x" % byte for byte in data))


if __name__ == "__main__":
    main()
