#!/usr/bin/env bash
# The main job: the adapter utilities against the software card.
set -euo pipefail
bin="${1:-build}/bin"
export MPU401="clock=virtual out=none"
"$bin/quilber"
"$bin/fensira"
