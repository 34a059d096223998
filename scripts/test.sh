#!/usr/bin/env bash
# Runs every test: the C++ suite (GoogleTest, via ctest) and the Python suite
# (pytest) against a fresh build of the module from this tree, then type-checks
# the tests, examples and benchmarks against the module's stub (mypy, strict).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
BUILD=${ORVEL_TEST_BUILD:-build/tests}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" bash scripts/run_pytest.sh "$@"
"$PYTHON" -m mypy
