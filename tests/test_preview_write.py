"""set_canvas_preview: the preview row is updated or created, holds a PNG of the given
pixels (decoded here by Pillow), and a refused call changes nothing."""

import io
from pathlib import Path
from typing import TYPE_CHECKING, cast

import pytest

import orvelbuild as ob
from fixture_types import WriteDoc
from orvelbuild.saved import Saved

if TYPE_CHECKING:
    import orvelparse
else:
    orvelparse = pytest.importorskip("orvelparse")
Image = pytest.importorskip("PIL.Image")

W, H = 300, 200


def doc(preview: ob.Pixels | None) -> ob.Doc:
    return ob.Doc(W, H, preview=preview, layers=[ob.Raster("A", ob.painting(W, H, 5))])


def store(write_doc: WriteDoc, tmp_path: Path, preview: ob.Pixels | None, px: ob.Pixels) -> tuple[Path, ob.Built]:
    path, built = write_doc(doc(preview))
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    assert w.set_canvas_preview(px.to_bgra(), px.width, px.height) is True
    out = tmp_path / "out.orvel"
    w.save(str(out))
    return out, built


def decoded(png: bytes) -> ob.Pixels:
    im = Image.open(io.BytesIO(png))
    assert im.format == "PNG" and im.mode == "RGBA"
    return ob.Pixels(im.width, im.height, im.tobytes())


PREVIEWS = [
    ("existing row, canvas size", ob.Pixels.fill(60, 40, (1, 2, 3, 4)), ob.painting(W, H, 7)),
    ("existing row, other size", ob.Pixels.fill(60, 40, (1, 2, 3, 4)), ob.painting(64, 33, 8)),
    ("no row yet", None, ob.painting(W, H, 9)),
    ("no row yet, one pixel", None, ob.Pixels.fill(1, 1, (10, 20, 30, 40))),
]


@pytest.mark.parametrize("case, old, px", PREVIEWS, ids=[p[0] for p in PREVIEWS])
def test_preview_row_holds_a_png_of_the_pixels(write_doc: WriteDoc, tmp_path: Path, case: str, old: ob.Pixels | None,
                                               px: ob.Pixels) -> None:
    out, built = store(write_doc, tmp_path, old, px)
    with Saved(out) as s:
        rows = s.rows("CanvasPreview")
        assert len(rows) == 1
        (main_id, row), = rows.items()
        assert main_id == (built.ids.preview if old is not None else 1)
        assert row["CanvasId"] == built.ids.canvas
        assert (row["ImageType"], row["ImageWidth"], row["ImageHeight"]) == (1, px.width, px.height)
        assert decoded(cast(bytes, row["ImageData"])) == px
        assert ob.png_decode(cast(bytes, row["ImageData"])) == px
    assert orvelparse.validate(str(out)) == []
    f = orvelparse.OrvelFile()
    assert f.load(str(out))
    preview = f.preview_png()
    assert preview is not None
    png, w, h = preview
    assert (w, h) == (px.width, px.height) and decoded(png) == px


def test_preview_keeps_other_columns_of_the_row(write_doc: WriteDoc, tmp_path: Path) -> None:
    out, built = store(write_doc, tmp_path, ob.Pixels.fill(8, 8, (0, 0, 0, 255)), ob.painting(16, 16, 1))
    with Saved(built.data) as before, Saved(out) as after:
        old, new = before.rows("CanvasPreview")[1], after.rows("CanvasPreview")[1]
        changed = {"ImageWidth", "ImageHeight", "ImageData"}
        assert {k: v for k, v in new.items() if k not in changed} == {k: v for k, v in old.items() if k not in changed}


def test_merged_image_as_preview(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, built = write_doc(doc(None))
    f = orvelparse.OrvelFile()
    assert f.load(str(path))
    merged = f.merged_image()
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    assert w.set_canvas_preview(merged, W, H)
    out = tmp_path / "out.orvel"
    w.save(str(out))
    with Saved(out) as s:
        png = cast(bytes, s.value_raw("SELECT ImageData FROM CanvasPreview"))
        assert decoded(png) == ob.Pixels.from_bgra(W, H, merged)


@pytest.mark.parametrize("width, height", [(0, 0), (0, 5), (5, 0)])
def test_empty_image_is_refused_and_changes_nothing(write_doc: WriteDoc, tmp_path: Path, width: int, height: int) -> None:
    path, built = write_doc(doc(ob.Pixels.fill(8, 8, (9, 9, 9, 9))))
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    with pytest.raises(RuntimeError) as e:
        w.set_canvas_preview(b"", width, height)
    assert str(e.value) == "encodePng failed"
    out = tmp_path / "out.orvel"
    w.save(str(out))
    with Saved(built.data) as before, Saved(out) as after:
        assert after.rows("CanvasPreview") == before.rows("CanvasPreview")
