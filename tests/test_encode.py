"""Block encoding through set_pixels, checked by two independent decoders: the builder's
(Python zlib, strict record and trailer checks) and the module's own pixel reader."""

import zlib
from collections.abc import Callable
from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteDoc


def as_stored(px: ob.Pixels) -> ob.Pixels:
    """What reading back gives: tiles whose alpha is 0 everywhere become transparent black;
    every pixel of any other tile is kept exactly, colour under zero alpha included."""
    out = px.copy()
    for ty in range(0, px.height, 256):
        for tx in range(0, px.width, 256):
            tile = px.crop(tx, ty, min(256, px.width - tx), min(256, px.height - ty))
            if not any(tile.data[3::4]):
                out.paste(ob.Pixels(tile.width, tile.height), tx, ty)
    return out


def one_pixel(w: int, h: int, x: int, y: int, rgba: ob.Rgba) -> ob.Pixels:
    px = ob.Pixels(w, h)
    px.set(x, y, rgba)
    return px


def colour_without_alpha(w: int, h: int) -> ob.Pixels:
    return ob.Pixels.fill(w, h, (200, 100, 50, 0))


def written(write_doc: WriteDoc, tmp_path: Path, w: int, h: int, px: ob.Pixels) -> tuple[bytes, int, str, Path]:
    """Writes px into a one-layer document with set_pixels and returns (file bytes, offscreen
    id, external id, path)."""
    src, built = write_doc(ob.Doc(w, h, layers=[ob.Raster("L", ob.painting(w, h, 1))]))
    writer = orvelparse.OrvelWriter()
    writer.load(str(src))
    assert writer.set_pixels(built.ids["L"].layer, px.to_bgra(), w, h) is True
    out = tmp_path / "out.orvel"
    writer.save(str(out))
    ids = built.ids["L"]
    assert ids.external_id is not None
    return out.read_bytes(), ids.offscreen, ids.external_id, out


def payload_of(data: bytes, offscreen: int, ext_id: str) -> tuple[bytes, ob.Attribute]:
    c = ob.read_container(data)
    conn = ob.open_db(c)
    try:
        attr = ob.reader.offscreen_attribute(conn, offscreen)
    finally:
        conn.close()
    return c.external_data(ext_id), attr


def read_by_module(path: Path, w: int, h: int) -> tuple[ob.Pixels, orvelparse.OrvelFile]:
    f = orvelparse.OrvelFile()
    assert f.load(str(path)), f.error
    index = [layer.name for layer in f.layers].index("L")
    return ob.Pixels.from_bgra(w, h, f.layer_image(index, "image")), f


CASES: dict[str, tuple[int, int, Callable[[], ob.Pixels]]] = {
    "painting_1000x700": (1000, 700, lambda: ob.painting(1000, 700, 7, coverage=0.6)),
    "edge_pixel_300x300": (300, 300, lambda: one_pixel(300, 300, 299, 299, (10, 20, 30, 255))),
    "transparent_512x256": (512, 256, lambda: ob.Pixels(512, 256)),
    "colour_without_alpha": (256, 256, lambda: colour_without_alpha(256, 256)),
    "single_pixel_1x1": (1, 1, lambda: ob.Pixels.fill(1, 1, (1, 2, 3, 4))),
    "half_transparent": (257, 513, lambda: ob.Pixels.from_fn(257, 513, lambda x, y: (x & 255, y & 255, 7, (x + y) & 255))),
}


@pytest.mark.parametrize("name", CASES)
def test_both_decoders_give_back_the_image(write_doc: WriteDoc, tmp_path: Path, name: str) -> None:
    w, h, make = CASES[name]
    px = make()
    data, offscreen, ext_id, path = written(write_doc, tmp_path, w, h, px)
    expected = as_stored(px)
    payload, attr = payload_of(data, offscreen, ext_id)
    blocks = ob.decode_payload(payload, attr, strict=True)
    assert ob.assemble_blocks(blocks, attr) == expected
    got, f = read_by_module(path, w, h)
    assert got == expected
    ok, report = f.check()
    assert ok, report


def test_records_sizes_and_trailers(write_doc: WriteDoc, tmp_path: Path) -> None:
    data, offscreen, ext_id, _ = written(write_doc, tmp_path, 300, 300, one_pixel(300, 300, 299, 299, (9, 9, 9, 255)))
    payload, attr = payload_of(data, offscreen, ext_id)
    sizes = attr["block_sizes"]
    assert sizes[:3] == [104, 104, 104] and sizes[3] > 112
    pos = 3 * 104
    rec = ob.parse_block_record(payload, pos, sizes[3])
    assert (rec["index"], rec["uncompressed_size"], rec["width"], rec["height"], rec["flag"]) == (3, 327680, 256, 256, 1)
    assert rec["compressed"] is not None
    assert rec["compressed"][0] == 0x78  # a zlib stream
    raw = zlib.decompress(rec["compressed"])
    # Block 3 covers columns and rows 256..299: the pixel sits at (43, 43) of the tile.
    assert raw[43 * 256 + 43] == 255
    assert raw[65536 + (43 * 256 + 43) * 4:65536 + (43 * 256 + 43) * 4 + 4] == bytes([9, 9, 9, 255])
    assert sum(raw) == 255 * 2 + 27
    statuses, checksums, end = ob.parse_trailers(payload, pos + sizes[3])
    assert statuses == [1] * 4 and checksums == [0] * 4 and end == len(payload)


def test_transparent_image_is_two_empty_records(write_doc: WriteDoc, tmp_path: Path) -> None:
    data, offscreen, ext_id, _ = written(write_doc, tmp_path, 512, 256, ob.Pixels(512, 256))
    payload, attr = payload_of(data, offscreen, ext_id)
    assert attr["block_sizes"] == [104, 104]
    assert len(payload) == 208 + (38 + 8) + (42 + 8)


def test_fourth_colour_byte_repeats_alpha(write_doc: WriteDoc, tmp_path: Path) -> None:
    px = ob.painting(256, 256, 3, coverage=0.9)
    data, offscreen, ext_id, _ = written(write_doc, tmp_path, 256, 256, px)
    payload, attr = payload_of(data, offscreen, ext_id)
    compressed = ob.parse_block_record(payload, 0, attr["block_sizes"][0])["compressed"]
    assert compressed is not None
    raw = zlib.decompress(compressed)
    assert raw[65536 + 3::4] == raw[:65536]
    assert raw[:65536] == bytes(px.data[3::4])
