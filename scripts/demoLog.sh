#!/usr/bin/env bash
# The demo: TORVANE plays the example tune through the software card on the
# virtual clock, and the card's MIDI OUT is written to a log that is shown here.
# Usage: scripts/demoLog.sh [BUILD_DIR]   (default: build)
set -euo pipefail

build="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")/.."
tune=examples/tune.trk
log="$(mktemp "${TMPDIR:-/tmp}/mpu401-demo-XXXXXX.log")"
trap 'rm -f "$log"' EXIT

# A track file name must begin with a letter, so the tune is named from the
# repository's root.
MPU401="clock=virtual out=log:$log" "$build/bin/torvane" "$tune"

echo
echo "The card sent these MIDI messages to MIDI OUT (milliseconds since the open, then the bytes):"
head -n 12 "$log"
echo "..."
tail -n 3 "$log"
echo
echo "$(wc -l <"$log") messages in $(tail -n 1 "$log" | cut -d' ' -f1) ms of music, played on the virtual clock in a moment."
echo
echo "To hear it, play it on a real synthesizer instead (from the repository's root), e.g. a JACK one:"
echo "  fluidsynth -a jack -m jack -is -o audio.jack.autoconnect=1 /usr/share/sounds/sf2/TimGM6mb.sf2 &"
echo "  MPU401=\"out=jack:fluidsynth-midi:midi_00\" $build/bin/torvane $tune"
echo "or an ALSA sequencer port: MPU401=\"out=alsa:PORT\" $build/bin/torvane $tune"
