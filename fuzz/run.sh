#!/usr/bin/env bash
# Runs one fuzz target for a given time on its corpus: fuzz/run.sh reader|writer|decoders SECONDS.
# The corpus (build/fuzz/corpus/TARGET) starts from the builder's documents and keeps what
# the fuzzer adds; crashes land in build/fuzz/crashes/TARGET. Build first with fuzz/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?reader, writer or decoders}
seconds=${2:-60}
BUILD=${ORVEL_FUZZ_BUILD:-build/fuzz}
corpus="$BUILD/corpus/$target"
crashes="$BUILD/crashes/$target"
[[ -d "$corpus" ]] || python3 fuzz/make_seeds.py "$BUILD/corpus"
mkdir -p "$crashes"
# Inputs that once broke the target seed every run too (read, never written).
kept=()
[[ -d "tests/regressions/$target" ]] && kept=("tests/regressions/$target")
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$BUILD/fuzz_$target" "$corpus" "${kept[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$crashes/" -print_final_stats=1
