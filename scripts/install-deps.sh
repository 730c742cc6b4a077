#!/usr/bin/env bash
# Installs the Debian packages that the named make targets need and this
# machine lacks, in one line that says what and for what; apt's own output goes
# to a log, whose end is shown when apt fails. Does nothing when all are there.
#
#   scripts/install-deps.sh [--dry-run] [--list] [--log FILE] [--without-tests] TARGET...
#
# TARGET is a make target: all, build or install (the build), package, test,
# demo, bench, fuzz, mutants, format or format-check; clean needs nothing. The build
# brings GoogleTest unless --without-tests (BUILD_TESTING=OFF). --dry-run says
# what would be installed and installs nothing; --list prints the packages of
# every set the targets need, one a line after the set's name, installed or not.
set -euo pipefail

# The sets, each with what it is for in the line that installs it.
build=(cmake make gcc g++ pkg-config libjack-jackd2-dev libasound2-dev)
gtest=(libgtest-dev libgmock-dev)
# What make test runs beyond the build: the format check, the real servers and
# clients the tests start, the readers that check our files, the packages'
# checks, the demo's synthesizer (the demo is tested too, and a piece played as
# trackconv says is rendered with it beside the piece's own rendering) and the
# benchmarks' baseline client (they are built with warnings as errors), valgrind (the
# library leaves nothing behind) and clang (a test builds the fuzz build's library).
tests=(
    clang-format
    jackd2 pipewire pipewire-bin pipewire-jack
    qemu-system-x86 busybox-static alsa-utils
    python3 python3-mido librsvg2-bin
    mandoc man-db dpkg-dev lintian
    fluidsynth timgm6mb-soundfont
    librtmidi-dev
    valgrind
    clang libclang-rt-14-dev
)
demo=(jackd2 fluidsynth timgm6mb-soundfont)
bench=(librtmidi-dev stress-ng jackd2 pipewire pipewire-bin pipewire-jack
    qemu-system-x86 busybox-static alsa-utils)
fuzz=(clang libclang-rt-14-dev)
format=(clang-format)
package=(dpkg-dev)
mutants=(python3)
declare -A purpose=(
    [build]="the build"
    [gtest]="the build's tests (GoogleTest)"
    [tests]="the tests"
    [demo]="the demo"
    [bench]="the benchmarks"
    [fuzz]="the fuzz targets"
    [format]="the format check"
    [package]="the Debian packages (dpkg-shlibdeps)"
    [mutants]="the mutation run"
)

dry=0 list=0 log=build/apt.log testing=1
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --dry-run) dry=1 ;;
    --list) list=1 ;;
    --log) log=$2; shift ;;
    --without-tests) testing=0 ;;
    -*) echo "install-deps.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
    esac
    shift
done
[ ${#targets[@]} -gt 0 ] || targets=(build)

# The sets each target needs, in order, each named once.
sets=()
want() {
    local s
    for s in "$@"; do
        [[ " ${sets[*]} " == *" $s "* ]] || sets+=("$s")
    done
}
buildSets() {
    want build
    [ $testing -eq 0 ] || want gtest
}
for t in "${targets[@]}"; do
    case "$t" in
    all | build | deps | install) buildSets ;;
    package) buildSets; want package ;;
    test) want build gtest tests ;;
    demo) buildSets; want demo ;;
    bench) want build gtest bench ;;
    fuzz) want build gtest fuzz ;;
    format | format-check) want format ;;
    mutants) want build gtest mutants ;;
    clean) ;;
    *) echo "install-deps.sh: no such target: $t" >&2; exit 2 ;;
    esac
done

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# With --list every set's packages; otherwise those missing here, each under
# the first set that names it, with the set's purpose for the line.
missing=()
said=""
seen=" "
for s in "${sets[@]}"; do
    declare -n packages=$s
    new=()
    for p in "${packages[@]}"; do
        if [ $list -eq 1 ]; then
            echo "$s $p"
        elif [[ "$seen" != *" $p "* ]]; then
            seen+="$p "
            installed "$p" || new+=("$p")
        fi
    done
    unset -n packages
    if [ ${#new[@]} -gt 0 ]; then
        missing+=("${new[@]}")
        said+="${said:+; }for ${purpose[$s]}: ${new[*]}"
    fi
done
[ $list -eq 0 ] || exit 0
if [ ${#missing[@]} -eq 0 ]; then
    [ $dry -eq 0 ] || echo "Nothing to install: every package is there."
    exit 0
fi
if [ $dry -eq 1 ]; then
    echo "Would install ${said}"
    exit 0
fi

mkdir -p "$(dirname "$log")"
echo "Installing ${said} (log: $log)"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
apt() {
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null >>"$log" 2>&1
}
: >"$log"
if ! { apt update && apt install -y --no-install-recommends "${missing[@]}"; }; then
    echo "install-deps.sh: apt-get failed; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
fi
