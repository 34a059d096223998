"""Pieces the tests of the `orvel` command share: running it as a user does, in a fresh
interpreter that imports this test run's module and the orvelcli package from the source tree,
builder-made documents for it, and reading back what it wrote."""

from __future__ import annotations

import io
import os
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import ClassVar

from PIL import Image

import orvelbuild as ob
import orvelparse
from fixture_types import Mode
from orvelcli.documents import Document
from orvelcli.task import Leftovers, Outcome

SOURCE = Path(__file__).resolve().parent.parent / "src"
W, H = 300, 200


def cli_environment(*first: Path) -> dict[str, str]:
    """Our environment, with `first`, the source tree's packages and this run's module in front."""
    path = [str(p) for p in (*first, SOURCE, Path(orvelparse.__file__).resolve().parent)]
    if os.environ.get("PYTHONPATH"):
        path.append(os.environ["PYTHONPATH"])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path)}


def orvel(*args: str | Path, first: Sequence[Path] = (), env: dict[str, str] | None = None,
          timeout: float = 300) -> subprocess.CompletedProcess[str]:
    """`python -m orvelcli ARGS` as a user runs it, in a pipe (so without a progress bar); `env`
    adds variables to the environment."""
    return subprocess.run([sys.executable, "-m", "orvelcli", *map(str, args)], capture_output=True, text=True,
                          env={**cli_environment(*first), **(env or {})}, timeout=timeout)


def disc(cx: int, cy: int, r: int, rgba: ob.Rgba) -> ob.Pixels:
    return ob.Pixels.from_fn(W, H, lambda x, y: rgba if (x - cx) ** 2 + (y - cy) ** 2 <= r * r else (0, 0, 0, 0))


def scene(seed: int = 0, preview: ob.Pixels | None = None) -> ob.Doc:
    """A canvas wider than one block: paper; a folder holding two layers of the same name (one
    masked) and a clipped multiply shade; a hidden layer; a text layer away from the origin; a
    filter on top. `seed` varies the paper."""
    half_mask = ob.Pixels.from_fn(W, H, lambda x, y: (255, 255, 255, 255 if x < W // 2 else 90))
    return ob.Doc(W, H, preview=preview, layers=[
        ob.Raster("Paper", ob.painting(W, H, seed=seed)),
        ob.Folder("Figure", [
            ob.Raster("Shape", disc(150, 100, 80, (40, 90, 200, 255)), mask=half_mask),
            ob.Raster("Shape", disc(100, 60, 40, (200, 30, 20, 255))),
            ob.Raster("Shade", disc(190, 130, 60, (30, 20, 60, 255)), composite=2, opacity=160, clip=1),
        ]),
        ob.Raster("Ghost", disc(40, 40, 30, (0, 255, 0, 255)), visible=False),
        ob.Raster("Title", text="Hi", text_bbox=(260, 10, 289, 21),
                  object_raster=ob.Pixels.fill(30, 12, (250, 240, 10, 255)), with_chunk=False),
        ob.Raster("Warm", filter=ob.filter_record(1, (12,))),
    ])


# Layer indices of scene(): the files export writes for them, by layer path.
SCENE_FILES = {0: "Paper.png", 1: "Figure/Shape.png", 2: "Figure/Shape-2.png", 3: "Figure/Shade.png",
               5: "Ghost.png", 6: "Title.png"}


def write_library(directory: Path, count: int, *, damaged: Sequence[int] = (), seed: int = 0) -> list[Path]:
    """`count` scene documents in `directory`, doc000.orvel ...; those at the indices in `damaged`
    are not documents at all."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        path = directory / f"doc{i:03d}.orvel"
        if i in damaged:
            path.write_bytes(b"this is not a document")
        else:
            ob.build(scene(seed + i)).write(path)
        paths.append(path)
    return paths


def load(path: Path) -> orvelparse.OrvelFile:
    doc = orvelparse.OrvelFile()
    assert doc.load(path), doc.error
    return doc


def decoded(path: Path | bytes) -> ob.Pixels:
    """A picture file (or its bytes) decoded by Pillow, as builder pixels in RGBA."""
    with Image.open(io.BytesIO(path) if isinstance(path, bytes) else path) as image:
        rgba = image.convert("RGBA")
    return ob.Pixels(rgba.width, rgba.height, rgba.tobytes())


def composite(doc: orvelparse.OrvelFile) -> ob.Pixels:
    return ob.Pixels.from_bgra(doc.width, doc.height, doc.merged_image())


def layer_pixels(doc: orvelparse.OrvelFile, index: int, mode: Mode = "masked") -> ob.Pixels:
    layer = doc.layers[index]
    return ob.Pixels.from_bgra(layer.width, layer.height, doc.layer_image(index, mode))


def files_under(directory: Path) -> dict[str, bytes]:
    """Every file below `directory` by its relative path, with its bytes."""
    return {p.relative_to(directory).as_posix(): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}


class DyingJob:
    """A job whose worker process dies on documents named "die*.orvel" (as a crash would end it)
    and succeeds on the others: picklable by reference, for the pool's worker processes."""

    verb: ClassVar[str] = "survived"

    def run(self, document: Document) -> Outcome:
        if document.path.name.startswith("die"):
            os._exit(3)
        return Outcome("done", [f"{document.shown}: fine"])

    def leftovers(self, document: Document) -> list[Leftovers]:
        return []
