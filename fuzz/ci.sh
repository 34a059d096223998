#!/usr/bin/env bash
# Builds every fuzz target and runs each on its corpus for SECONDS (default 60):
# fuzz/ci.sh [SECONDS]. Fails on the first crash, sanitizer report, input
# slower than 10 s or process above 2 GB; the input is left in build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash fuzz/build.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for target in reader writer decoders; do
    echo "fuzzing $target for $seconds s"
    if ! bash fuzz/run.sh "$target" "$seconds" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz target $target failed"
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" || true
    grep -E '^#[0-9]+' "$log" | tail -n 1 || true
done
