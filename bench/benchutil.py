"""Pieces the benchmark scripts share: the test builder on the path, the C++ harnesses and loading."""

import sys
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
