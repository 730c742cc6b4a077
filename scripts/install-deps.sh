#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# saying which ones it installs; does nothing when all are there.
set -euo pipefail

packages=(
    cmake make gcc g++ pkg-config     # the build (C: the library's examples)
    libgtest-dev libgmock-dev         # unit and end-to-end tests
    clang-format                      # the code's format
    clang libclang-rt-14-dev          # fuzz targets (libFuzzer)
    libjack-jackd2-dev jackd2         # JACK ports, and a JACK server for the tests
    pipewire pipewire-bin pipewire-jack # the JACK tests again under PipeWire and its libjack
    libasound2-dev                    # ALSA sequencer ports
    qemu-system-x86 busybox-static    # an emulated machine with a real ALSA sequencer for the tests
    alsa-utils                        # real sequencer clients (aseqdump, aplaymidi, amidi) in those tests
    librtmidi-dev                     # the benchmark's baseline client
    stress-ng                         # every core busy for the play-timing benchmark under load
    python3 python3-mido              # an independent Standard MIDI File reader for tests
    fluidsynth timgm6mb-soundfont     # the demo's synthesizer and its General MIDI sounds
    librsvg2-bin                      # rsvg-convert renders trackconv's piano rolls in the tests
    mandoc man-db                     # the manual pages' checks (mandoc -T lint, man --warnings)
    valgrind                          # the library's end leaves nothing behind (a test)
    dpkg-dev lintian                  # the package's run-time dependencies (dpkg-shlibdeps), its check
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing Debian packages: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
