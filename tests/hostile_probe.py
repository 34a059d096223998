"""Runs every reading and writing path over documents and prints one JSON line per document.

Used by the hostile-document tests in a child process, so that a crash or a hang shows up
as a failed test rather than taking the test run down: python hostile_probe.py FILE...
The last line is {"peak_kb": peak resident size}; every other line: {"load": [ok, error], "reads": [outcome...], "check": verdict or None,
"writer": [outcome...]} where an outcome is "ok" or the text of the exception raised."""

import json
import os
import resource
import sys
import tempfile
from collections.abc import Callable
from typing import TypedDict

import orvelparse


class ProbeResult(TypedDict):
    """One document's line: [loaded, error text], the outcomes of the reads, the self-check's
    verdict (None when it did not load) and the outcomes of the writer's paths."""
    load: list[bool | str]
    reads: list[str]
    check: bool | None
    writer: list[str]


def outcome(fn: Callable[[], object]) -> str:
    try:
        fn()
        return "ok"
    except Exception as e:  # every refusal is reported, none may escape as a crash
        return f"{type(e).__name__}: {e}"


def read_paths(f: orvelparse.OrvelFile) -> list[str]:
    out: list[str] = []
    for i in range(len(f.layers)):
        for mode in ("masked", "image", "mask"):
            out.append(outcome(lambda: f.layer_image(i, mode)))
        out.append(outcome(lambda: f.layer_region(i, 1, 1, 17, 9)))
    out.append(outcome(f.merged_image))
    out.append(outcome(f.preview_png))
    out.append(outcome(f.check))
    return out


def write_paths(path: str) -> list[str]:
    w = orvelparse.OrvelWriter()
    out = [outcome(lambda: w.load(path))]
    if out[0] != "ok":
        return out
    out.append(outcome(lambda: orvelparse.validate(path)))
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "saved.orvel")
        out.append(outcome(lambda: w.save(target)))
        if out[-1] == "ok":
            g = orvelparse.OrvelFile()
            out.append(outcome(lambda: g.load(target)))
    return out


def peak_kb() -> int:
    """The peak resident size of this process since it started, in kilobytes. Not ru_maxrss:
    Linux carries that over from the process that spawned us, so a large test runner would
    count as our own peak."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def probe(path: str) -> ProbeResult:
    f = orvelparse.OrvelFile()
    ok = f.load(path)
    reads = read_paths(f) if ok else []
    verdict = f.check()[0] if ok else None
    return {"load": [ok, f.error], "reads": reads, "check": verdict, "writer": write_paths(path)}


if __name__ == "__main__":
    for p in sys.argv[1:]:
        print(json.dumps(probe(p)), flush=True)
    print(json.dumps({"peak_kb": peak_kb()}), flush=True)
