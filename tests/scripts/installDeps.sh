#!/usr/bin/env bash
# What make asks apt for on a machine that has none of the packages, with
# stand-ins for dpkg-query (nothing installed), apt-get (writes down what it is
# asked) and cmake (builds nothing):
#   plain     a plain make installs the build's packages and none that only the
#             tests, the demo, the benchmarks, the fuzz targets or the Debian
#             packages need; BUILD_TESTING=OFF leaves GoogleTest out too
#   aptFails  when apt-get fails, make fails and shows the end of apt's log
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
cat >"$work/bin/apt-get" <<'END'
#!/bin/sh
echo "$*" >>"$APT_CALLS"
[ "$1" != install ] || [ -z "$APT_FAILS" ] || { echo "E: Unable to locate package"; exit 100; }
END
chmod +x "$work/bin"/*

# Runs make with the stand-ins in front; what apt-get was asked to install
# lands in $work/installed, one package a line.
runMake() {
    local status=0
    rm -rf "$work/build" "$work/calls"
    env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS PATH="$work/bin:$PATH" APT_CALLS="$work/calls" \
        make -C "$src" BUILD="$work/build" "$@" >"$work/out" 2>&1 || status=$?
    sed -n 's/^install \(-[^ ]* \)*//p' "$work/calls" | tr ' ' '\n' | sed '/^$/d' >"$work/installed"
    return $status
}
fail() {
    echo "$1"
    cat "$work/out"
    exit 1
}

case "$2" in
plain)
    others=$("$src/scripts/install-deps.sh" --list test demo bench fuzz package |
        awk '$1 != "build" && $1 != "gtest" { print $2 }' | sort -u)
    for testing in ON OFF; do
        APT_FAILS="" runMake BUILD_TESTING=$testing || fail "make BUILD_TESTING=$testing failed"
        wanted=$("$src/scripts/install-deps.sh" --list $([ $testing = ON ] || echo --without-tests) build |
            awk '{ print $2 }' | sort)
        [ "$(sort "$work/installed")" = "$wanted" ] ||
            fail "make BUILD_TESTING=$testing installed $(echo $(cat "$work/installed")), not $(echo $wanted)"
        extra=$(comm -12 <(sort "$work/installed") <(echo "$others"))
        [ -z "$extra" ] || fail "a plain make installed $(echo $extra), which only other targets need"
        grep -q "^Installing for the build: .*(log: $work/build/apt.log)$" "$work/out" ||
            fail "no line that says what is installed and why"
    done
    ;;
aptFails)
    if APT_FAILS=1 runMake; then
        fail "make went on after apt-get failed"
    fi
    grep -q "E: Unable to locate package" "$work/out" || fail "the end of apt's log is not shown"
    ! grep -q "^Building in" "$work/out" || fail "make built after apt-get failed"
    ;;
*)
    echo "usage: $0 SOURCE_DIR plain|aptFails" >&2
    exit 2
    ;;
esac
