"""The test-document builder agrees with itself and with the byte layouts it promises."""

import sqlite3
import struct
import zlib
from collections.abc import Sequence
from typing import Literal, TypedDict, Unpack

import pytest

from orvelbuild import (AttributeArgs, BBox, BytesLike, Chunk, Doc, DocIds, Folder, Pixels, Raster, RecordKnobs,
                        attribute_bytes, block_record, build, check_offsets, check_references, container_bytes,
                        decode_layout, decode_offscreen, decode_payload, encode_layout, encode_records, exta_chunk,
                        filter_record, find_chunk, flat_layers, foot_chunk, head_chunk, layout_fields, mip_levels,
                        mipmap_levels, painting, parse_attribute, payload_from_records, png_chunks, png_decode,
                        png_encode, read_container, sqli_chunk, text_attributes, tone_curve_record, trailers)


def be32(data: BytesLike, pos: int) -> int:
    value: int = struct.unpack_from(">I", data, pos)[0]
    return value


def tile_for(layout: str) -> Pixels:
    """A 256x256 tile holding only what the layout can store."""
    def fn(x: int, y: int) -> tuple[int, int, int, int]:
        v = (x * 7 + y * 3) % 256
        a = 0 if (x + y) % 5 == 0 else (x * 13 + y) % 256
        if layout == "rgba":
            return (v, (x + 2 * y) % 256, (3 * x + y) % 256, a)
        if layout == "alpha":
            return (255, 255, 255, a)
        if layout == "bits":
            g = 255 if v >= 128 else 0
            return (g, g, g, 255 if a >= 128 else 0)
        return (v, v, v, a)
    return Pixels.from_fn(256, 256, fn)


# --- attribute --------------------------------------------------------------

@pytest.mark.parametrize("kw", [
    dict(width=300, height=200),
    dict(width=1000, height=800, init_color=(255, 0, 0, 128), init_extra=(5, 6)),
    dict(width=256, height=256, num_channels=0, bit_depth=8, color_mode=3),
    dict(width=513, height=1, num_channels=1, bit_depth=1, plane_bytes=8192),
    dict(width=0, height=0),
])
def test_attribute_round_trip(kw: AttributeArgs) -> None:
    data = attribute_bytes(**kw)
    a = parse_attribute(data)
    cols, rows = (kw["width"] + 255) // 256, (kw["height"] + 255) // 256
    assert (a["width"], a["height"], a["cols"], a["rows"]) == (kw["width"], kw["height"], cols, rows)
    assert a["block_sizes"] == [104] * (cols * rows)
    assert a["has_init_color"] == ("init_color" in kw)
    assert a["init_extra"] == list(kw.get("init_extra", ()))
    assert a["header"] == (16, 102, 42 + 4 * len(kw.get("init_extra", ())), 34 + 4 * cols * rows)
    assert len(data) == sum(a["header"])
    key: Literal["num_channels", "bit_depth", "plane_bytes", "color_mode"]
    for key in ("num_channels", "bit_depth", "plane_bytes", "color_mode"):
        if key in kw:
            assert a[key] == kw[key]


def test_attribute_bytes_sit_at_their_offsets() -> None:
    data = attribute_bytes(300, 200, block_height=256, block_width=512, color_mode=9, num_channels=4,
                           bit_depth=8, plane_bytes=77, init_color=0x11223344, init_extra=(1, 2),
                           block_sizes=(104, 3000))
    p, i = 16, 16 + 102
    assert data[p:p + 22] == struct.pack(">I", 9) + "Parameter".encode("utf-16-be")
    assert [be32(data, p + o) for o in (22, 26, 30, 34, 38, 46, 50, 54, 78, 82)] == \
        [300, 200, 1, 1, 9, 4, 8, 77, 256, 512]
    assert data[i:i + 22] == struct.pack(">I", 9) + "InitColor".encode("utf-16-be")
    assert be32(data, i + 26) != 0 and data[i + 30:i + 34] == bytes((0x11, 0x22, 0x33, 0x44))
    assert be32(data, i + 34) == 2
    b = i + 42 + 8
    assert data[b + 4:b + 22] == "BlockSize".encode("utf-16-be")
    assert (be32(data, b + 22), be32(data, b + 26), be32(data, b + 34), be32(data, b + 38)) == (12, 2, 104, 3000)
    a = parse_attribute(data, strict=False)
    assert (a["block_height"], a["block_width"]) == (256, 512)


@pytest.mark.parametrize("data, message", [
    (bytes(15), "attribute shorter than 16 bytes"),
    (bytes(16), "Parameter section missing"),
    (attribute_bytes(10, 10, name_override={"Parameter": "InitColor"}), "Parameter section missing"),
    (attribute_bytes(10, 10)[:-1], "BlockSize section truncated"),
])
def test_attribute_rejections(data: bytes, message: str) -> None:
    with pytest.raises(ValueError, match=f"^{message}$"):
        parse_attribute(data, strict=False)


def test_attribute_lenient_and_strict_reading() -> None:
    odd = attribute_bytes(10, 10, block_sizes=(104, 3000, 104), trailing=b"xyz",
                          name_override={"BlockSize": "\u0142lockSize"})
    with pytest.raises(ValueError):
        parse_attribute(odd)
    a = parse_attribute(odd, strict=False)
    assert a["block_offsets"] == [0, 104, 3104] and a["trailing"] == b"xyz"


# --- block layouts and records ------------------------------------------------

@pytest.mark.parametrize("layout", ["rgba", "alpha", "bits", "bytes"])
def test_layout_round_trip(layout: str) -> None:
    tile = tile_for(layout)
    raw = encode_layout(tile, layout)
    f = layout_fields(layout)
    assert decode_layout(raw, 256, 256, layout, f["plane_bytes"]) == tile


def test_rgba_layout_positions() -> None:
    tile = Pixels(256, 256)
    tile.set(3, 5, (10, 20, 30, 40))
    raw = encode_layout(tile, "rgba")
    assert len(raw) == 327680
    assert raw[5 * 256 + 3] == 40
    p = 65536 + (5 * 256 + 3) * 4
    assert raw[p:p + 4] == bytes((30, 20, 10, 40))


def test_bit_plane_positions() -> None:
    raw = bytearray(2 * 8192)
    raw[0] = 0x80
    px = decode_layout(bytes(raw), 256, 256, "bits", 8192)
    assert (px.get(0, 0), px.get(1, 0)) == ((0, 0, 0, 255), (0, 0, 0, 0))
    assert encode_layout(px, "bits") == bytes(raw)


def test_block_record_layouts() -> None:
    empty = block_record(7)
    assert len(empty) == 104 and be32(empty, 0) == 104 and be32(empty, 46) == 7
    assert (be32(empty, 50), be32(empty, 54), be32(empty, 58), be32(empty, 62)) == (327680, 256, 256, 0)
    assert empty[66:] == struct.pack(">I", 17) + "BlockDataEndChunk".encode("utf-16-be")
    raw = encode_layout(tile_for("rgba"), "rgba")
    rec = block_record(2, raw)
    c = len(zlib.compress(raw, 9))
    assert len(rec) == c + 112 and be32(rec, 0) == c + 112 and be32(rec, 62) == 1
    assert be32(rec, 66) == c + 4 and struct.unpack_from("<I", rec, 70)[0] == c
    assert zlib.decompress(rec[74:74 + c]) == raw


def test_trailer_layout() -> None:
    t = trailers(2)
    assert t[:26] == struct.pack(">I", 11) + "BlockStatus".encode("utf-16-be")
    assert [be32(t, o) for o in (26, 30, 34, 38, 42)] == [12, 2, 4, 1, 1]
    c = t[46:]
    assert c[:30] == struct.pack(">I", 13) + "BlockCheckSum".encode("utf-16-be")
    assert [be32(c, o) for o in (30, 34, 38, 42, 46)] == [12, 2, 4, 0, 0] and len(c) == 50


@pytest.mark.parametrize("layout", ["rgba", "alpha", "bits", "bytes"])
def test_payload_round_trip(layout: str) -> None:
    img = Pixels(300, 300)
    img.paste(tile_for(layout).crop(0, 0, 44, 44), 256, 256)
    img.paste(tile_for(layout).crop(0, 0, 100, 30), 10, 10)
    records = encode_records(img, layout)
    assert [len(r) for r in records][1:3] == [104, 104]
    attr = parse_attribute(attribute_bytes(300, 300, **layout_fields(layout),
                                           block_sizes=[len(r) for r in records]))
    blocks = decode_payload(payload_from_records(records), attr)
    assert [i for i, px in blocks if px is not None] == [0, 3]
    back = Pixels(512, 512)
    for i, px in blocks:
        if px is not None:
            back.paste(px, (i % 2) * 256, (i // 2) * 256)
    back = back.crop(0, 0, 300, 300)
    if layout == "alpha":
        # alpha-only blocks read back white wherever they hold data
        assert back.data[3::4] == img.data[3::4]
    else:
        assert back == img


@pytest.mark.parametrize("knobs, message", [
    (dict(size_field=105), "block 0: size field 105 != attribute size"),
    (dict(index_field=4), "block 0: index field 4"),
    (dict(be_len_delta=-1), "block 0: compressed lengths disagree"),
    (dict(uncompressed_size=327679), "block 0: inflates to 327680, record says 327679"),
    (dict(compressed=zlib.compress(bytes(327679))), "block 0: inflates to 327679, record says 327680"),
])
def test_damaged_records_fail_strict_decoding(knobs: RecordKnobs, message: str) -> None:
    raw = encode_layout(tile_for("rgba"), "rgba")
    if "compressed" in knobs:
        knobs = {**knobs, "uncompressed_size": 327680}
    rec = block_record(0, raw, **knobs)
    attr = parse_attribute(attribute_bytes(256, 256, block_sizes=[len(rec)]))
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        decode_payload(payload_from_records([rec]), attr)


# --- container ----------------------------------------------------------------

def test_container_round_trip() -> None:
    chunks = [head_chunk(), exta_chunk("extrnlid" + "A" * 32, b"abc"), exta_chunk("extrnlid" + "B" * 32, b""),
              exta_chunk("extrnlid" + "A" * 32, b"later"), sqli_chunk(b"DB" * 40), foot_chunk(0, b"junk")]
    data = container_bytes(chunks)
    c = read_container(data)
    assert (c.signature, c.size_field, c.header_length) == (b"VXFCHUNK", len(data), 24)
    assert [(i.tag, i.offset) for i in c.chunks] == [
        ("CHNKHead", 24), ("CHNKExta", 88), ("CHNKExta", 163), ("CHNKExta", 235),
        ("CHNKSQLi", 312), ("CHNKFoot", 408)]
    assert c.externals == {"extrnlid" + "A" * 32: 235, "extrnlid" + "B" * 32: 163}
    assert c.external_data("extrnlid" + "A" * 32) == b"later"
    assert c.head_payload is not None
    assert int.from_bytes(c.head_payload[8:16], "big") == 312
    assert c.sqlite == b"DB" * 40 and c.foot_length == 0
    assert c.chunks[1].length == 3 + 56 and c.chunks[1].id_len == 40


@pytest.mark.parametrize("data, message", [
    (b"VXFCHUNK" + bytes(55), "not a .orvel file"),
    (b"VXFCHUNK" + bytes(8) + (64).to_bytes(8, "big") + bytes(40), "no CHNKSQLi chunk"),
    (b"VXFCHUNK" + bytes(8) + (24).to_bytes(8, "big") + bytes(40), "unknown chunk"),
    (container_bytes([head_chunk(), Chunk("CHNKJunk", b"x"), sqli_chunk(b"x" * 64)]), "unknown chunk"),
    (container_bytes([head_chunk(), sqli_chunk(b""), foot_chunk()]), "no CHNKSQLi chunk"),
])
def test_container_rejections(data: bytes, message: str) -> None:
    with pytest.raises(ValueError, match=f"^{message}$"):
        read_container(data)


# --- documents ----------------------------------------------------------------

class SampleOptions(TypedDict, total=False):
    """The Doc settings the tests below add to the sample (it sets its own preview)."""
    extra_tables_sql: Sequence[str]


def sample_doc(**kw: Unpack[SampleOptions]) -> Doc:
    return Doc(300, 300, layers=[
        Raster("A", Pixels.fill(300, 300, (255, 0, 0, 255)), thumbnail=True),
        Folder("F", [Raster("B"), Raster("C", painting(200, 100, 4), x=60, y=150,
                                         mask=Pixels.fill(300, 300, (0, 0, 0, 200)))]),
        Raster("T", text="Hi", text_bbox=(10, 20, 129, 59), object_raster=painting(120, 40, 5, 0.9)),
        Raster("Adj", filter=tone_curve_record([(0, 65535), (65535, 0)])),
    ], preview=painting(32, 32, 1), **kw)


def test_built_document_is_sound() -> None:
    b = build(sample_doc())
    assert check_references(b.data) == [] and check_offsets(b.data) == []
    conn = b.db()
    for m, count in conn.execute("SELECT MainId, MipmapCount FROM Mipmap"):
        assert len(mipmap_levels(conn, m)) == count
    c = b.container()
    rows = conn.execute("SELECT ExternalID, Offset FROM ExternalChunk ORDER BY Offset").fetchall()
    assert rows == [(i.ext_id, i.offset) for i in c.exta()]
    assert {r[0] for r in conn.execute("SELECT DISTINCT typeof(BlockData) FROM Offscreen")} == {"blob"}
    assert {r[0] for r in conn.execute("SELECT DISTINCT typeof(ExternalID) FROM ExternalChunk")} == {"text"}
    assert [(e["name"], e["parent"], e["children"]) for e in flat_layers(conn)] == [
        ("A", -1, []), ("B", 3, []), ("C", 3, []), ("F", -1, [1, 2]), ("T", -1, []), ("Adj", -1, [])]
    assert [i.name for i in b.ids.flat] == ["A", "B", "C", "F", "T", "Adj"]
    assert conn.execute("SELECT CanvasCurrentLayer FROM Canvas").fetchone()[0] == b.ids["Adj"].layer
    scales = [r[0] for r in conn.execute("SELECT ThisScale FROM MipmapInfo WHERE MainId IN (%s)"
                                         % ",".join(map(str, b.ids["A"].levels)))]
    assert sorted(scales, reverse=True) == [100.0, 50.0, 25.0]
    assert conn.execute("SELECT TableName, MaxIndex FROM ElemScheme WHERE TableName='Layer'").fetchone() == \
        ("Layer", max(r[0] for r in conn.execute("SELECT MainId FROM Layer")))


def test_built_pixels_read_back() -> None:
    b = build(sample_doc())
    assert b.layer_pixels("A") == Pixels.fill(300, 300, (255, 0, 0, 255))
    assert b.layer_pixels("C") == Pixels(300, 300).paste(painting(200, 100, 4), 60, 150)
    assert b.layer_pixels("C", mask=True).get(299, 0) == (255, 255, 255, 200)
    assert b.layer_pixels("B").is_transparent()
    conn = b.db()
    adj = conn.execute("SELECT LayerType, FilterLayerInfo FROM Layer WHERE MainId=?", (b.ids["Adj"].layer,)).fetchone()
    assert adj == (4096, tone_curve_record([(0, 65535), (65535, 0)]))
    png = conn.execute("SELECT ImageType, ImageWidth, ImageHeight, ImageData FROM CanvasPreview").fetchone()
    assert png[:3] == (1, 32, 32) and png_decode(png[3]) == painting(32, 32, 1)
    t = b.ids["T"]
    assert t.object_offscreen and t.level_external_ids[0] not in b.container().externals


def test_damage_hooks() -> None:
    def break_chain(conn: sqlite3.Connection, ids: DocIds) -> None:
        conn.execute("UPDATE MipmapInfo SET NextIndex=0 WHERE MainId=?", (ids["A"].levels[1],))

    def db_first(chunks: list[Chunk]) -> list[Chunk]:
        return [chunks[0], chunks[-2]] + chunks[1:-2] + [chunks[-1]]

    b = build(sample_doc(), damage_db=break_chain, damage_chunks=db_first)
    a = b.ids["A"]
    assert check_references(b.data) == [f"Mipmap #{a.mipmap}.MipmapCount=3 != actual levels 2 "
                                        "(Orvel walks past the end and crashes)"]
    assert check_offsets(b.data) == [] and b.container().chunks[1].tag == "CHNKSQLi"
    cut = build(sample_doc(), damage_bytes=lambda buf: buf[:150])
    with pytest.raises(ValueError, match="^damaged chunk$"):
        read_container(cut.data)


def test_layer_options() -> None:
    doc = Doc(600, 300, layers=[Raster("L", painting(600, 300, 2), layout="bytes", levels=2,
                                       lower_levels_data=False, init_color=(1, 2, 3, 4))],
              elem_scheme=False, pw_id=False, layer_extra_columns=False, canvas_size=(50.8, 25.4), unit=2)
    b = build(doc)
    conn = b.db()
    assert conn.execute("SELECT COUNT(*) FROM ElemScheme").fetchone()[0] == 0
    assert "_PW_ID" not in [r[1] for r in conn.execute("PRAGMA table_info(Layer)")]
    assert conn.execute("SELECT CanvasWidth, CanvasUnit FROM Canvas").fetchone() == (50.8, 2)
    ids = b.ids["L"]
    assert ids.level_sizes == [(600, 300), (300, 150)]
    assert ids.level_external_ids[1] not in b.container().externals
    got = b.layer_pixels("L")
    want = painting(600, 300, 2)
    assert got.data[3::4] == want.data[3::4] and got.data[0::4] == want.data[0::4]


@pytest.mark.parametrize("size, levels", [
    ((1000, 800), [(1000, 800), (500, 400), (250, 200), (125, 100)]),
    ((256, 256), [(256, 256), (128, 128)]),
    ((257, 100), [(257, 100), (128, 50), (64, 25)]),
    ((1, 1), [(1, 1), (1, 1)]),
    ((0, 0), [(0, 0), (1, 1), (1, 1)]),
])
def test_mip_levels(size: tuple[int, int], levels: list[tuple[int, int]]) -> None:
    assert mip_levels(*size) == levels


def test_png_one_pixel() -> None:
    data = png_encode(Pixels.fill(1, 1, (9, 8, 7, 6)))
    chunks = png_chunks(data)
    assert [t for t, _ in chunks] == ["IHDR", "IDAT", "IEND"]
    assert chunks[0][1] == bytes((0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0))
    assert zlib.decompress(chunks[1][1]) == bytes((0, 9, 8, 7, 6))


def test_filter_records() -> None:
    assert filter_record(8, (128,)) == struct.pack(">IIi", 8, 4, 128)
    assert filter_record(4, (120, 0, 0), n=8) == struct.pack(">IIiii", 4, 8, 120, 0, 0)
    assert tone_curve_record([(0, 0), (32768, 49152), (65535, 65535)]) == \
        struct.pack(">IIH6H", 3, 14, 3, 0, 0, 32768, 49152, 65535, 65535)


def test_painting_is_deterministic_and_partly_transparent() -> None:
    a, b = painting(400, 300, 11), painting(400, 300, 11)
    assert a == b and a != painting(400, 300, 12)
    covered = 1 - a.data[3::4].count(0) / (400 * 300)
    assert 0.15 < covered < 0.45


def text_origin(blob: bytes, width: int) -> tuple[int, int, int] | None:
    """Byte-by-byte scan for the (42, 16, left, top, right) record with right-left = width-1."""
    for p in range(0, len(blob) - 23):
        tag, length, left, top, right = struct.unpack_from("<iiiii", blob, p)
        if tag == 42 and length == 16 and right - left == width - 1:
            return p, left, top
    return None


@pytest.mark.parametrize("bbox, width, found", [
    ((10, 20, 129, 59), 120, (10, 20)),
    ((10, 20, 130, 59), 120, None),
    ((-5, 7, 0, 9), 6, (-5, 7)),
])
def test_text_attributes_hold_the_box_unaligned(bbox: BBox, width: int, found: tuple[int, int] | None) -> None:
    hit = text_origin(text_attributes(bbox), width)
    assert (hit and hit[1:]) == (found or None)
    if hit:
        assert hit[0] % 4 != 0


def test_schema_carries_unknown_columns_and_refresh_flags() -> None:
    b = build(sample_doc(extra_tables_sql=("CREATE TABLE Other (k INTEGER, v BLOB);",)))
    conn = b.db()
    cols = {t: [r[1] for r in conn.execute(f"PRAGMA table_info({t})")]
            for t in ("Layer", "Offscreen", "LayerThumbnail", "Mipmap", "MipmapInfo", "Other")}
    assert {"LayerSelect", "LightTableInfo", "_PW_ID"} <= set(cols["Layer"])
    assert [c for c in cols["LayerThumbnail"] if "NeedRefresh" in c] == ["ThumbnailNeedRefresh", "NeedRefreshMask"]
    assert all("_PW_ID" in cols[t] for t in ("Offscreen", "LayerThumbnail", "Mipmap", "MipmapInfo"))
    kinds = {r[0] for r in conn.execute("SELECT typeof(LayerExtraInt) || typeof(LayerExtraReal) || "
                                        "typeof(LayerExtraText) || typeof(LayerExtraBlob) || "
                                        "typeof(LayerExtraNull) FROM Layer")}
    assert kinds == {"integerrealtextblobnull"}
    a = b.ids["A"]
    th = conn.execute("SELECT ThumbnailOffscreen, ThumbnailNeedRefresh, LayerId FROM LayerThumbnail "
                      "WHERE MainId=?", (a.thumbnail,)).fetchone()
    assert th == (a.thumbnail_offscreen, 0, a.layer)
    thumb = decode_offscreen(b.data, conn, a.thumbnail_offscreen)
    assert (thumb.width, thumb.height, thumb.get(5, 5)) == (128, 128, (255, 0, 0, 255))


def test_duplicate_chunk_ids_map_to_the_later_chunk() -> None:
    def duplicate(chunks: list[Chunk]) -> None:
        first = find_chunk(chunks, owner=("A", "level", 0))
        assert first is not None
        chunks.insert(len(chunks) - 2, exta_chunk(first.ext_id, b"later"))

    b = build(sample_doc(), damage_chunks=duplicate)
    c = b.container()
    ext = b.ids["A"].external_id
    assert ext is not None
    assert [i.offset for i in c.exta() if i.ext_id == ext][-1] == c.externals[ext]
    assert c.external_data(ext) == b"later"
    assert check_references(b.data) == [] and check_offsets(b.data) == []


@pytest.mark.parametrize("layout", ["rgba", "alpha", "bits", "bytes"])
def test_layouts_and_masks_in_documents(layout: str) -> None:
    img = Pixels(300, 260)
    img.paste(tile_for(layout).crop(0, 0, 120, 90), 200, 150)
    mask = Pixels.fill(300, 260, (0, 0, 0, 255))
    mask.paste(Pixels.fill(50, 50, (0, 0, 0, 0)), 0, 0)
    b = build(Doc(300, 260, layers=[
        Raster("L", img, layout=layout, mask=mask, mask_layout=layout, empty_record_for_transparent=False),
        Folder("F", [], mask=mask, mask_flag=False)]))
    assert check_references(b.data) == []
    conn = b.db()
    sizes = parse_attribute(conn.execute("SELECT Attribute FROM Offscreen WHERE MainId=?",
                                         (b.ids["L"].offscreen,)).fetchone()[0])["block_sizes"]
    assert 104 not in sizes
    got = b.layer_pixels("L")
    assert got.data[3::4] == img.data[3::4]
    if layout != "alpha":
        assert got.data[0::4] == img.data[0::4]
    assert b.layer_pixels("L", mask=True).data[3::4] == mask.data[3::4]
    types = dict(conn.execute("SELECT LayerName, LayerType FROM Layer WHERE LayerName IN ('L', 'F')").fetchall())
    assert types == {"L": 2, "F": 0} and b.ids["F"].mask_mipmap
