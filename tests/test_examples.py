"""The example scripts run as a user runs them, on builder-made documents; their PNG files,
printed figures and written documents are checked against the module's own results."""

from __future__ import annotations

import io
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import numpy.typing as npt
import pytest
from PIL import Image

import orvelbuild as ob
import orvelparse
from fixture_types import Mode, WriteBytes, WriteDoc

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
W, H = 300, 200
PILLOW_MISSING = "this example needs Pillow: python3 -m pip install pillow\n"
NUMPY_MISSING = "this example needs numpy: python3 -m pip install numpy\n"


def run(script: str, *args: str | Path, pythonpath: tuple[Path, ...] = ()) -> subprocess.CompletedProcess[str]:
    """Runs examples/<script> in a fresh interpreter that imports this test run's module."""
    module_dir = Path(orvelparse.__file__).resolve().parent
    path = [str(p) for p in (*pythonpath, module_dir)]
    if os.environ.get("PYTHONPATH"):
        path.append(os.environ["PYTHONPATH"])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    return subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=300)


def disc(cx: int, cy: int, r: int, rgba: tuple[int, int, int, int]) -> ob.Pixels:
    return ob.Pixels.from_fn(W, H, lambda x, y: rgba if (x - cx) ** 2 + (y - cy) ** 2 <= r * r else (0, 0, 0, 0))


def half_mask() -> ob.Pixels:
    return ob.Pixels.from_fn(W, H, lambda x, y: (255, 255, 255, 255 if x < W // 2 else 90))


def scene(preview: ob.Pixels | None = None) -> ob.Doc:
    """A canvas wider than one block: paper, a folder with a masked shape and a clipped
    multiply shade, a text layer away from the origin and a brightness filter on top."""
    return ob.Doc(W, H, preview=preview, layers=[
        ob.Raster("Paper", ob.Pixels.from_fn(W, H, lambda x, y: (200, 180 + y // 4, 120 + x // 3, 255))),
        ob.Folder("Figure", [
            ob.Raster("Shape", disc(150, 100, 80, (40, 90, 200, 255)), mask=half_mask()),
            ob.Raster("Shade", disc(190, 130, 60, (30, 20, 60, 255)), composite=2, opacity=160, clip=1),
        ]),
        ob.Raster("Title", text="Hi", text_bbox=(260, 10, 289, 21),
                  object_raster=ob.Pixels.fill(30, 12, (250, 240, 10, 255)), with_chunk=False),
        ob.Raster("Warm", filter=ob.filter_record(1, (12,))),
    ])


def load(path: Path) -> orvelparse.OrvelFile:
    doc = orvelparse.OrvelFile()
    assert doc.load(str(path)), doc.error
    return doc


def png_rgba(path: Path | bytes) -> ob.Pixels:
    """A PNG file (or PNG bytes) decoded by Pillow, as builder pixels."""
    image = Image.open(io.BytesIO(path) if isinstance(path, bytes) else path).convert("RGBA")
    return ob.Pixels(image.width, image.height, image.tobytes())


def composite(doc: orvelparse.OrvelFile) -> ob.Pixels:
    return ob.Pixels.from_bgra(doc.width, doc.height, doc.merged_image())


def layer_pixels(doc: orvelparse.OrvelFile, index: int, mode: Mode = "masked") -> ob.Pixels:
    layer = doc.layers[index]
    return ob.Pixels.from_bgra(layer.width, layer.height, doc.layer_image(index, mode))


SCRIPTS = ["show_tree.py", "export_png.py", "render_region.py", "compare_preview.py", "batch_edit.py",
           "contact_sheet.py", "make_sample.py"]


@pytest.mark.parametrize("script", SCRIPTS)
def test_help_exits_0_with_usage(script: str) -> None:
    result = run(script, "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {script} ")
    assert result.stderr == ""


# Each script's arguments after the document; "{out}" stands for a fresh output path.
ARGS_AFTER_DOCUMENT = {
    "show_tree.py": [],
    "export_png.py": ["{out}"],
    "render_region.py": ["0", "0", "10", "10", "{out}"],
    "compare_preview.py": [],
    "batch_edit.py": ["{out}", "--hide", "Paper"],
    "contact_sheet.py": ["{out}"],
}


@pytest.mark.parametrize("script", sorted(ARGS_AFTER_DOCUMENT))
@pytest.mark.parametrize("content, error", [
    (b"this is not a document", "not a .orvel file"),
    (None, "cannot open/map file"),
])
def test_unloadable_document_exits_1_with_the_reason(script: str, content: bytes | None, error: str,
                                                     write_bytes: WriteBytes, tmp_path: Path) -> None:
    path = write_bytes(content) if content is not None else tmp_path / "missing.orvel"
    out = tmp_path / "out"
    result = run(script, path, *[a.replace("{out}", str(out)) for a in ARGS_AFTER_DOCUMENT[script]])
    assert result.returncode == 1
    assert result.stderr == f"{path}: cannot load: {error}\n"
    assert result.stdout == ""
    assert not out.exists()


def hide_package(tmp_path: Path, name: str) -> Path:
    """A directory whose package `name` fails to import, to put first on the path."""
    root = tmp_path / "hidden"
    (root / name).mkdir(parents=True)
    (root / name / "__init__.py").write_text(f"raise ImportError('{name} is hidden for this test')\n")
    return root


@pytest.mark.parametrize("script, args, package, message", [
    ("export_png.py", ["{doc}", "{out}"], "PIL", PILLOW_MISSING),
    ("render_region.py", ["{doc}", "0", "0", "5", "5", "{out}"], "PIL", PILLOW_MISSING),
    ("compare_preview.py", ["{doc}"], "PIL", PILLOW_MISSING),
    ("compare_preview.py", ["{doc}"], "numpy", NUMPY_MISSING),
    ("contact_sheet.py", ["{doc}", "{out}"], "PIL", PILLOW_MISSING),
    ("batch_edit.py", ["{doc}", "{out}", "--replace", "Paper={png}"], "PIL", PILLOW_MISSING),
])
def test_a_missing_optional_package_is_named(script: str, args: list[str], package: str, message: str,
                                             write_doc: WriteDoc, tmp_path: Path) -> None:
    doc, _ = write_doc(scene())
    png = tmp_path / "paper.png"
    Image.new("RGBA", (W, H)).save(png)
    out = tmp_path / "out"
    args = [a.replace("{doc}", str(doc)).replace("{out}", str(out)).replace("{png}", str(png)) for a in args]
    result = run(script, *args, pythonpath=(hide_package(tmp_path, package),))
    assert (result.returncode, result.stderr) == (1, message)
    assert not out.exists()


def test_show_tree_prints_the_tree_top_first(write_doc: WriteDoc) -> None:
    path, built = write_doc(scene())
    result = run("show_tree.py", path, "--ids")
    assert result.returncode == 0, result.stderr
    ids = {name: built.ids[name].layer for name in ("Paper", "Figure", "Shape", "Shade", "Title", "Warm")}
    assert result.stdout.splitlines() == [
        f"{path}: 300x200 px at 72 dpi, 6 layers",
        f"  Warm                   filter  300x200+0+0      opacity 255/255  id {ids['Warm']}",
        f"  Title                  text    30x12+260+10     opacity 255/255  id {ids['Title']}",
        f"  Figure                 folder  0x0+0+0          opacity 255/255  id {ids['Figure']}",
        f"    Shade                raster  300x200+0+0      opacity 159/255  [clipped, blend 2]  id {ids['Shade']}",
        f"    Shape                raster  300x200+0+0      opacity 255/255  [mask]  id {ids['Shape']}",
        f"  Paper                  raster  300x200+0+0      opacity 255/255  id {ids['Paper']}",
    ]


def test_show_tree_runs_on_the_bundled_sample() -> None:
    result = run("show_tree.py", EXAMPLES / "sample.orvel")
    assert result.returncode == 0, result.stderr
    names = [line.split()[0] for line in result.stdout.splitlines()[1:]]
    assert names == ["Warm", "Title", "House", "Roof", "Window", "Shadow", "Walls", "Mist", "Near", "Far",
                     "Sun", "Glow", "Disc", "Sky"]


@pytest.mark.parametrize("mode", ["masked", "image", "mask"])
def test_export_png_writes_each_layer_and_the_composite(mode: Mode, write_doc: WriteDoc, tmp_path: Path) -> None:
    preview = ob.Pixels.fill(60, 40, (1, 2, 3, 255))
    path, _ = write_doc(scene(preview=preview))
    out = tmp_path / "png"
    result = run("export_png.py", path, out, "--mode", mode)
    assert result.returncode == 0, result.stderr
    doc = load(path)
    # Paper 0, Shape 1, Shade 2, Figure 3 (folder), Title 4, Warm 5 (filter).
    assert sorted(p.name for p in out.iterdir()) == [
        "00-Paper.png", "01-Shape.png", "02-Shade.png", "04-Title.png", "composite.png", "preview.png"]
    assert png_rgba(out / "composite.png") == composite(doc)
    for index, name in [(0, "Paper"), (1, "Shape"), (2, "Shade"), (4, "Title")]:
        assert png_rgba(out / f"{index:02d}-{name}.png") == layer_pixels(doc, index, mode), name
    preview_png = doc.preview_png()
    assert preview_png is not None
    assert (out / "preview.png").read_bytes() == preview_png[0]
    assert png_rgba(out / "preview.png") == preview


def test_export_png_places_layers_on_the_canvas(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene())
    out = tmp_path / "png"
    result = run("export_png.py", path, out, "--canvas")
    assert result.returncode == 0, result.stderr
    doc = load(path)
    title = doc.layers[4]
    assert (title.left, title.top, title.width, title.height) == (260, 10, 30, 12)
    expected = ob.Pixels(W, H).paste(layer_pixels(doc, 4), title.left, title.top)
    assert png_rgba(out / "04-Title.png") == expected
    assert png_rgba(out / "01-Shape.png") == layer_pixels(doc, 1)
    assert not (out / "preview.png").exists()


@pytest.mark.parametrize("x, y, w, h", [
    (10, 20, 50, 40),       # inside the first block
    (230, 150, 60, 40),     # across the block boundary at x 256
    (-15, 180, 40, 30),     # sticking out of the canvas on the left and the bottom
])
def test_render_region_of_the_composite(x: int, y: int, w: int, h: int, write_doc: WriteDoc,
                                        tmp_path: Path) -> None:
    path, _ = write_doc(scene())
    out = tmp_path / "region.png"
    result = run("render_region.py", path, str(x), str(y), str(w), str(h), out)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{out}: composite, {w}x{h} at ({x}, {y})\n"
    assert png_rgba(out) == composite(load(path)).crop(x, y, w, h)


@pytest.mark.parametrize("key, index, mode", [
    ("Shape", 1, "masked"),
    ("Shape", 1, "image"),
    ("2", 2, "masked"),
    ("Figure", 3, "masked"),    # a folder has no pixels: a transparent image
])
def test_render_region_of_one_layer(key: str, index: int, mode: Mode, write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene())
    out = tmp_path / "region.png"
    result = run("render_region.py", path, "100", "60", "200", "90", out, "--layer", key, "--mode", mode)
    assert result.returncode == 0, result.stderr
    doc = load(path)
    name = doc.layers[index].name
    assert result.stdout == f"{out}: layer {index} {name!r}, 200x90 at (100, 60)\n"
    bgra = doc.layer_region(index, 100, 60, 200, 90, mode)
    expected = ob.Pixels.from_bgra(200, 90, bgra) if bgra else ob.Pixels(200, 90)
    assert png_rgba(out) == expected
    if index == 1:
        # The mask is half-transparent on the right half of the canvas.
        whole = layer_pixels(doc, index, mode).crop(100, 60, 200, 90)
        assert expected == whole


@pytest.mark.parametrize("args, message", [
    (["--layer", "Nobody"], "no layer named 'Nobody' (and no such index)\n"),
    (["--layer", "6"], "no layer named '6' (and no such index)\n"),
])
def test_render_region_names_a_missing_layer(args: list[str], message: str, write_doc: WriteDoc,
                                             tmp_path: Path) -> None:
    path, _ = write_doc(scene())
    result = run("render_region.py", path, "0", "0", "5", "5", tmp_path / "r.png", *args)
    assert (result.returncode, result.stderr) == (1, message)


def expected_figures(composite_rgba: npt.NDArray[np.uint8], preview: npt.NDArray[np.uint8]) -> list[str]:
    diff = np.abs(composite_rgba.astype(np.int32) - preview.astype(np.int32))
    lines = [f"{'channel':<8} {'mean':>8} {'max':>4}"]
    for c, name in enumerate(("red", "green", "blue", "alpha")):
        lines.append(f"{name:<8} {diff[:, :, c].mean():8.3f} {int(diff[:, :, c].max()):4d}")
    differing = int((diff != 0).any(axis=2).sum())
    total = diff.shape[0] * diff.shape[1]
    lines.append(f"pixels that differ: {differing} of {total} ({100.0 * differing / total:.2f}%)")
    return lines


def rgba_array(px: ob.Pixels) -> npt.NDArray[np.uint8]:
    return np.frombuffer(bytes(px.data), dtype=np.uint8).reshape(px.height, px.width, 4)


def test_compare_preview_of_an_exact_preview_prints_zeros(write_doc: WriteDoc) -> None:
    path, _ = write_doc(scene())
    exact = composite(load(path))
    path, _ = write_doc(scene(preview=exact))
    result = run("compare_preview.py", path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "composite 300x200, stored preview 300x200",
        "channel      mean  max",
        "red         0.000    0",
        "green       0.000    0",
        "blue        0.000    0",
        "alpha       0.000    0",
        "pixels that differ: 0 of 60000 (0.00%)",
    ]


def test_compare_preview_of_a_stale_preview_prints_the_differences(write_doc: WriteDoc) -> None:
    stale = ob.Pixels.from_fn(W, H, lambda x, y: (x % 256, y, 128, 255 if x < 200 else 0))
    path, _ = write_doc(scene(preview=stale))
    result = run("compare_preview.py", path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "composite 300x200, stored preview 300x200"
    assert lines[1:] == expected_figures(rgba_array(composite(load(path))), rgba_array(stale))
    assert lines[-1] != "pixels that differ: 0 of 60000 (0.00%)"


def test_compare_preview_scales_the_composite_to_a_smaller_preview(write_doc: WriteDoc) -> None:
    small = ob.Pixels.fill(150, 100, (200, 190, 150, 255))
    path, _ = write_doc(scene(preview=small))
    result = run("compare_preview.py", path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["composite 300x200, stored preview 150x100",
                         "composite scaled to 150x100 (box filter) before comparing"]
    full = composite(load(path))
    scaled = Image.frombytes("RGBA", (W, H), bytes(full.data)).resize((150, 100), Image.Resampling.BOX)
    assert lines[2:] == expected_figures(np.asarray(scaled), rgba_array(small))


def test_compare_preview_without_a_preview_exits_1(write_doc: WriteDoc) -> None:
    path, _ = write_doc(scene())
    result = run("compare_preview.py", path)
    assert (result.returncode, result.stderr) == (1, f"{path}: no stored preview to compare with\n")


def new_shape() -> ob.Pixels:
    return ob.Pixels.from_fn(W, H, lambda x, y: (x % 256, y, 255 - x % 256, 255 if (x // 10 + y // 10) % 2 else 0))


def test_batch_edit_saves_every_edit_and_a_fresh_preview(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene(preview=ob.Pixels.fill(W, H, (0, 0, 0, 255))))
    before = path.read_bytes()
    png = tmp_path / "shape.png"
    Image.frombytes("RGBA", (W, H), bytes(new_shape().data)).save(png)
    out = tmp_path / "edited.orvel"
    result = run("batch_edit.py", path, out, "--rename", "Paper=Back paper=old", "--rename", "Shade=Shadow",
                 "--hide", "Title", "--hide", "Warm", "--opacity", "Shape=50", "--opacity", "Shade=12.5",
                 "--replace", f"Shape={png}")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "renamed 'Paper' to 'Back paper=old'",
        "renamed 'Shade' to 'Shadow'",
        "hid 'Title'",
        "hid 'Warm'",
        "set the opacity of 'Shape' to 128/256",
        "set the opacity of 'Shade' to 32/256",
        f"replaced the pixels of 'Shape' with {png}",
        "refreshed the preview (300x200)",
        f"wrote {out}",
        f"{out}: validates",
    ]
    assert path.read_bytes() == before

    doc = load(out)
    layers = doc.layers
    assert [(x.name, x.visible, x.opacity_raw) for x in layers] == [
        ("Back paper=old", True, 256), ("Shape", True, 128), ("Shadow", True, 32), ("Figure", True, 256),
        ("Title", False, 256), ("Warm", False, 256)]
    assert layer_pixels(doc, 1, "image") == new_shape()
    preview = doc.preview_png()
    assert preview is not None and preview[1:] == (W, H)
    assert png_rgba(preview[0]) == composite(doc)
    assert orvelparse.validate(str(out)) == []
    assert doc.check()[0]


def test_batch_edit_keeps_the_size_of_a_smaller_preview(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene(preview=ob.Pixels.fill(150, 100, (0, 0, 0, 255))))
    out = tmp_path / "edited.orvel"
    result = run("batch_edit.py", path, out, "--hide", "Paper")
    assert result.returncode == 0, result.stderr
    assert "refreshed the preview (150x100)" in result.stdout.splitlines()
    doc = load(out)
    preview = doc.preview_png()
    assert preview is not None and preview[1:] == (150, 100)
    full = composite(doc)
    scaled = Image.frombytes("RGBA", (W, H), bytes(full.data)).resize((150, 100), Image.Resampling.BOX)
    assert png_rgba(preview[0]) == ob.Pixels(150, 100, scaled.tobytes())
    assert orvelparse.validate(str(out)) == []


def test_batch_edit_no_preview_leaves_the_stored_one(write_doc: WriteDoc, tmp_path: Path) -> None:
    old = ob.Pixels.fill(W, H, (9, 8, 7, 255))
    path, _ = write_doc(scene(preview=old))
    out = tmp_path / "edited.orvel"
    result = run("batch_edit.py", path, out, "--show", "Paper", "--no-preview")
    assert result.returncode == 0, result.stderr
    assert "refreshed" not in result.stdout
    preview = load(out).preview_png()
    assert preview is not None and png_rgba(preview[0]) == old
    assert orvelparse.validate(str(out)) == []


@pytest.mark.parametrize("args, message", [
    (["--hide", "Nobody"], "no layer named 'Nobody' (and no such index)"),
    (["--opacity", "Shape=101"], "--opacity Shape=101: opacity 101 is not between 0 and 100"),
    (["--replace", "Shape={small}"],
     "cannot replace the pixels of 'Shape' with {small} (10x10): pixel size does not match the 100% mipmap"),
    (["--replace", "Figure={full}"],
     "cannot replace the pixels of 'Figure' with {full} (300x200): layer has no render mipmap"),
])
def test_batch_edit_failing_edit_writes_nothing(args: list[str], message: str, write_doc: WriteDoc,
                                                tmp_path: Path) -> None:
    path, _ = write_doc(scene())
    small, full = tmp_path / "small.png", tmp_path / "full.png"
    Image.new("RGBA", (10, 10)).save(small)
    Image.new("RGBA", (W, H)).save(full)
    out = tmp_path / "edited.orvel"

    def fill(text: str) -> str:
        return text.replace("{small}", str(small)).replace("{full}", str(full))

    result = run("batch_edit.py", path, out, *map(fill, args))
    assert (result.returncode, result.stderr) == (1, fill(message) + "\n")
    assert not out.exists()


def checkerboard(width: int, height: int) -> npt.NDArray[np.uint8]:
    """8-pixel squares, light grey where (column + row) of the square is even, else white."""
    ys, xs = np.mgrid[0:height, 0:width]
    grey = (xs // 8 + ys // 8) % 2 == 0
    board = np.full((height, width, 3), 255, dtype=np.uint8)
    board[grey] = 214
    return board


def over(ground: npt.NDArray[np.uint8], px: ob.Pixels) -> npt.NDArray[np.uint8]:
    """Pillow's source-over of straight-alpha pixels onto an opaque ground."""
    top = Image.frombytes("RGBA", (px.width, px.height), bytes(px.data))
    base = Image.fromarray(ground, "RGB").convert("RGBA")
    return np.asarray(Image.alpha_composite(base, top).convert("RGB"))


def test_contact_sheet_shows_the_composite_and_every_layer(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene())
    out = tmp_path / "sheet.png"
    # Tiles at canvas size, so nothing is scaled and each tile can be compared exactly.
    result = run("contact_sheet.py", path, out, "--thumb", str(W), "--composite-width", str(W), "--columns", "2")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    tiles = dict(line.split(": ") for line in lines[:-1])
    assert list(tiles) == ["composite", "layer 0", "layer 1", "layer 2", "layer 4"]
    sheet = np.asarray(Image.open(out).convert("RGB"))
    assert lines[-1] == f"wrote {out} ({sheet.shape[1]}x{sheet.shape[0]})"
    doc = load(path)
    title = doc.layers[4]
    pictures = {"composite": composite(doc), "layer 0": layer_pixels(doc, 0), "layer 1": layer_pixels(doc, 1),
                "layer 2": layer_pixels(doc, 2),
                "layer 4": ob.Pixels(W, H).paste(layer_pixels(doc, 4), title.left, title.top)}
    for name, where in tiles.items():
        corner, size = where.split(" ")
        x, y = map(int, corner.split(","))
        assert size == f"{W}x{H}"
        got = sheet[y:y + H, x:x + W]
        assert np.array_equal(got, over(checkerboard(W, H), pictures[name])), name


def test_make_sample_rebuilds_the_bundled_sample(tmp_path: Path) -> None:
    out = tmp_path / "sample.orvel"
    result = run("make_sample.py", out)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {out}\n"
    assert out.read_bytes() == (EXAMPLES / "sample.orvel").read_bytes()
    assert orvelparse.validate(str(out)) == []
