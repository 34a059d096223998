"""PNG written by the library (through the writer's canvas preview) decodes under Pillow and
under the builder's decoder to exactly the pixels given, with the chunk layout the format asks."""

import io
import zlib
from pathlib import Path

import pytest

import orvelbuild as ob
from orvelbuild import Doc, Pixels, Raster

Image = pytest.importorskip("PIL.Image")


def preview_roundtrip(tmp_path: Path, px: Pixels) -> bytes:
    """PNG bytes the library made from px, read back through preview_png."""
    import orvelparse

    src = tmp_path / "src.orvel"
    out = tmp_path / "out.orvel"
    ob.build(Doc(16, 16, layers=[Raster("A")], preview=Pixels.fill(2, 2, (0, 0, 0, 255)))).write(src)
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    w.set_canvas_preview(px.to_bgra(), px.width, px.height)
    w.save(str(out))
    f = orvelparse.OrvelFile()
    assert f.load(str(out)), f.error
    stored = f.preview_png()
    assert stored is not None
    png, width, height = stored
    assert (width, height) == (px.width, px.height)
    return png


def gradient(w: int, h: int) -> Pixels:
    return Pixels.from_fn(w, h, lambda x, y: ((x * 255) // max(1, w - 1), (y * 255) // max(1, h - 1),
                                             (x ^ y) & 255, (x * 7 + y * 3) & 255))


@pytest.mark.parametrize("px", [
    Pixels.fill(1, 1, (200, 100, 50, 25)),
    gradient(3, 2),
    gradient(257, 3),
    ob.painting(640, 480, seed=9),
    Pixels(5, 7),
], ids=["1x1", "3x2", "257x3", "painting", "transparent"])
def test_pillow_decodes_the_exact_input(tmp_path: Path, px: Pixels) -> None:
    png = preview_roundtrip(tmp_path, px)
    img = Image.open(io.BytesIO(png))
    img.load()
    assert img.mode == "RGBA"
    assert img.size == (px.width, px.height)
    assert img.tobytes() == bytes(px.data)
    assert ob.png_decode(png) == px


def test_chunk_layout(tmp_path: Path) -> None:
    px = gradient(3, 2)
    png = preview_roundtrip(tmp_path, px)
    assert png[:8] == bytes((137, 80, 78, 71, 13, 10, 26, 10))
    chunks = ob.png_chunks(png)
    assert [c[0] for c in chunks] == ["IHDR", "IDAT", "IEND"]  # every CRC checked on the way
    assert chunks[0][1] == bytes((0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0))
    raw = zlib.decompress(chunks[1][1])
    assert len(raw) == 26
    assert raw[0] == 0 and raw[13] == 0
    assert raw[1:13] == bytes(px.data[:12]) and raw[14:] == bytes(px.data[12:])
    assert chunks[2][1] == b""


def test_large_image_has_one_idat(tmp_path: Path) -> None:
    png = preview_roundtrip(tmp_path, ob.painting(1200, 900, seed=2, coverage=0.9))
    assert [c[0] for c in ob.png_chunks(png)] == ["IHDR", "IDAT", "IEND"]
