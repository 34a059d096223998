#!/usr/bin/env bash
# Runs every test against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Any report stops the run with a failure: the C++ suite with leak detection on, the
# Python suite with the sanitizer runtime preloaded ahead of the interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
BUILD=${ORVEL_ASAN_BUILD:-build/asan}
CXX_COMPILER=${CXX:-g++}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=ON -DORVEL_SANITIZE=ON \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1 \
    ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"

# The interpreter is not instrumented: the runtime must be loaded before it, libstdc++
# with it so exceptions cross the module boundary through one copy, and Python's own
# allocator off so every allocation is seen. Python keeps objects alive at exit on
# purpose, so leaks are not reported here.
asan_lib=$("$CXX_COMPILER" -print-file-name=libasan.so)
stdcxx_lib=$("$CXX_COMPILER" -print-file-name=libstdc++.so)
# The tests marked `reference` are skipped: their time goes to the pure-Python reference renderer,
# which the sanitizer only slows, and the C++ suite runs the compositor paths they reach.
LD_PRELOAD="$asan_lib $stdcxx_lib" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 ORVEL_TEST_ONLY="not reference" \
    PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}" bash scripts/run_pytest.sh "$@"

# The threaded tests again under ThreadSanitizer, in a build of their own: the task pool,
# the compositor and the layer reads spread over threads, and Python threads sharing
# documents. Any report fails the run.
TSAN_BUILD=${ORVEL_TSAN_BUILD:-build/tsan}
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=ON -DORVEL_TSAN=ON \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
# Only what the threaded tests run: the C++ suite and the module.
cmake --build "$TSAN_BUILD" -j"$(nproc)" --target orvel_tests orvelparse
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
ctest --test-dir "$TSAN_BUILD" --output-on-failure -j"$(nproc)" -R 'TaskPool|Threaded|MergedRegion|MergedOcclusion'
tsan_lib=$("$CXX_COMPILER" -print-file-name=libtsan.so)
# Here too without the `reference` tests: the C++ suite's threaded random-tree, region and
# occlusion tests above run those paths under this sanitizer.
LD_PRELOAD="$tsan_lib $stdcxx_lib" PYTHONPATH="$TSAN_BUILD${PYTHONPATH:+:$PYTHONPATH}" ORVEL_TEST_ONLY="not reference" \
    bash scripts/run_pytest.sh -p no:cacheprovider tests/test_threads.py
