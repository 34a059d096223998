"""merged_image in bounded memory whatever the nesting: a level holds an image of its own only
while it is open and holds pixels, so a chain of 10,000 isolated folders renders in a few
megabytes, and a document that would need more than 256 such levels at once is refused with a
reason instead of taking gigabytes. Peaks are read in a child process, so the test run's own
memory does not count."""

import hashlib
import json
import os
import subprocess
import sys

import pytest

import orvelbuild as ob
from fixture_types import OpenDoc, WriteDoc
from orvelbuild import Doc, Folder, Pixels, Raster
from test_render_compositor import pixels_of, plain_render

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
TOO_DEEP = ("merged_image failed: folders nested too deeply: more than 256 nested levels would hold pixels of "
            "their own at once")

# Loads the document, renders it, and prints the outcome, a digest of the result and the peak.
CHILD = """
import hashlib, json, sys
import orvelparse
from hostile_probe import peak_kb
f = orvelparse.OrvelFile()
assert f.load(sys.argv[1]), f.error
try:
    outcome = hashlib.sha256(f.merged_image()).hexdigest()
except RuntimeError as e:
    outcome = str(e)
print(json.dumps({"outcome": outcome, "peak_kb": peak_kb()}))
"""


def render_in_child(path: os.PathLike[str]) -> tuple[str, int]:
    tests = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests, *sys.path]))
    r = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, env=env,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    result = json.loads(r.stdout)
    return result["outcome"], result["peak_kb"]


@pytest.mark.parametrize("composite", [0, 30])
def test_ten_thousand_nested_folders_render_in_little_memory(write_doc: WriteDoc, open_doc: OpenDoc,
                                                             composite: int) -> None:
    art = ob.painting(256, 256, seed=5, coverage=0.9)
    layers, link = ob.nested_folders(10_000, [Raster("art", art, levels=1)], composite=composite)
    path, _ = write_doc(Doc(256, 256, layers=layers), damage_db=link)
    outcome, peak_kb = render_in_child(path)
    # Each folder holds one layer's pixels in turn: the result is that layer drawn alone.
    alone, _ = open_doc(Doc(256, 256, layers=[Raster("art", art, levels=1)]))
    assert outcome == hashlib.sha256(alone.merged_image()).hexdigest()
    assert SANITIZED or peak_kb < 200 << 10


def stacked(depth: int, *, composite: int = 0, clip: int = 0, w: int = 3, h: int = 2) -> Doc:
    """depth folders one inside the next, each holding a half-transparent layer beneath the folder
    inside it, so that every level holds pixels while the next one is drawn."""
    def layer(i: int) -> Raster:
        return Raster(f"r{i}", Pixels.from_fn(w, h, lambda x, y: (i % 256, x * 90, y * 120, 60 + (i + x) % 150)),
                      levels=1)

    node: Folder = Folder("f0", [layer(0)], composite=composite, levels=1)
    for i in range(1, depth):
        node = Folder(f"f{i}", [layer(i), node], composite=composite, clip=clip, levels=1)
    return Doc(w, h, layers=[node])


@pytest.mark.parametrize("composite, clip, depth, refused", [
    (0, 0, 256, False),   # 256 isolated levels hold an image each: the most allowed
    (0, 0, 257, True),
    (0, 1, 256, False),   # clipped folders keep their parent's clipping base too
    (0, 1, 257, True),
    (30, 0, 400, False),  # pass-through folders draw into the level below: nothing of their own
])
def test_levels_holding_pixels_are_bounded(open_doc: OpenDoc, composite: int, clip: int, depth: int,
                                           refused: bool) -> None:
    doc = stacked(depth, composite=composite, clip=clip)
    f, _ = open_doc(doc)
    if refused:
        with pytest.raises(RuntimeError) as e:
            f.merged_image()
        assert str(e.value) == TOO_DEEP
        return
    got = Pixels.from_bgra(doc.width, doc.height, f.merged_image())
    assert pixels_of(got) == plain_render(doc)


def test_hidden_and_filter_layers_hold_nothing(open_doc: OpenDoc) -> None:
    # 260 levels whose own layers are hidden or filters: no level holds pixels while descending.
    curve = ob.tone_curve_record([(0, 0), (65535, 40000)])
    node: Folder = Folder("f0", [Raster("r0", Pixels.fill(2, 2, (200, 100, 50, 255)), levels=1)], levels=1)
    for i in range(1, 260):
        own = Raster(f"r{i}", Pixels.fill(2, 2, (1, 2, 3, 255)), visible=False, levels=1) if i % 2 else \
            Raster(f"r{i}", filter=curve, levels=1)
        node = Folder(f"f{i}", [own, node], levels=1)
    doc = Doc(2, 2, layers=[node])
    f, _ = open_doc(doc)
    assert pixels_of(Pixels.from_bgra(2, 2, f.merged_image())) == plain_render(doc)


def test_refusal_comes_before_the_canvas_is_allocated(write_doc: WriteDoc) -> None:
    # The 20000 x 20000 canvas would take 1.6 GB; a refused nesting must not allocate it first.
    # (Layers are counted by the tree's shape: these hold no pixels, and still count.)
    def empty(name: str) -> Raster:
        return Raster(name, None, with_chunk=False, levels=1)

    layers, link = ob.nested_folders(300, [empty("leaf")], each=lambda i: empty(f"r{i}"))
    path, _ = write_doc(Doc(20000, 20000, layers=layers, root_chunks=False), damage_db=link)
    outcome, peak_kb = render_in_child(path)
    assert outcome == TOO_DEEP
    assert SANITIZED or peak_kb < 400 << 10
