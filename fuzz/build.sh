#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer: build/fuzz/fuzz_reader, fuzz_writer and fuzz_decoders.
# Needs clang and libclang-rt-14-dev (or the runtime matching the installed clang).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORVEL_FUZZ_BUILD:-build/fuzz}
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEL_SANITIZE=ON -DORVEL_BUILD_PYTHON=OFF -DORVEL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$BUILD" --target orvel_core -j"$(nproc)"
for target in reader writer decoders; do
    "${CXX:-clang++}" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -Iinclude -Isrc "fuzz/fuzz_$target.cpp" "$BUILD/liborvel_core.a" -lsqlite3 -ldeflate \
        -o "$BUILD/fuzz_$target"
done
