#!/usr/bin/env bash
# The demo on a real synthesizer: TORVANE plays a track through the software
# card on the real clock into FluidSynth, over a private JACK server with the
# dummy backend (no sound card needed), and FluidSynth renders what it hears to
# a WAV file.
#
# Usage: scripts/demoSynth.sh [BUILD_DIR [TRACKFILE [WAVFILE]]]
#        (defaults: build, examples/tune.trk, BUILD_DIR/demo.wav)
# Exit code 0 with the WAV written; 2 when jackd, FluidSynth or a SoundFont is
# missing (nothing was played); 1 when something went wrong on the way.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)" || exit 1
track="$(realpath "${2:-$root/examples/tune.trk}")" || exit 1
wav="$(realpath -m "${3:-$build/demo.wav}")"
torvane="$build/bin/torvane"
# FluidSynth's output gain: at 0.6 the example tune's loudest moment peaks about
# 3 dB under full scale (at 0.8 it came within 0.5 dB of clipping).
gain=0.6

soundfont=""
for candidate in /usr/share/sounds/sf2/TimGM6mb.sf2 /usr/share/sounds/sf2/*.sf2; do
    if [ -f "$candidate" ]; then
        soundfont="$candidate"
        break
    fi
done
missing=()
command -v jackd >/dev/null || missing+=("jackd (package jackd2)")
command -v jack_lsp >/dev/null || missing+=("jack_lsp (package jackd2)")
command -v fluidsynth >/dev/null || missing+=("fluidsynth")
[ -n "$soundfont" ] || missing+=("a SoundFont (package timgm6mb-soundfont)")
if [ ${#missing[@]} -gt 0 ]; then
    list="$(printf '%s, ' "${missing[@]}")"
    echo "The synthesizer demo needs ${list%, }, which this machine lacks: nothing was played" \
        "(scripts/install-deps.sh installs them)."
    exit 2
fi
if [ ! -x "$torvane" ]; then
    echo "No player at $torvane: build the project first."
    exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/mpu401-synth-XXXXXX")"
jackPid=""
synthPid=""
cleanup() {
    exec 3>&- 2>/dev/null
    for pid in $synthPid $jackPid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A private server that no other program on the machine sees or starts.
export JACK_DEFAULT_SERVER="mpu401-demo-$$"
export JACK_NO_START_SERVER=1
# Servers that start at the same moment race on JACK's table of servers, so
# start-ups take turns with the tests' servers through a lock file. A server
# that ends at once found the table full: it is tried again when another may
# have ended, and after a few tries with no jackd running at all, the table
# (which can keep servers long gone) is started afresh.
anyServerRunning() {
    local comm name
    for comm in /proc/[0-9]*/comm; do
        read -r name 2>/dev/null <"$comm" && [ "$name" = jackd ] && return 0
    done
    return 1
}
startServer() {
    for attempt in $(seq 40); do
        if [ "$attempt" -gt 3 ] && ! anyServerRunning; then
            rm -f /dev/shm/jack-shm-registry
        fi
        jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 \
            >"$work/jackd.log" 2>&1 4>&- &
        jackPid=$!
        # A busy machine can take a while to bring the server up.
        for _ in $(seq 200); do
            jack_lsp >/dev/null 2>&1 && return 0
            kill -0 "$jackPid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$jackPid" 2>/dev/null
        wait "$jackPid" 2>/dev/null
        jackPid=""
        sleep 0.5
    done
    return 1
}
lock=/tmp/mpu401-jackd-start.lock
(umask 0 && : >>"$lock") 2>/dev/null
if { exec 4>>"$lock"; } 2>/dev/null; then
    flock 4
fi
startServer
exec 4>&-
if ! jack_lsp >/dev/null 2>&1; then
    echo "The JACK server did not start:"
    tail -n 5 "$work/jackd.log"
    exit 1
fi

# FluidSynth takes MIDI from JACK and writes its audio to the file; its command
# shell reads from a pipe held open here, so that "quit" ends it cleanly. On
# JACK it registers its MIDI input as fluidsynth-midi:midi_00, the name the
# README gives.
mkfifo "$work/shell"
fluidsynth -a file -o audio.file.name="$wav" -r 48000 -g "$gain" \
    -m jack "$soundfont" \
    <"$work/shell" >"$work/fluidsynth.log" 2>&1 &
synthPid=$!
exec 3>"$work/shell"
port=""
for _ in $(seq 100); do
    port="$(jack_lsp 2>/dev/null | grep -m 1 -x 'fluidsynth-midi:midi_00')"
    [ -n "$port" ] && break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "FluidSynth registered no MIDI port:"
    tail -n 5 "$work/fluidsynth.log"
    exit 1
fi

# The player takes only a file name that begins with a letter.
cp "$track" "$work/tune.trk"
echo "Playing $(basename "$track") through TORVANE and the software card into FluidSynth ($port)..."
(cd "$work" && MPU401="out=jack:$port in=none" timeout 900 "$torvane" tune.trk >"$work/torvane.log" 2>&1)
played=$?
# The last notes ring out before the synthesizer stops.
sleep 1.5
echo quit >&3
exec 3>&-
for _ in $(seq 50); do
    kill -0 "$synthPid" 2>/dev/null || break
    sleep 0.1
done
wait "$synthPid" 2>/dev/null
synthPid=""
if [ $played -ne 0 ]; then
    echo "TORVANE failed (exit code $played):"
    tail -n 5 "$work/torvane.log"
    exit 1
fi
if [ ! -s "$wav" ]; then
    echo "FluidSynth wrote no audio to $wav."
    exit 1
fi

# 48000 frames a second of two 16-bit samples, behind a 44-byte header.
bytes=$(stat -c %s "$wav")
seconds=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", (b - 44) / (48000 * 4) }')
echo "FluidSynth's rendering is in $wav: $seconds seconds of audio (48 kHz stereo)."
echo "To play to your own synthesizer instead, name its port: MPU401=\"out=jack:PORT\" $torvane FILE"
