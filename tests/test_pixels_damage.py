"""Damaged block records and lying attributes: a bad block fails alone (its area keeps the
initial colour), and sizes the file cannot back are refused with the usual failure text."""

import sqlite3
import zlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Unpack

import pytest

import orvelbuild as ob
from fixture_types import WriteBytes
from orvelbuild import Doc, Pixels, Raster
from orvelbuild.damage_blocks import replace_block

if TYPE_CHECKING:
    import orvelparse

INIT = (10, 20, 30, 40)
INIT_BGRA = bytes((30, 20, 10, 40))
COLOURS = [(200, 0, 0, 255), (0, 200, 0, 255), (0, 0, 200, 255), (90, 90, 90, 255)]


def four_blocks(layout: str = "rgba") -> tuple[Doc, Pixels]:
    """512x512, one colour per block, initial colour underneath."""
    px = Pixels(512, 512)
    for i, c in enumerate(COLOURS):
        px.paste(Pixels.fill(256, 256, c), (i % 2) * 256, (i // 2) * 256)
    return Doc(512, 512, layers=[Raster("A", px, layout=layout, init_color=INIT)]), px


def solid_raw(i: int) -> bytes:
    return ob.encode_layout(Pixels.fill(256, 256, COLOURS[i]), "rgba")


def damaged(kind: str, i: int) -> tuple[bytes, int | None]:
    """(record, listed size or None) for block i."""
    raw = solid_raw(i)
    if kind == "size field disagrees with the list":
        # One byte longer than its own size field says; the list gives the true length.
        return ob.block_record(i, raw) + b"\0", None
    if kind == "empty record whose size field says 105":
        return ob.block_record(i, size_field=105), 104
    if kind == "wrong index":
        return ob.block_record(i, raw, index_field=i + 1), None
    if kind == "length fields disagree":
        return ob.block_record(i, raw, be_len_delta=3), None
    if kind == "inflates short":
        return ob.block_record(i, raw[:-1], uncompressed_size=len(raw)), None
    if kind == "inflates long":
        return ob.block_record(i, raw, uncompressed_size=len(raw) - 1), None
    if kind == "damaged stream":
        good = zlib.compress(raw, 9)
        return ob.block_record(i, compressed=good[:40] + bytes(len(good) - 40), uncompressed_size=len(raw)), None
    if kind == "absurd uncompressed size":
        return ob.block_record(i, raw, uncompressed_size=0xFFFFFFF0), None
    if kind == "data shorter than the layout":
        return ob.block_record(i, raw[:300000]), None
    if kind == "block wider than 256":
        return ob.block_record(i, raw, width=300), None
    if kind == "begin name misspelt":
        return ob.block_record(i, raw, name="BlockDataBeginChunX"), None
    if kind == "name length far past the file":
        rec = bytearray(ob.block_record(i, raw))
        rec[4:8] = (0x7FFFFFFF).to_bytes(4, "big")
        return bytes(rec), None
    raise AssertionError(kind)


KINDS = ["size field disagrees with the list", "empty record whose size field says 105", "wrong index",
         "length fields disagree", "inflates short", "inflates long", "damaged stream",
         "absurd uncompressed size", "data shorter than the layout", "block wider than 256",
         "begin name misspelt", "name length far past the file"]


def open_built(write_bytes: WriteBytes, built: ob.Built) -> "orvelparse.OrvelFile":
    import orvelparse

    f = orvelparse.OrvelFile()
    assert f.load(str(write_bytes(built.data))), f.error
    return f


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("index", [0, 3])
def test_damaged_block_fails_alone(write_bytes: WriteBytes, kind: str, index: int) -> None:
    doc, px = four_blocks()
    record, listed = damaged(kind, index)
    built = replace_block(doc, "A", index, record, listed_size=listed)
    f = open_built(write_bytes, built)
    expected = px.copy()
    expected.paste(Pixels.fill(256, 256, INIT), (index % 2) * 256, (index // 2) * 256)
    assert f.layer_image(0) == expected.to_bgra()
    x, y = (index % 2) * 256, (index // 2) * 256
    assert f.layer_region(0, x + 10, y + 10, 5, 5) == INIT_BGRA * 25
    other = 3 - index
    c = COLOURS[other]
    assert f.layer_region(0, (other % 2) * 256, (other // 2) * 256, 1, 1) == bytes((c[2], c[1], c[0], c[3]))

    ok, report = f.check()
    assert not ok
    off = built.ids["A"].offscreen
    assert f"  ブロック展開失敗: offscreen {off} block {index}\n" in report
    assert report.count("\n  ") == 1  # one anomaly line, then the summary


@pytest.mark.parametrize("layout, raw_length", [("alpha", 65535), ("bits", 16383), ("bytes", 131071)])
def test_short_data_in_other_layouts(write_bytes: WriteBytes, layout: str, raw_length: int) -> None:
    doc, px = four_blocks(layout)
    built = replace_block(doc, "A", 1, ob.block_record(1, bytes(raw_length)))
    f = open_built(write_bytes, built)
    data = f.layer_region(0, 300, 0, 1, 1)
    assert data == INIT_BGRA
    assert f.layer_region(0, 0, 0, 1, 1) != INIT_BGRA


def test_offscreen_without_its_chunk_reads_the_initial_colour(write_bytes: WriteBytes) -> None:
    doc, _ = four_blocks()
    built = ob.build(doc, damage_chunks=lambda chunks: [c for c in chunks
                                                         if getattr(c, "owner", None) != ("A", "level", 0)])
    f = open_built(write_bytes, built)
    # With its chunk gone the raster still has its initial colour everywhere.
    assert f.layer_image(0) == INIT_BGRA * (512 * 512)
    assert f.check()[0]


def set_attribute(layer: str,
                  **fields: Unpack[ob.AttributeArgs]) -> Callable[[sqlite3.Connection, ob.DocIds], None]:
    """A damage_db hook that rewrites the layer's 100% attribute, keeping its BlockData."""
    def hook(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        off = ids[layer].offscreen
        conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?", (ob.attribute_bytes(**fields), off))
    return hook


@pytest.mark.parametrize("fields", [
    dict(width=100000, height=100000, block_sizes=[104] * (391 * 391)),
    dict(width=2 ** 16, height=2 ** 15, block_sizes=[104] * (256 * 128)),  # 2^31 pixels
    dict(width=512, height=512, block_sizes=[104] * 3),  # 3 blocks for a 2 x 2 grid
    dict(width=512, height=512, block_sizes=[104] * 5),
    dict(width=512, height=512, cols=1, rows=1, block_sizes=[104] * 4),
])
def test_implausible_attribute_is_refused(write_bytes: WriteBytes, fields: ob.AttributeArgs) -> None:
    doc, _ = four_blocks()
    built = ob.build(doc, damage_db=set_attribute("A", **fields))
    f = open_built(write_bytes, built)
    with pytest.raises(RuntimeError) as e:
        f.layer_image(0)
    assert str(e.value) == "layer_image failed"
    for mode in ("image", "masked"):
        with pytest.raises(RuntimeError, match="^layer_image failed$"):
            f.layer_image(0, mode)
    with pytest.raises(RuntimeError) as e:
        f.layer_region(0, 0, 0, 10, 10)
    assert str(e.value) == "layer_region failed"
    attr = f.attribute(built.ids["A"].offscreen)
    assert attr is not None
    assert attr.width == fields["width"]


def test_huge_canvas_refuses_layer_image_but_reads_small_regions(write_bytes: WriteBytes) -> None:
    # The root folder's attribute sets the canvas size, and so the bounds of raster layers.
    def hook(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        off = ids.root.level_offscreens[0]
        conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?",
                     (ob.attribute_bytes(100000, 100000, block_sizes=[104] * (391 * 391)), off))
    doc, px = four_blocks()
    f = open_built(write_bytes, ob.build(doc, damage_db=hook))
    assert (f.width, f.height) == (100000, 100000)
    with pytest.raises(RuntimeError, match="^layer_image failed$"):
        f.layer_image(0, "mask")
    with pytest.raises(RuntimeError, match="^layer_region failed$"):
        f.layer_region(0, 0, 0, 40000, 40000)
    assert f.layer_region(0, 0, 0, 2, 1) == bytes((0, 0, 200, 255)) * 2


def test_mask_with_a_lying_attribute_is_refused(write_bytes: WriteBytes) -> None:
    px = Pixels.fill(256, 256, (1, 2, 3, 255))
    doc = Doc(256, 256, layers=[Raster("M", px, mask=Pixels.fill(256, 256, (0, 0, 0, 128)))])

    def hook(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        off = ids["M"].mask_offscreens[0]
        conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?",
                     (ob.attribute_bytes(100000, 100000, num_channels=0, block_sizes=[104] * (391 * 391)), off))
    f = open_built(write_bytes, ob.build(doc, damage_db=hook))
    assert f.layer_image(0, "image") == bytes((3, 2, 1, 255)) * (256 * 256)
    for mode in ("mask", "masked"):
        with pytest.raises(RuntimeError, match="^layer_image failed$"):
            f.layer_image(0, mode)
    with pytest.raises(RuntimeError, match="^layer_region failed$"):
        f.layer_region(0, 0, 0, 1, 1)
    assert f.layer_region(0, 0, 0, 1, 1, "image") == bytes((3, 2, 1, 255))
