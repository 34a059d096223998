"""attribute, top_offscreen and preview_png: copies, absence as None or 0, and the OffscreenAttr
class."""

from collections.abc import Mapping
from typing import TYPE_CHECKING, TypeAlias

import pytest

import orvelbuild as ob
from fixture_types import OpenDoc
from orvelbuild import Doc, Pixels, Raster

if TYPE_CHECKING:
    import orvelparse

# The doc fixture: the opened document and what the builder made.
Opened: TypeAlias = "tuple[orvelparse.OrvelFile, ob.Built]"

FIELDS = ("width", "height", "cols", "rows", "color_mode", "num_channels", "bit_depth", "plane_bytes",
          "block_width", "block_height", "has_init_color", "init_color", "block_sizes")


@pytest.fixture
def doc(open_doc: OpenDoc) -> Opened:
    px = ob.painting(600, 300, seed=3)
    mask = Pixels.fill(600, 300, (0, 0, 0, 77))
    return open_doc(Doc(600, 300, layers=[Raster("A", px, init_color=(1, 2, 3, 4)),
                                          Raster("M", px, mask=mask, layout="bytes")],
                        preview=Pixels.fill(30, 15, (5, 6, 7, 8))))


def test_attribute_fields(doc: Opened) -> None:
    f, built = doc
    conn = built.db()
    for name in ("A", "M"):
        off = built.ids[name].offscreen
        expected: Mapping[str, object] = ob.reader.offscreen_attribute(conn, off)
        a = f.attribute(off)
        assert isinstance(a, __import__("orvelparse").OffscreenAttr)
        for field in FIELDS:
            assert getattr(a, field) == expected[field], field
    conn.close()
    a = f.attribute(built.ids["A"].offscreen)
    assert a is not None
    assert (a.width, a.height, a.cols, a.rows, a.block_width, a.block_height) == (600, 300, 3, 2, 256, 256)
    assert a.has_init_color is True and a.init_color == 0x01020304
    assert isinstance(a.block_sizes, list) and len(a.block_sizes) == 6
    m = f.attribute(built.ids["M"].offscreen)
    assert m is not None
    assert (m.num_channels, m.bit_depth, m.plane_bytes, m.has_init_color) == (1, 8, 65536, False)


def test_attribute_returns_independent_copies(doc: Opened) -> None:
    f, built = doc
    off = built.ids["A"].offscreen
    a, b = f.attribute(off), f.attribute(off)
    assert a is not None
    assert a is not b
    assert [getattr(a, x) for x in FIELDS] == [getattr(b, x) for x in FIELDS]
    sizes = a.block_sizes
    sizes.append(1)
    assert len(a.block_sizes) == 6
    del f  # the copy outlives its document
    assert a.width == 600


def test_attribute_is_read_only_and_not_constructible(doc: Opened) -> None:
    import orvelparse

    f, built = doc
    a = f.attribute(built.ids["A"].offscreen)
    assert a is not None
    with pytest.raises(AttributeError):
        a.width = 5  # type: ignore[misc]  # read-only, refused
    with pytest.raises(TypeError):
        orvelparse.OffscreenAttr()  # type: ignore[call-arg]  # no constructor, refused
    assert orvelparse.OffscreenAttr.__doc__ == "Decoded Offscreen.Attribute — geometry and per-block sizes."


@pytest.mark.parametrize("off", [0, -1, 999999, 2 ** 63 - 1])
def test_attribute_of_no_offscreen_is_none(doc: Opened, off: int) -> None:
    f, _ = doc
    assert f.attribute(off) is None
    assert f.attribute(offscreen_id=off) is None


def test_attribute_argument_type(doc: Opened) -> None:
    f, _ = doc
    with pytest.raises(TypeError):
        f.attribute("5")  # type: ignore[arg-type]  # not an integer, refused
    with pytest.raises(TypeError):
        f.attribute(2 ** 63)


def test_top_offscreen(doc: Opened) -> None:
    f, built = doc
    a, m = built.ids["A"], built.ids["M"]
    assert f.top_offscreen(a.layer) == a.offscreen
    assert f.top_offscreen(a.layer, False) == a.offscreen
    assert f.top_offscreen(layer_main_id=m.layer, mask=True) == m.mask_offscreens[0]
    assert f.top_offscreen(a.layer, True) == 0  # no mask
    assert f.top_offscreen(built.ids.root.layer) == 0  # the root folder is not listed
    assert f.top_offscreen(123456) == 0
    assert f.layers[1].main_id == m.layer


def test_top_offscreen_takes_a_main_id_not_a_position(doc: Opened) -> None:
    f, built = doc
    ids = [layer.main_id for layer in f.layers]
    assert 1 not in ids
    assert f.top_offscreen(1) == 0  # position 1 is layer M, but no layer has MainId 1
    assert f.top_offscreen(ids[1]) == built.ids["M"].offscreen


def test_preview_png_as_stored(doc: Opened) -> None:
    f, built = doc
    conn = built.db()
    stored = conn.execute("SELECT ImageData FROM CanvasPreview").fetchone()[0]
    conn.close()
    preview = f.preview_png()
    assert preview is not None
    png, w, h = preview
    assert (png, w, h) == (bytes(stored), 30, 15)
    assert isinstance(png, bytes)
    assert ob.png_decode(png) == Pixels.fill(30, 15, (5, 6, 7, 8))
    assert f.preview_png() == (png, w, h)
    again = f.preview_png()
    assert again is not None and again[0] is not png


@pytest.mark.parametrize("preview, expected", [
    (None, None),
    ((b"", 64, 48), None),
    ((b"not a png at all", 7, 9), (b"not a png at all", 7, 9)),
])
def test_preview_png_cases(open_doc: OpenDoc, preview: tuple[bytes, int, int] | None,
                           expected: tuple[bytes, int, int] | None) -> None:
    f, _ = open_doc(Doc(8, 8, layers=[Raster("A")], preview=preview))
    assert f.preview_png() == expected


def test_methods_on_an_empty_document() -> None:
    import orvelparse

    f = orvelparse.OrvelFile()
    assert f.preview_png() is None
    assert f.attribute(1) is None
    assert f.top_offscreen(1) == 0
    assert f.check() == (False, "")
