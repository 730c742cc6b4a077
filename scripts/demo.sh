#!/usr/bin/env bash
# The main job: TORVANE plays the example tune through the software card into a
# real synthesizer (FluidSynth on a private JACK server) and the sound is
# rendered to a WAV file. Where the synthesizer cannot be had, the tune is played
# on the virtual clock instead and the card's MIDI OUT log is shown. Either way
# trackconv draws the tune as a piano roll beside it (BUILD_DIR/demo.svg).
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -uo pipefail
here="$(dirname "$0")"
build="${1:-build}"

"$here/demoSynth.sh" "$build"
status=$?
if [ $status -eq 2 ]; then
    echo "Falling back to the MIDI OUT log of the software card."
    "$here/demoLog.sh" "$build"
    status=$?
fi
if [ $status -eq 0 ]; then
    if "$build/bin/trackconv" "$here/../examples/tune.trk" "$build/demo.svg"; then
        echo "A piano roll of the tune is in $build/demo.svg."
    else
        status=1
    fi
fi
exit $status
