"""Each `orvel` subcommand run as a user runs it on builder documents; what it prints and writes
is checked against the module's own values and pixels (pictures decoded by Pillow)."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from PIL import Image, features

import orvelbuild as ob
import orvelparse
from cliutil import H, SCENE_FILES, W, composite, decoded, layer_pixels, load, orvel, scene, write_library
from fixture_types import Mode, WriteDoc


def test_info_prints_the_tree_top_first(write_doc: WriteDoc) -> None:
    path, built = write_doc(scene())
    result = orvel("info", path, "--ids")
    assert result.returncode == 0, result.stderr
    ids = {name: built.ids[name].layer for name in ("Paper", "Figure", "Shade", "Ghost", "Title", "Warm")}
    doc = load(path)
    shapes = [layer.main_id for layer in doc.layers if layer.name == "Shape"]
    assert result.stdout.splitlines() == [
        f"{path}: 300x200 px at 72 dpi, 8 layers",
        f"  Warm                   filter  300x200+0+0      opacity 255/255  id {ids['Warm']}",
        f"  Title                  text    30x12+260+10     opacity 255/255  id {ids['Title']}",
        f"  Ghost                  raster  300x200+0+0      opacity 255/255  [hidden]  id {ids['Ghost']}",
        f"  Figure                 folder  0x0+0+0          opacity 255/255  id {ids['Figure']}",
        f"    Shade                raster  300x200+0+0      opacity 159/255  [clipped, blend 2]  id {ids['Shade']}",
        f"    Shape                raster  300x200+0+0      opacity 255/255  id {shapes[1]}",
        f"    Shape                raster  300x200+0+0      opacity 255/255  [mask]  id {shapes[0]}",
        f"  Paper                  raster  300x200+0+0      opacity 255/255  id {ids['Paper']}",
    ]


def test_info_json_has_the_module_values_one_line_per_document(write_doc: WriteDoc) -> None:
    first, _ = write_doc(scene(preview=ob.Pixels.fill(60, 40, (1, 2, 3, 255))))
    second, _ = write_doc(ob.Doc(64, 32, resolution=300.0, layers=[ob.Raster("Only")]))
    result = orvel("info", "--json", first, second)
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [r["path"] for r in records] == [str(first), str(second)]
    for record, path in zip(records, (first, second)):
        doc = load(path)
        preview = doc.preview_png()
        assert {k: record[k] for k in ("width", "height", "resolution", "layer_count", "roots", "preview")} == {
            "width": doc.width, "height": doc.height, "resolution": doc.resolution,
            "layer_count": len(doc.layers), "roots": doc.roots,
            "preview": None if preview is None else [preview[1], preview[2]]}
        assert len(record["layers"]) == len(doc.layers)
        for got, layer in zip(record["layers"], doc.layers):
            for key in ("index", "main_id", "name", "visible", "opacity", "opacity_raw", "clipping",
                        "composite_raw", "has_mask", "left", "top", "width", "height", "parent_index", "children"):
                assert got[key] == getattr(layer, key), (layer, key)
    assert records[1]["resolution"] == 300.0
    paths = [(layer["path"], layer["kind"]) for layer in records[0]["layers"]]
    assert paths == [("Paper", "raster"), ("Figure/Shape", "raster"), ("Figure/Shape", "raster"),
                     ("Figure/Shade", "raster"), ("Figure", "folder"), ("Ghost", "raster"), ("Title", "text"),
                     ("Warm", "filter")]


@pytest.mark.parametrize("mode, fmt", [("masked", "png"), ("image", "png"), ("mask", "png"), ("masked", "webp")])
def test_export_writes_the_composite_and_each_layer_by_its_path(mode: Mode, fmt: str, write_doc: WriteDoc,
                                                                 tmp_path: Path) -> None:
    if fmt == "webp" and not features.check("webp"):
        pytest.skip("this Pillow has no WebP support")
    path, _ = write_doc(scene(), name="art.orvel")
    out = tmp_path / "out"
    result = orvel("export", path, "-o", out, "--mode", mode, "--format", fmt)
    assert result.returncode == 0, result.stderr
    doc = load(path)
    # Only layer 1 has a mask; folders and filters have no pixels of their own.
    indices = [1] if mode == "mask" else sorted(SCENE_FILES)
    folder = out / "art"
    expected = {"composite.png"} | {SCENE_FILES[i] for i in indices}
    expected = {name.replace(".png", f".{fmt}") for name in expected}
    assert {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()} == expected
    assert decoded(folder / f"composite.{fmt}") == composite(doc)
    for index in indices:
        name = SCENE_FILES[index].replace(".png", f".{fmt}")
        assert decoded(folder / name) == layer_pixels(doc, index, mode), name
    assert result.stdout == f"{path}: {len(expected)} files in {folder}\n"


@pytest.mark.parametrize("x, y, w, h", [(10, 20, 50, 40), (230, 150, 60, 40), (-15, 180, 40, 30)])
def test_export_region(x: int, y: int, w: int, h: int, write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene(), name="art.orvel")
    out = tmp_path / "out"
    result = orvel("export", path, "-o", out, f"--region={x},{y},{w},{h}")
    assert result.returncode == 0, result.stderr
    doc = load(path)
    assert decoded(out / "art" / "composite.png") == composite(doc).crop(x, y, w, h)
    for index, name in SCENE_FILES.items():
        assert decoded(out / "art" / name) == ob.Pixels.from_bgra(w, h, doc.layer_region(index, x, y, w, h)), name


def test_export_only_the_composite_or_only_the_layers(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene(), name="art.orvel")
    assert orvel("export", path, "-o", tmp_path / "c", "--composite").returncode == 0
    assert [p.name for p in (tmp_path / "c" / "art").iterdir()] == ["composite.png"]
    assert orvel("export", path, "-o", tmp_path / "l", "--layers").returncode == 0
    layers = tmp_path / "l" / "art"
    assert sorted(p.relative_to(layers).as_posix() for p in layers.rglob("*.png")) == sorted(SCENE_FILES.values())


@pytest.mark.parametrize("size, expected", [(100, (100, 67)), (64, (64, 43)), (300, (300, 200)), (1000, (300, 200))])
def test_thumbnail_fits_the_size_with_pillows_lanczos(size: int, expected: tuple[int, int], write_doc: WriteDoc,
                                                      tmp_path: Path) -> None:
    path, _ = write_doc(scene(), name="art.orvel")
    out = tmp_path / "thumbs"
    result = orvel("thumbnail", path, "-o", out, "--size", str(size))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{path}: {expected[0]}x{expected[1]} in {out / 'art.png'}\n"
    full = composite(load(path))
    image = Image.frombytes("RGBA", (W, H), bytes(full.data))
    if expected != (W, H):
        image = image.resize(expected, Image.Resampling.LANCZOS)
    assert decoded(out / "art.png") == ob.Pixels(*expected, image.tobytes())


def test_thumbnail_of_a_flat_colour_keeps_the_colour(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(ob.Doc(800, 400, layers=[ob.Raster("A", ob.Pixels.fill(800, 400, (10, 120, 230, 255)))]))
    assert orvel("thumbnail", path, "-o", tmp_path, "--size", "50").returncode == 0
    assert decoded(tmp_path / f"{path.stem}.png") == ob.Pixels.fill(50, 25, (10, 120, 230, 255))


def damage_a_block(doc: ob.Doc) -> ob.Built:
    """A document that loads and validates, but whose paper layer's first block cannot be decoded."""
    def hook(chunks: list[ob.Chunk]) -> None:
        chunk = ob.find_chunk(chunks, owner=("Paper", "level", 0))
        assert chunk is not None
        data = bytearray(chunk.data)
        data[len(data) // 2:] = bytes(len(data) - len(data) // 2)
        chunk.data = bytes(data)
    return ob.build(doc, damage_chunks=hook)


def test_validate_and_check_report_each_document(tmp_path: Path) -> None:
    library = tmp_path / "lib"
    sound, garbage = write_library(library, 2, damaged=[1])
    broken = library / "doc002.orvel"
    damage_a_block(scene()).write(broken)
    missing = tmp_path / "missing.orvel"

    result = orvel("validate", library, missing)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"{sound}: sound",
        f"{garbage}: 1 problem", "  cannot load: not a .orvel file",
        f"{broken}: sound",
    ]
    assert result.stderr.splitlines()[0] == f"{missing}: no such file"
    assert orvelparse.validate(broken) == []

    result = orvel("check", library)
    assert result.returncode == 1
    ok, report = load(sound).check()
    bad_ok, bad_report = load(broken).check()
    assert ok and not bad_ok
    assert result.stdout.splitlines() == [f"{sound}: sound", *report.splitlines(),
                                          f"{broken}: damaged", *bad_report.splitlines()]
    assert result.stderr.splitlines()[0] == f"{garbage}: cannot load: not a .orvel file"
    assert result.stderr.splitlines()[1].startswith("orvel check: 3 documents in ")
    assert result.stderr.splitlines()[1].endswith(": 1 checked, 2 failed")

    result = orvel("check", sound)
    assert (result.returncode, result.stdout.splitlines()[0]) == (0, f"{sound}: sound")


def test_edit_one_document_refreshes_the_preview_and_validates(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene(preview=ob.Pixels.fill(150, 100, (0, 0, 0, 255))))
    before = path.read_bytes()
    png = tmp_path / "paper.png"
    Image.new("RGBA", (W, H), (9, 99, 199, 255)).save(png)
    out = tmp_path / "edited.orvel"
    result = orvel("edit", path, out, "--rename", "Shade=Shadow=dark", "--hide", "Paper", "--show", "Ghost",
                   "--opacity", "Title=50", "--replace", f"0={png}")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{path}: {line}" for line in [
        "renamed 'Shade' to 'Shadow=dark'", "hid 'Paper'", "showed 'Ghost'", "set the opacity of 'Title' to 128/256",
        f"replaced the pixels of 'Paper' with {png}", "refreshed the preview (150x100)", f"wrote {out}"]]
    assert path.read_bytes() == before
    doc = load(out)
    assert [(x.name, x.visible, x.opacity_raw) for x in doc.layers] == [
        ("Paper", False, 256), ("Shape", True, 256), ("Shape", True, 256), ("Shadow=dark", True, 160),
        ("Figure", True, 256), ("Ghost", True, 256), ("Title", True, 128), ("Warm", True, 256)]
    assert layer_pixels(doc, 0, "image") == ob.Pixels.fill(W, H, (9, 99, 199, 255))
    preview = doc.preview_png()
    assert preview is not None and preview[1:] == (150, 100)
    full = Image.frombytes("RGBA", (W, H), bytes(composite(doc).data)).resize((150, 100), Image.Resampling.BOX)
    assert decoded(preview[0]) == ob.Pixels(150, 100, full.tobytes())
    assert orvelparse.validate(out) == []
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_edit_a_directory_into_another(tmp_path: Path) -> None:
    library = tmp_path / "lib"
    write_library(library, 2)
    write_library(library / "sub", 1, damaged=[0])
    out = tmp_path / "edited"
    result = orvel("edit", library, out, "-r", "--hide", "Paper", "--no-preview")
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == f"{library / 'sub' / 'doc000.orvel'}: cannot load: not a .orvel file"
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*")) == ["doc000.orvel", "doc001.orvel"]
    for name in ("doc000.orvel", "doc001.orvel"):
        assert [x.visible for x in load(out / name).layers][:2] == [False, True]


@pytest.mark.parametrize("args, message", [
    (["--hide", "Nobody"], "no layer named 'Nobody' (and no such index)"),
    (["--hide", "Shape"], "2 layers are named 'Shape'; give the index instead (1, 2)"),
    (["--replace", "Paper={small}"],
     "cannot replace the pixels of 'Paper' with {small} (10x10): pixel size does not match the 100% mipmap"),
])
def test_edit_that_fails_writes_nothing(args: list[str], message: str, write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(scene())
    small = tmp_path / "small.png"
    Image.new("RGBA", (10, 10)).save(small)
    out = tmp_path / "edited.orvel"
    result = orvel("edit", path, out, *[a.replace("{small}", str(small)) for a in args])
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == f"{path}: " + message.replace("{small}", str(small))
    assert list(tmp_path.glob("edited*")) == [] and list(tmp_path.glob(".*")) == []
