"""Pieces the benchmark scripts share: the test builder on the path, the C++ harnesses and loading."""

import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import orvelparse  # noqa: E402


def find_harness(name: str, explicit: str | None, flag: str) -> Path:
    """The C++ harness `name`, built next to the module by a build with -DORVEL_BUILD_TESTS=ON."""
    if explicit:
        return Path(explicit)
    candidate = Path(orvelparse.__file__).resolve().parent / name
    if not candidate.exists():
        sys.exit(f"{name} not found next to {orvelparse.__file__}; build with -DORVEL_BUILD_TESTS=ON "
                 f"or pass {flag}")
    return candidate


def load_or_exit(path: str | Path) -> orvelparse.OrvelFile:
    f = orvelparse.OrvelFile()
    if not f.load(str(path)):
        sys.exit(f"load failed: {f.error}")
    return f


def fresh_writer(path: str | Path) -> orvelparse.OrvelWriter:
    """A writer loaded from path, with a fixed external id seed."""
    w = orvelparse.OrvelWriter()
    w.load(str(path))
    w.set_external_id_seed(1)
    return w


def timed_on_fresh_writers(path: str | Path, call: Callable[[orvelparse.OrvelWriter], object],
                           repeats: int) -> float:
    """Median seconds of call(writer) over writers freshly loaded from path (loading is not timed)."""
    times: list[float] = []
    for _ in range(repeats):
        w = fresh_writer(path)
        t0 = time.perf_counter()
        call(w)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)
