"""A whole editing session: load, add, edit and delete layers, resize, put pixels back,
set the preview to the merged image, save over the source, reload and compare."""

import io
import random
from pathlib import Path
from typing import TYPE_CHECKING, TypedDict, cast

import pytest

import orvelbuild as ob
from fixture_types import WriteDoc
from orvelbuild.saved import Saved

if TYPE_CHECKING:
    import orvelparse
else:
    orvelparse = pytest.importorskip("orvelparse")
Image = pytest.importorskip("PIL.Image")

W, H = 640, 480
NEW_W, NEW_H = 1100, 700


class Placement(TypedDict, total=False):
    """Where add_layer puts the new layer."""
    after: int
    parent: int


class NewPixels(TypedDict, total=False):
    """The pixels add_layer gives the new layer."""
    bgra: bytes
    width: int
    height: int


def source_doc() -> ob.Doc:
    return ob.Doc(W, H, preview=ob.Pixels.fill(32, 24, (0, 0, 0, 255)), layers=[
        ob.Raster("Paper", ob.Pixels.fill(W, H, (250, 250, 240, 255)), thumbnail=True),
        ob.Folder("Ink", [ob.Raster("Lines", ob.painting(W, H, 1), thumbnail=True,
                                    mask=ob.Pixels.fill(W, H, (0, 0, 0, 255))),
                          ob.Raster("Shade", ob.painting(W, H, 2), opacity=128)]),
        ob.Raster("Scrap", ob.painting(W, H, 3)),
    ], current_layer="Scrap")


def layer_index(f: "orvelparse.OrvelFile", main_id: int) -> int:
    return next(i for i, layer in enumerate(f.layers) if layer.main_id == main_id)


def test_edit_session_round_trip(write_doc: WriteDoc) -> None:
    path, built = write_doc(source_doc())
    ids = built.ids
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))

    # Add two layers from the paper template, edit one, delete another layer.
    sky = w.add_layer(ids["Paper"].layer, "Sky", bgra=ob.painting(W, H, 4).to_bgra(), width=W, height=H,
                      after=ids["Paper"].layer)
    note = w.add_layer(ids["Lines"].layer, "Note", parent=ids["Ink"].layer, after=0)
    assert w.set_layer_attr(sky, name="Sky 2", opacity=200, visible=1)
    assert w.set_pixels(sky, ob.painting(W, H, 5).to_bgra(), W, H)
    assert w.delete_layer(ids["Scrap"].layer)

    # Resize, then put every raster's pixels back at the new size.
    assert w.resize_canvas(NEW_W, NEW_H, dpi=300.0)
    pictures: dict[int, ob.Pixels] = {}
    for k, main_id in enumerate((ids["Paper"].layer, sky, note, ids["Lines"].layer, ids["Shade"].layer)):
        px = ob.painting(NEW_W, NEW_H, 10 + k)
        assert w.set_pixels(main_id, px.to_bgra(), NEW_W, NEW_H)
        pictures[main_id] = px

    # The preview is the merged image of the document as it now stands.
    staging = path.with_name("staging.orvel")
    assert w.save(str(staging)) > 0
    f = orvelparse.OrvelFile()
    assert f.load(str(staging))
    merged = f.merged_image()
    assert w.set_canvas_preview(merged, NEW_W, NEW_H)
    written = w.save(str(path))
    assert written == path.stat().st_size

    assert orvelparse.validate(str(path)) == []
    g = orvelparse.OrvelFile()
    assert g.load(str(path))
    assert (g.width, g.height) == (NEW_W, NEW_H)
    assert [layer.name for layer in g.layers] == ["Paper", "Sky 2", "Note", "Lines", "Shade", "Ink"]
    for main_id, px in pictures.items():
        assert g.layer_image(layer_index(g, main_id), "image") == px.to_bgra()
    assert g.merged_image() == merged
    preview = g.preview_png()
    assert preview is not None
    png, pw, ph = preview
    im = Image.open(io.BytesIO(png))
    assert (pw, ph) == im.size == (NEW_W, NEW_H)
    assert ob.Pixels(NEW_W, NEW_H, im.tobytes()) == ob.Pixels.from_bgra(NEW_W, NEW_H, merged)
    assert g.resolution == 300.0

    # The builder's own reader agrees.
    data = path.read_bytes()
    assert ob.check_references(data) == []
    for main_id, px in pictures.items():
        assert ob.layer_pixels(data, None, main_id) == px


def _random_edit(rng: random.Random, w: "orvelparse.OrvelWriter", s: Saved, size: list[int]) -> str:
    """One random edit chosen from what the saved document s holds; returns a label."""
    layers = [r for r in s.rows("Layer").values() if r["MainId"] != s.value("SELECT CanvasRootFolder FROM Canvas")]
    # MainId and LayerFolder are integers in every document here.
    rasters = [cast(int, r["MainId"]) for r in layers
               if r["LayerRenderMipmap"] and not cast(int, r["LayerFolder"] or 0) & 1]
    folders = [cast(int, r["MainId"]) for r in layers if cast(int, r["LayerFolder"] or 0) & 1]
    kind = rng.choice(["add", "add", "add", "delete", "pixels", "resize", "preview"])
    if kind == "add" and rasters:
        placements: list[Placement] = [{}, {"after": 0}, {"after": rng.choice([cast(int, r["MainId"]) for r in layers])},
                                       {"parent": rng.choice(folders)} if folders else {}]
        kw = rng.choice(placements)
        px = ob.painting(size[0], size[1], rng.randrange(1000), coverage=0.2) if rng.random() < 0.5 else None
        extra: NewPixels = {"bgra": px.to_bgra(), "width": size[0], "height": size[1]} if px else {}
        w.add_layer(rng.choice(rasters), "added", **kw, **extra)
    elif kind == "delete" and layers:
        w.delete_layer(cast(int, rng.choice([r["MainId"] for r in layers])))
    elif kind == "pixels" and rasters:
        w.set_pixels(rng.choice(rasters), ob.painting(size[0], size[1], rng.randrange(1000)).to_bgra(),
                     size[0], size[1])
    elif kind == "resize":
        size[:] = [rng.randrange(1, 700), rng.randrange(1, 700)]
        w.resize_canvas(*size)
    elif kind == "preview":
        w.set_canvas_preview(ob.Pixels.fill(3, 2, (1, 2, 3, 4)).to_bgra(), 3, 2)
    return kind


@pytest.mark.parametrize("seed", range(6))
def test_random_edit_sequences_stay_valid(write_doc: WriteDoc, tmp_path: Path, seed: int) -> None:
    rng = random.Random(seed)
    size = [300, 200]
    path, built = write_doc(ob.Doc(size[0], size[1], layers=[
        ob.Raster("A", ob.painting(size[0], size[1], 1), thumbnail=True,
                  mask=ob.Pixels.fill(size[0], size[1], (0, 0, 0, 9)),
                  mask_thumbnail=True),
        ob.Folder("F", [ob.Raster("B", thumbnail=True), ob.Folder("G", [])]),
        ob.Raster("C", text="t", text_bbox=(1, 2, 10, 5), object_raster=ob.Pixels.fill(10, 4, (5, 5, 5, 255))),
    ]))
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    out = tmp_path / "step.orvel"
    w.save(str(out))
    for step in range(25):
        with Saved(out) as s:
            kind = _random_edit(rng, w, s, size)
        w.save(str(out))
        assert orvelparse.validate(str(out)) == [], (step, kind)
        assert ob.check_references(out.read_bytes()) == [], (step, kind)
