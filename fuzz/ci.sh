#!/usr/bin/env bash
# Builds every fuzz target and runs them side by side, each on its own corpus for SECONDS
# (default 60): fuzz/ci.sh [SECONDS]. A target stops at its first crash, sanitizer report, input
# slower than 10 s or process above 2 GB, leaving the input in build/fuzz/crashes; the others run
# out their time, and then the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash fuzz/build.sh
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
targets=(reader writer decoders)
# The corpora are seeded once here, not by three runs at once.
corpus=${ORVEL_FUZZ_BUILD:-build/fuzz}/corpus
for target in "${targets[@]}"; do
    [[ -d "$corpus/$target" ]] || { python3 fuzz/make_seeds.py "$corpus"; break; }
done
# Each target is a single process: side by side they share the cores for one minute of the clock
# instead of taking three one after another.
pids=()
for target in "${targets[@]}"; do
    echo "fuzzing $target for $seconds s"
    bash fuzz/run.sh "$target" "$seconds" >"$logs/$target" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "$target:"
        grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$logs/$target" || true
        grep -E '^#[0-9]+' "$logs/$target" | tail -n 1 || true
    else
        tail -n 60 "$logs/$target"
        echo "fuzz target $target failed"
        failed=1
    fi
done
exit "$failed"
