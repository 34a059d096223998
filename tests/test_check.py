"""check(): the block self-check's verdict and its report, byte for byte."""

import sqlite3
from collections.abc import Callable, Iterable

import pytest

import orvelbuild as ob
from fixture_types import OpenDoc, WriteBytes
from orvelbuild import Doc, Folder, Pixels, Raster
from orvelbuild.container import find_chunk
from orvelbuild.damage_blocks import set_block_size, split_records


def summary(offscreens: int, with_pixels: int, blocks: int, pixel_blocks: int, anomalies: int) -> str:
    return (f"  Offscreen {offscreens} 行 / 実体あり {with_pixels} / ブロック {blocks} "
            f"(画素あり {pixel_blocks}) / 異常 {anomalies}\n")


def counted(built: ob.Built) -> tuple[int, int, int, int]:
    """The summary numbers of a sound document, counted with the builder's own reader."""
    c = built.container()
    conn = built.db()
    ids = [r[0] for r in conn.execute("SELECT MainId FROM Offscreen")]
    with_pixels = blocks = pixel_blocks = 0
    for off in ids:
        attr = ob.reader.offscreen_attribute(conn, off)
        ext = conn.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0]
        ext = ext.decode() if isinstance(ext, bytes) else ext
        if ext not in c.externals:
            continue
        with_pixels += 1
        decoded = ob.decode_payload(c.external_data(ext), attr)
        blocks += len(decoded)
        pixel_blocks += sum(1 for _i, px in decoded if px is not None)
    conn.close()
    return len(ids), with_pixels, blocks, pixel_blocks


def sound_doc() -> Doc:
    px = ob.painting(600, 300, seed=5)
    return Doc(600, 300, layers=[
        Raster("A", px, init_color=(1, 2, 3, 4), thumbnail=True),
        Folder("F", [Raster("B", px, layout="alpha", mask=Pixels.fill(600, 300, (0, 0, 0, 99))),
                     Raster("C", Pixels.fill(600, 300, (255, 255, 255, 255)), layout="bits")]),
        Raster("T", None, object_raster=Pixels.fill(50, 20, (9, 9, 9, 255)), text="t",
               text_bbox=(1, 2, 50, 21)),
        Raster("N", None, with_chunk=False),
    ])


def test_sound_document(open_doc: OpenDoc) -> None:
    f, built = open_doc(sound_doc())
    offscreens, with_pixels, blocks, pixel_blocks = counted(built)
    assert with_pixels < offscreens and 0 < pixel_blocks < blocks
    assert f.check() == (True, summary(offscreens, with_pixels, blocks, pixel_blocks, 0))


def test_report_text_is_exactly_utf8(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(16, 16, layers=[Raster("A")]))
    ok, report = f.check()
    assert ok
    assert report.startswith("  Offscreen ")
    assert " \u884c / \u5b9f\u4f53\u3042\u308a " in report
    assert " / \u30d6\u30ed\u30c3\u30af " in report
    assert " (\u753b\u7d20\u3042\u308a " in report
    assert ") / \u7570\u5e38 0\n" in report
    assert report.count("\n") == 1


def two_blocks(name: str = "A") -> Raster:
    px = Pixels(512, 256)
    px.paste(Pixels.fill(256, 256, (1, 2, 3, 255)), 0, 0)
    return Raster(name, px)


def test_every_kind_of_anomaly_in_id_order(write_bytes: WriteBytes) -> None:
    import orvelparse

    doc = Doc(512, 256, layers=[two_blocks("A"), two_blocks("B")])
    padded_empty = ob.block_record(1, size_field=108) + bytes(4)  # empty, listed and sized 108

    def unparsable(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?", (b"\0" * 10, ids["B"].offscreen))

    bad0 = ob.block_record(0, ob.encode_layout(Pixels.fill(256, 256, (1, 2, 3, 255)), "rgba"), index_field=9)
    built = _replace_two(doc, bad0, padded_empty, unparsable)
    path = write_bytes(built.data)
    f = orvelparse.OrvelFile()
    assert f.load(str(path)), f.error
    offscreens, with_pixels, blocks, pixel_blocks = _counts_without(built, {"A", "B"})
    a, b = built.ids["A"].offscreen, built.ids["B"].offscreen
    assert a < b
    expected = (f"  ブロック展開失敗: offscreen {a} block 0\n"
                f"  空ブロックのサイズが 104 でない: offscreen {a} block 1 size 108\n"
                f"  Attribute のパース失敗: offscreen {b}\n"
                + summary(offscreens, with_pixels + 1, blocks + 2, pixel_blocks, 3))
    assert f.check() == (False, expected)


def _replace_two(doc: Doc, record0: bytes, record1: bytes,
                 damage_db: Callable[[sqlite3.Connection, ob.DocIds], None]) -> ob.Built:
    """Blocks 0 and 1 of layer A replaced (each listed at its own length)."""
    def chunks_hook(chunks: list[ob.Chunk]) -> None:
        ch = find_chunk(chunks, owner=("A", "level", 0))
        assert ch is not None
        records, tail = split_records(ch.data)
        records[0], records[1] = record0, record1
        ch.data = b"".join(records) + tail

    def db_hook(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        off = ids["A"].offscreen
        attr = conn.execute("SELECT Attribute FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0]
        attr = set_block_size(set_block_size(attr, 0, len(record0)), 1, len(record1))
        conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?", (attr, off))
        damage_db(conn, ids)

    return ob.build(doc, damage_chunks=chunks_hook, damage_db=db_hook)


def _counts_without(built: ob.Built, names: Iterable[str]) -> tuple[int, int, int, int]:
    """Summary numbers of every offscreen except the 100% levels of the named layers."""
    skip = {built.ids[n].offscreen for n in names}
    c = built.container()
    conn = built.db()
    ids = [r[0] for r in conn.execute("SELECT MainId FROM Offscreen")]
    with_pixels = blocks = pixel_blocks = 0
    for off in ids:
        if off in skip:
            continue
        ext = conn.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0]
        ext = ext.decode() if isinstance(ext, bytes) else ext
        if ext not in c.externals:
            continue
        with_pixels += 1
        decoded = ob.decode_payload(c.external_data(ext), ob.reader.offscreen_attribute(conn, off))
        blocks += len(decoded)
        pixel_blocks += sum(1 for _i, px in decoded if px is not None)
    conn.close()
    return len(ids), with_pixels, blocks, pixel_blocks


def test_two_bad_blocks_give_two_lines(write_bytes: WriteBytes) -> None:
    import orvelparse

    doc = Doc(512, 256, layers=[Raster("A", Pixels.fill(512, 256, (7, 7, 7, 255)))])
    raw = ob.encode_layout(Pixels.fill(256, 256, (7, 7, 7, 255)), "rgba")
    built = _replace_two(doc, ob.block_record(0, raw, be_len_delta=3), ob.block_record(1, raw, index_field=0),
                         lambda conn, ids: None)
    f = orvelparse.OrvelFile()
    assert f.load(str(write_bytes(built.data)))
    ok, report = f.check()
    a = built.ids["A"].offscreen
    assert not ok
    lines = report.splitlines(keepends=True)
    assert lines[:2] == [f"  ブロック展開失敗: offscreen {a} block 0\n", f"  ブロック展開失敗: offscreen {a} block 1\n"]
    assert lines[2].endswith(" / 異常 2\n")
    assert len(lines) == 3


def test_empty_block_of_104_is_no_anomaly_and_data_blocks_are_not_held_to_it(open_doc: OpenDoc) -> None:
    f, built = open_doc(Doc(512, 256, layers=[two_blocks()]))
    attr = f.attribute(built.ids["A"].offscreen)
    assert attr is not None
    sizes = attr.block_sizes
    assert sizes[1] == 104 and sizes[0] != 104
    assert f.check()[0]


@pytest.mark.parametrize("sql, expected", [
    ("DELETE FROM Offscreen", (True, summary(0, 0, 0, 0, 0))),
    ("DROP TABLE Offscreen", (False, "")),
])
def test_empty_or_missing_table(open_doc: OpenDoc, sql: str, expected: tuple[bool, str]) -> None:
    f, _ = open_doc(Doc(16, 16, layers=[Raster("A")]), damage_db=lambda conn, ids: conn.execute(sql))
    assert f.check() == expected


def test_missing_chunk_counts_the_offscreen_only(open_doc: OpenDoc) -> None:
    f, built = open_doc(Doc(300, 300, layers=[Raster("A", Pixels.fill(300, 300, (1, 1, 1, 255)))]),
                        damage_chunks=lambda chunks: [c for c in chunks
                                                      if getattr(c, "owner", None) != ("A", "level", 0)])
    offscreens, with_pixels, blocks, pixel_blocks = counted(built)
    assert f.check() == (True, summary(offscreens, with_pixels, blocks, pixel_blocks, 0))
