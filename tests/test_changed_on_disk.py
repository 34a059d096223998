"""A loaded document whose file changes afterwards: cut short, rewritten in place, or replaced.

Each case runs in a child process, as a user's script would: load, change the file, then call
every read. A file that is no longer the one loaded makes every read of pixels fail with the
method's message and the reason; nothing may crash (the reader once faulted on a file cut short
under its mapping) or quietly return pixels of other bytes. The stored preview and the layer
tree come from the private copy of the database taken at load, so they still answer.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import orvelbuild as ob
from fixture_types import WriteDoc

CHANGED = "document changed on disk since it was loaded"
W, H = 600, 400

# Loads argv[1], records every read, applies the change named by argv[2] (argv[3] is the other
# document's path), records every read again and prints both records as JSON.
CHILD = r"""
import hashlib, json, os, sys
import orvelparse

path, change, other = sys.argv[1], sys.argv[2], sys.argv[3]

def outcome(fn):
    try:
        value = fn()
    except Exception as e:
        return [type(e).__name__, str(e)]
    data = value if isinstance(value, bytes) else json.dumps(value).encode()
    return ["ok", hashlib.sha256(data).hexdigest()]

def reads(f):
    out = {}
    for i in range(len(f.layers)):
        for mode in ("masked", "image", "mask"):
            out[f"layer_image {i} {mode}"] = outcome(lambda: f.layer_image(i, mode))
        out[f"layer_region {i}"] = outcome(lambda: f.layer_region(i, 250, 100, 300, 200))
    out["merged_image"] = outcome(f.merged_image)
    out["check"] = outcome(lambda: list(f.check()))
    out["preview_png"] = outcome(lambda: [f.preview_png()[0].hex(), *f.preview_png()[1:]])
    out["names"] = outcome(lambda: [layer.name for layer in f.layers])
    return out

f = orvelparse.OrvelFile()
assert f.load(path), f.error
before = reads(f)
stat = os.stat(path)
kind, _, arg = change.partition(":")
if kind == "truncate":
    os.truncate(path, int(arg))
elif kind == "rewrite":
    with open(other, "rb") as src, open(path, "r+b") as dst:
        dst.write(src.read())
    if arg == "touch":
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 5 * 10**9))
elif kind == "rename":
    os.replace(other, path)
elif kind == "unlink":
    os.unlink(path)
after = reads(f)
again = reads(f)
reloaded = orvelparse.OrvelFile()
print(json.dumps({"before": before, "after": after, "again": again, "error": f.error,
                  "reload": reads(reloaded) if reloaded.load(path) else reloaded.error}))
"""


def doc(colour: tuple[int, int, int]) -> ob.Doc:
    """Two blocks wide and tall, a masked layer and a stored preview."""
    return ob.Doc(W, H, layers=[
        ob.Raster("Paint", ob.Pixels.fill(W, H, (*colour, 255))),
        ob.Raster("Masked", ob.Pixels.fill(300, 200, (9, 8, 7, 255)), x=40, y=30,
                  mask=ob.Pixels.fill(300, 200, (0, 0, 0, 128))),
    ], preview=ob.Pixels.fill(60, 40, (*colour, 255)))


def run_child(path: Path, change: str, other: Path) -> dict[str, object]:
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), change, str(other)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr[-2000:]}"
    result: dict[str, object] = json.loads(proc.stdout)
    return result


@pytest.fixture
def docs(write_doc: WriteDoc) -> tuple[Path, Path, ob.Built]:
    """The loaded document and another of the same size with other pixels."""
    path, built = write_doc(doc((10, 20, 30)), "doc.orvel")
    other, other_built = write_doc(doc((200, 100, 50)), "other.orvel")
    assert len(built.data) == len(other_built.data) and built.data != other_built.data
    return path, other, built


def database_end(built: ob.Built) -> int:
    container = ob.read_container(built.data)
    assert container.sqlite is not None
    return container.sqlite_offset + len(container.sqlite)


PIXEL_READS = ("layer_image", "layer_region", "merged_image", "check")


@pytest.mark.parametrize("change", [
    "truncate:0", "truncate:half", "truncate:after-database", "rewrite:plain", "rewrite:touch",
])
def test_a_changed_file_fails_every_pixel_read(docs: tuple[Path, Path, ob.Built], change: str) -> None:
    path, other, built = docs
    size = {"0": 0, "half": len(built.data) // 2, "after-database": database_end(built)}
    if change.startswith("truncate:"):
        cut = size[change.split(":")[1]]
        assert cut < len(built.data)  # after the database there is still the footer to lose
        change = f"truncate:{cut}"
    result = run_child(path, change, other)
    before, after, again = result["before"], result["after"], result["again"]
    assert isinstance(before, dict) and isinstance(after, dict)
    assert all(v[0] == "ok" for v in before.values()), before
    for name, value in after.items():
        method = name.split()[0]
        if method in PIXEL_READS:
            assert value == ["OrvelError", f"{method} failed: {CHANGED}"], name
        else:  # preview and names: from the database copy, as loaded
            assert value == before[name], name
    assert again == after  # the refusal lasts
    assert result["error"] == CHANGED
    if change.startswith("rewrite"):
        # Loading again reads what the file holds now: the other document's pixels.
        reload = result["reload"]
        assert isinstance(reload, dict) and reload["names"] == before["names"]
        assert reload["layer_image 0 image"][0] == "ok" and reload["layer_image 0 image"] != before["layer_image 0 image"]


@pytest.mark.parametrize("change", ["rename", "unlink"])
def test_a_file_replaced_or_removed_keeps_serving_the_loaded_document(
        docs: tuple[Path, Path, ob.Built], change: str) -> None:
    """The descriptor still names the file that was loaded: its bytes are intact."""
    path, other, _ = docs
    result = run_child(path, change, other)
    before = result["before"]
    assert isinstance(before, dict) and all(v[0] == "ok" for v in before.values())
    assert result["after"] == before and result["again"] == before
    assert result["error"] == ""
    if change == "rename":
        reload = result["reload"]
        assert isinstance(reload, dict)
        assert reload["layer_image 0 image"] != before["layer_image 0 image"]

