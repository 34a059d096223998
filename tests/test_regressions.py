"""Every input that once crashed or hung a fuzz target, as a document read and written through
the Python API in a child process: each must end in a refusal or a readable result."""

from pathlib import Path

import pytest

from test_hostile_lengths import probe_all

REGRESSIONS = Path(__file__).with_name("regressions")
STEP_BYTES = 4  # the writer target's inputs start with a step count and the edit steps


def document_of(path: Path) -> bytes:
    data = path.read_bytes()
    if path.parent.name == "writer":
        steps = min(data[0], 8) if data else 0
        return data[1 + steps * STEP_BYTES:]
    return data


CASES = sorted(p for target in ("reader", "writer") for p in (REGRESSIONS / target).glob("*") if p.is_file())


@pytest.mark.parametrize("path", CASES, ids=[f"{p.parent.name}/{p.name}" for p in CASES])
def test_kept_fuzz_input(path: Path, tmp_path: Path) -> None:
    probe_all(tmp_path, [document_of(path)])
