#!/usr/bin/env bash
# Runs pytest over every core (pytest-xdist), then the tests marked `serial` one after another
# with nothing beside them, as they depend on wall-clock time that other tests on the
# same cores would slow. Arguments go to both runs; a run they leave no test for is not a failure.
set -uo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
workers=${ORVEL_TEST_WORKERS:-$(nproc)}
# ORVEL_TEST_ONLY: a marker expression both runs keep to, as "not reference".
only=${ORVEL_TEST_ONLY:+(${ORVEL_TEST_ONLY}) and }
run() {
    "$PYTHON" -m pytest "$@"
    local status=$?
    # 5: no test was selected, as when the arguments name a file without serial tests.
    ((status == 0 || status == 5)) || exit "$status"
}
# pytest-benchmark, where installed, would warn in every worker that xdist turns it off; no test
# here uses it.
run -q -n "$workers" -p no:benchmark -m "${only}not serial" "$@"
run -q -m "${only}serial" "$@"
