"""Loading: the container walk, the embedded database and what OrvelFile reports."""

import struct
from collections.abc import Callable
from pathlib import Path
from typing import Unpack

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import OpenDoc, WriteBytes, WriteDoc
from orvelbuild import Doc, Folder, Pixels, Raster


def small_doc(**kw: Unpack[ob.DocOptions]) -> Doc:
    return Doc(64, 48, layers=[Raster("A", Pixels.fill(64, 48, (1, 2, 3, 255)))], **kw)


def load(path: str | Path | bytes) -> tuple[orvelparse.OrvelFile, bool]:
    f = orvelparse.OrvelFile()
    return f, f.load(str(path) if not isinstance(path, bytes) else path)


def test_fresh_object_is_empty() -> None:
    f = orvelparse.OrvelFile()
    assert (f.error, f.resolution, f.is_loaded, f.width, f.height) == ("", 72.0, False, 0, 0)
    assert f.layers == [] and f.roots == [] and f.children(-1) == []


def test_missing_file_then_valid_file_keeps_old_error(tmp_path: Path, write_doc: WriteDoc) -> None:
    f = orvelparse.OrvelFile()
    assert f.load(str(tmp_path / "missing.orvel")) is False
    assert f.error == "cannot open/map file"
    path, _ = write_doc(small_doc())
    assert f.load(str(path)) is True
    assert f.error == "cannot open/map file"
    assert f.is_loaded and (f.width, f.height) == (64, 48)


def test_empty_file_cannot_be_mapped(write_bytes: WriteBytes) -> None:
    f, ok = load(write_bytes(b""))
    assert not ok and f.error == "cannot open/map file"


def test_directory_cannot_be_mapped(tmp_path: Path) -> None:
    f, ok = load(tmp_path)
    assert not ok and f.error == "cannot open/map file"


def header(header_length: int = 24, size: int = 0) -> bytes:
    return b"VXFCHUNK" + struct.pack(">QQ", size, header_length)


def chunk(tag: bytes, payload: bytes) -> bytes:
    return tag + struct.pack(">Q", len(payload)) + payload


@pytest.mark.parametrize("data, message", [
    (b"VXFCHUNK" + bytes(55), "not a .orvel file"),
    (b"XXFCHUNK" + bytes(100), "not a .orvel file"),
    (header(64) + bytes(40), "no CHNKSQLi chunk"),
    (header(24) + bytes(40), "unknown chunk"),
    (header(10 ** 6) + bytes(100), "no CHNKSQLi chunk"),
    (header(2 ** 64 - 1) + bytes(100), "no CHNKSQLi chunk"),
    (header() + chunk(b"CHNKHead", bytes(16)) + chunk(b"CHNKSQLi", b"") + chunk(b"CHNKFoot", b"") + bytes(30),
     "no CHNKSQLi chunk"),
], ids=["63-bytes", "signature", "no-room-for-a-chunk", "zero-tag", "header-past-end", "header-wraps",
        "empty-database-chunk"])
def test_layout_errors(write_bytes: WriteBytes, data: bytes, message: str) -> None:
    f, ok = load(write_bytes(data))
    assert not ok
    assert f.error == message
    assert f.layers == [] and not f.is_loaded


def test_unknown_tag_between_chunks_even_after_database(write_doc: WriteDoc) -> None:
    def add_unknown(chunks: list[ob.Chunk]) -> None:
        chunks.insert(len(chunks) - 1, ob.Chunk("CHNKJunk", b"x" * 8))
    path, _ = write_doc(small_doc(), damage_chunks=add_unknown)
    f, ok = load(path)
    assert not ok and f.error == "unknown chunk"


@pytest.mark.parametrize("hook", [
    lambda d: d.extend(b"garbage after the footer" * 3),
    lambda d: d.__setitem__(slice(8, 16), struct.pack(">Q", 12345)),
], ids=["trailing-bytes", "wrong-size-field"])
def test_tolerated_damage(write_doc: WriteDoc, hook: Callable[[bytearray], None]) -> None:
    path, _ = write_doc(small_doc(), damage_bytes=hook)
    f, ok = load(path)
    assert ok, f.error
    assert f.is_loaded


def test_missing_footer_loads(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small_doc(), damage_chunks=lambda chunks: chunks[:-1])
    f, ok = load(path)
    assert ok, f.error


def test_external_chunk_length_field_is_not_followed(write_doc: WriteDoc) -> None:
    def lie(chunks: list[ob.Chunk]) -> None:
        for ch in chunks:
            if isinstance(ch, ob.ExtaChunk):
                ch.length_field = 7
    path, _ = write_doc(small_doc(), damage_chunks=lie)
    f, ok = load(path)
    assert ok, f.error


@pytest.mark.parametrize("where", ["fixed-fields", "database"])
def test_chunks_running_past_the_end_are_damaged(write_doc: WriteDoc, where: str) -> None:
    def cut(data: bytearray) -> bytearray:
        c = ob.read_container(bytes(data))
        if where == "fixed-fields":
            exta = next(ch for ch in c.chunks if ch.tag == "CHNKExta")
            # Move the database first, then cut inside the external chunk's fixed fields.
            return data[:exta.offset + 40]
        assert c.sqlite is not None
        return data[:c.sqlite_offset + len(c.sqlite) - 10]

    def database_first(chunks: list[ob.Chunk]) -> list[ob.Chunk]:
        head, rest = chunks[0], chunks[1:]
        sqli = [ch for ch in rest if isinstance(ch, ob.SqliChunk)]
        others = [ch for ch in rest if not isinstance(ch, ob.SqliChunk)]
        return [head] + sqli + others

    path, _ = write_doc(small_doc(), damage_chunks=database_first if where == "fixed-fields" else None,
                        damage_bytes=cut)
    f, ok = load(path)
    assert not ok
    assert f.error.startswith("damaged file")


def test_database_chunk_that_is_not_a_database(write_doc: WriteDoc) -> None:
    def garbage(chunks: list[ob.Chunk]) -> None:
        for i, ch in enumerate(chunks):
            if isinstance(ch, ob.SqliChunk):
                chunks[i] = ob.sqli_chunk(b"this is not an sqlite database image at all" * 40)
    path, _ = write_doc(small_doc(), damage_chunks=garbage)
    before = path.read_bytes()
    f, ok = load(path)
    assert not ok
    assert f.error.startswith(("sqlite3_deserialize failed: ", "Layer query failed: "))
    assert path.read_bytes() == before


@pytest.mark.parametrize("stored, expected", [(0.0, 72.0), (-1.0, 72.0), (300.0, 300.0), (350.5, 350.5)])
def test_resolution(open_doc: OpenDoc, stored: float, expected: float) -> None:
    f, _ = open_doc(small_doc(resolution=stored))
    assert f.resolution == expected


def test_database_without_canvas_table(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small_doc(resolution=300.0), damage_db=lambda conn, ids: conn.execute("DROP TABLE Canvas"))
    f, ok = load(path)
    assert ok, f.error
    assert (f.width, f.height, f.resolution, f.is_loaded, f.layers) == (0, 0, 72.0, False, [])


def test_database_without_layer_table(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small_doc(), damage_db=lambda conn, ids: conn.execute("DROP TABLE Layer"))
    f, ok = load(path)
    assert not ok
    assert f.error == "Layer query failed: no such table: Layer"


def test_path_as_bytes_and_wrong_type(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small_doc())
    f = orvelparse.OrvelFile()
    assert f.load(bytes(str(path), "utf-8")) is True
    assert [l.name for l in f.layers] == ["A"]
    with pytest.raises(TypeError):
        f.load(42)  # type: ignore[arg-type]  # the wrong type on purpose
    with pytest.raises(TypeError):
        f.load(path=None)  # type: ignore[arg-type]  # the wrong type on purpose


def test_second_load_replaces_the_document(write_doc: WriteDoc) -> None:
    p1, _ = write_doc(Doc(64, 48, resolution=150.0, layers=[Raster("A"), Raster("B")]))
    p2, _ = write_doc(Doc(300, 200, resolution=600.0, layers=[Folder("F", [Raster("C")])]))
    f = orvelparse.OrvelFile()
    assert f.load(str(p1))
    assert f.load(str(p2))
    assert (f.width, f.height, f.resolution) == (300, 200, 600.0)
    assert [l.name for l in f.layers] == ["C", "F"]
    assert f.roots == [1]


def test_failed_load_empties_the_layer_list(write_doc: WriteDoc, write_bytes: WriteBytes) -> None:
    path, _ = write_doc(small_doc())
    f = orvelparse.OrvelFile()
    assert f.load(str(path))
    assert not f.load(str(write_bytes(b"nonsense" * 20)))
    assert f.layers == [] and f.roots == [] and not f.is_loaded


def test_every_truncation_loads_or_fails_cleanly(write_doc: WriteDoc, write_bytes: WriteBytes) -> None:
    _, built = write_doc(Doc(300, 260, layers=[Raster("A", Pixels.fill(300, 260, (9, 8, 7, 255)), thumbnail=True),
                                              Folder("F", [Raster("B")])]))
    data = built.data
    c = ob.read_container(data)
    cuts = set(range(0, 200)) | {ch.offset + k for ch in c.chunks for k in range(-3, 80)}
    cuts |= set(range(0, len(data), max(1, len(data) // 300)))
    for n in sorted(x for x in cuts if 0 <= x <= len(data)):
        f, ok = load(write_bytes(data[:n], name="cut.orvel"))
        if not ok:
            assert f.error, n


def test_byte_flips_in_container_fields(write_doc: WriteDoc, write_bytes: WriteBytes) -> None:
    _, built = write_doc(Doc(300, 260, layers=[Raster("A", Pixels.fill(300, 260, (9, 8, 7, 255)))]))
    data = built.data
    c = ob.read_container(data)
    positions = list(range(24)) + [ch.offset + k for ch in c.chunks for k in range(0, 72)]
    for pos in positions:
        if pos >= len(data):
            continue
        for value in (0x00, 0xFF, data[pos] ^ 0x01, 0x80):
            buf = bytearray(data)
            buf[pos] = value
            f, ok = load(write_bytes(buf, name="flip.orvel"))
            if not ok:
                assert f.error
            else:
                for layer in f.layers:
                    layer.name, layer.width
