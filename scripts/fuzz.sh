#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, then merges what added coverage
# into the small corpus kept in fuzz/corpus/. A crash, a hang or a sanitizer
# finding leaves its input in fuzz/findings/ and makes the script fail.
set -uo pipefail
build="${1:-build-fuzz}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
findings="$root/fuzz/findings"
mkdir -p "$findings"
failed=0
for target in "$build"/bin/*_fuzz; do
    [ -x "$target" ] || continue
    name="$(basename "$target" _fuzz)"
    corpus="$root/fuzz/corpus/$name"
    work="$(mktemp -d)"
    mkdir -p "$corpus"
    cp -r "$corpus/." "$work/" 2>/dev/null || true
    echo "fuzzing $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/$name-" -print_final_stats=1 "$work" \
        >"$findings/$name.log" 2>&1; then
        echo "  $name: finding, see $findings/$name.log"
        failed=1
    else
        grep -E '^stat::number_of_executed_units' "$findings/$name.log" | sed 's/^/  /'
        rm -f "$findings/$name.log"
    fi
    "$target" -merge=1 "$corpus" "$work" >/dev/null 2>&1 || true
    rm -rf "$work"
done
rmdir "$findings" 2>/dev/null || true
exit $failed
