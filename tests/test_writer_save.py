"""OrvelWriter load and save, read back with the builder's own container and database reader."""

import errno
import os
import sqlite3
import stat
import subprocess
import sys
import textwrap
from collections.abc import Callable, Container
from pathlib import Path
from typing import Unpack

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteBytes, WriteDoc


def sample_doc(**kw: Unpack[ob.DocOptions]) -> ob.Doc:
    return ob.Doc(600, 400, layers=[
        ob.Raster("Paper", ob.Pixels.fill(600, 400, (250, 250, 240, 255)), thumbnail=True),
        ob.Folder("F", [ob.Raster("Ink", ob.painting(600, 400, 1), mask=ob.painting(600, 400, 2),
                                  thumbnail=True, mask_thumbnail=True)]),
        ob.Raster("Top", ob.painting(600, 400, 3)),
    ], **kw)


def dump(conn: sqlite3.Connection, skip: Container[str] = ("ExternalChunk",)) -> dict[str, list[tuple[ob.SqlValue, ...]]]:
    """Every row of every table, with storage classes, except the tables in skip."""
    out: dict[str, list[tuple[ob.SqlValue, ...]]] = {}
    for (table,) in conn.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"):
        if table in skip:
            continue
        cols = [r[1] for r in conn.execute(f"PRAGMA table_info({ob.schema.quote(table)})")]
        sel = ", ".join(f"typeof({ob.schema.quote(c)}), {ob.schema.quote(c)}" for c in cols)
        out[table] = conn.execute(f"SELECT {sel} FROM {ob.schema.quote(table)} ORDER BY rowid").fetchall()
    return out


def loaded(path: Path) -> orvelparse.OrvelWriter:
    w = orvelparse.OrvelWriter()
    assert w.load(str(path)) is True
    return w


def assert_well_formed(data: bytes) -> ob.Container:
    """Offsets, head pointer, size field, one ExternalChunk row per chunk, footer of length 0."""
    c = ob.read_container(data)
    assert ob.check_offsets(c) == []
    assert c.header_length == 24
    assert [ch.tag for ch in c.chunks][0] == "CHNKHead"
    assert [ch.tag for ch in c.chunks][-2:] == ["CHNKSQLi", "CHNKFoot"]
    assert c.foot_length == 0 and c.chunks[-1].offset + 16 == len(data)
    conn = ob.open_db(c)
    try:
        rows = sorted(conn.execute("SELECT ExternalID, Offset FROM ExternalChunk"))
    finally:
        conn.close()
    assert rows == sorted((e.ext_id, e.offset) for e in c.exta())
    return c


def test_unchanged_save_keeps_every_chunk_in_order(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, built = write_doc(sample_doc())
    w = loaded(src)
    out = tmp_path / "out.orvel"
    n = w.save(str(out))
    data = out.read_bytes()
    assert n == len(data)
    c = assert_well_formed(data)
    before = built.container()
    assert [(e.ext_id, e.data) for e in c.exta()] == [(e.ext_id, e.data) for e in before.exta()]
    assert c.head_payload is not None and before.head_payload is not None
    assert c.head_payload[:8] == before.head_payload[:8] and c.head_payload[16:] == before.head_payload[16:]
    a, b = ob.open_db(before), ob.open_db(c)
    try:
        assert dump(b) == dump(a)
    finally:
        a.close()
        b.close()
    assert ob.check_references(data) == []
    assert orvelparse.validate(str(out)) == []


def test_save_can_be_repeated_and_editing_can_continue(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, built = write_doc(sample_doc())
    w = loaded(src)
    first = w.save(str(tmp_path / "a.orvel"))
    assert w.set_layer_attr(built.ids["Top"].layer, opacity=100) is True
    assert w.save(str(tmp_path / "b.orvel")) == first
    conn = ob.open_db((tmp_path / "b.orvel").read_bytes())
    try:
        assert ob.scalar(conn, "SELECT LayerOpacity FROM Layer WHERE MainId=?", built.ids["Top"].layer) == 100
    finally:
        conn.close()


def test_saving_over_the_loaded_file_keeps_its_permissions(write_doc: WriteDoc) -> None:
    src, built = write_doc(sample_doc())
    os.chmod(src, 0o640)
    w = loaded(src)
    assert w.set_layer_attr(built.ids["Paper"].layer, name="Renamed") is True
    assert w.save(str(src)) == src.stat().st_size
    assert stat.S_IMODE(src.stat().st_mode) == 0o640
    assert sorted(os.listdir(src.parent)) == [src.name]
    assert_well_formed(src.read_bytes())
    assert [l["name"] for l in ob.flat_layers(ob.open_db(src.read_bytes()))][0] == "Renamed"


def test_wrong_size_field_loads_and_is_written_right(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, _ = write_doc(sample_doc(), damage_bytes=lambda b: b.__setitem__(slice(8, 16), (12345).to_bytes(8, "big")))
    w = loaded(src)
    n = w.save(str(tmp_path / "out.orvel"))
    assert int.from_bytes((tmp_path / "out.orvel").read_bytes()[8:16], "big") == n


def test_footer_claiming_bytes_is_written_with_length_0(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, built = write_doc(sample_doc(footer_length=9))
    assert built.container().foot_length == 9
    loaded(src).save(str(tmp_path / "out.orvel"))
    assert_well_formed((tmp_path / "out.orvel").read_bytes())


def test_header_length_32_fails_and_writes_nothing(write_doc: WriteDoc) -> None:
    src, _ = write_doc(sample_doc(header_length=32))
    before = src.read_bytes()
    w = loaded(src)
    with pytest.raises(RuntimeError) as e:
        w.save(str(src))
    assert str(e.value) == "save failed: internal: binary section size mismatch"
    assert src.read_bytes() == before


def test_duplicate_external_chunk_rows_fail_the_count(write_doc: WriteDoc, tmp_path: Path) -> None:
    def dup(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("INSERT INTO ExternalChunk (ExternalID, Offset) SELECT ExternalID, 1 FROM ExternalChunk LIMIT 1")

    src, built = write_doc(sample_doc(), damage_db=dup)
    n = len(built.container().exta())
    with pytest.raises(RuntimeError) as e:
        loaded(src).save(str(tmp_path / "out.orvel"))
    assert str(e.value) == f"save failed: ExternalChunk rows {n + 1} != chunks {n}"
    assert not (tmp_path / "out.orvel").exists()


def test_rows_follow_removed_and_new_chunks(write_doc: WriteDoc, tmp_path: Path) -> None:
    """A layer's pixels replaced on a document whose ExternalChunk table lost a row and kept
    a stale one: save brings it in line."""
    def stale(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("DELETE FROM ExternalChunk WHERE ExternalID=?", (ids["Top"].external_id,))
        conn.execute("INSERT INTO ExternalChunk (ExternalID, Offset) VALUES (?, 7)", (ob.external_id(99, 1),))

    src, _ = write_doc(sample_doc(), damage_db=stale)
    loaded(src).save(str(tmp_path / "out.orvel"))
    assert_well_formed((tmp_path / "out.orvel").read_bytes())


def test_statement_failure_reports_the_database(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, _ = write_doc(sample_doc(), damage_db=lambda conn, ids: conn.execute(
        "ALTER TABLE ExternalChunk DROP COLUMN Offset"))
    with pytest.raises(RuntimeError) as e:
        loaded(src).save(str(tmp_path / "out.orvel"))
    assert str(e.value) == "save failed: no such column: Offset"


@pytest.mark.parametrize("target", ["missing_dir/out.orvel", "."])
def test_unwritable_target(write_doc: WriteDoc, tmp_path: Path, target: str) -> None:
    src, _ = write_doc(sample_doc())
    with pytest.raises(RuntimeError) as e:
        loaded(src).save(str(tmp_path / target))
    assert str(e.value) == "save failed: cannot write file"


def test_directory_that_vanished_after_load(write_doc: WriteDoc, tmp_path: Path) -> None:
    d = tmp_path / "work"
    d.mkdir()
    src, _ = write_doc(sample_doc(), name="work/doc.orvel")
    w = loaded(src)
    src.unlink()
    d.rmdir()
    with pytest.raises(RuntimeError) as e:
        w.save(str(src))
    assert str(e.value) == "save failed: cannot write file"


FULL_DISK = textwrap.dedent("""
    import resource, signal, sys
    import orvelparse
    w = orvelparse.OrvelWriter()
    w.load(sys.argv[1])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))
    try:
        w.save(sys.argv[1])
    except RuntimeError as e:
        print(e)
        c = e.__cause__
        if isinstance(c, OSError):
            print(type(c).__name__, c.errno, c.filename)
""")


@pytest.mark.parametrize("limit", [0, 100, 65536])
def test_failed_write_leaves_the_loaded_file_intact(write_doc: WriteDoc, limit: int) -> None:
    """A file size limit stands in for a full disk: the save fails part way and the file it
    was loaded from keeps every byte, with no temporary left beside it."""
    src, _ = write_doc(sample_doc())
    before = src.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", FULL_DISK, str(src), str(limit)], capture_output=True, text=True,
                       env=env, check=True)
    assert r.stdout.splitlines() == ["save failed: short write", f"OSError {errno.EFBIG} {src}"]
    assert src.read_bytes() == before
    assert sorted(os.listdir(src.parent)) == [src.name]


def flip(offset: int, value: int) -> Callable[[bytearray], None]:
    def damage(b: bytearray) -> None:
        b[offset:offset + 8] = value.to_bytes(8, "big")
    return damage


def first_exta(built: ob.Built) -> int:
    return built.container().exta()[0].offset


@pytest.mark.parametrize("damage,message", [
    (lambda built: flip(first_exta(built) + 64, 2 ** 63), "damaged file: external chunk extends past the end"),
    (lambda built: flip(first_exta(built) + 64, 2 ** 64 - 80), "damaged file: chunk length overflows"),
    (lambda built: flip(first_exta(built) + 64, len(built.data)), "damaged file: external chunk extends past the end"),
    (lambda built: flip(built.container().sqlite_offset - 8, len(built.data)),
     "damaged file: database chunk extends past the end"),
    (lambda built: flip(24 + 8, 2 ** 64 - 20), "damaged file: chunk length overflows"),
    (lambda built: flip(24 + 8, 2 ** 62), "damaged file: head chunk extends past the end"),
    (lambda built: lambda b: b.__setitem__(slice(24, 32), b"CHNKNope"), "unknown chunk"),
    (lambda built: lambda b: b.__setitem__(slice(0, 8), b"VXFCHUNX"), "not a .orvel file"),
])
def test_lying_lengths_are_refused_and_nothing_is_saved(write_doc: WriteDoc, tmp_path: Path,
                                                        damage: Callable[[ob.Built], Callable[[bytearray], None]],
                                                        message: str) -> None:
    _, built = write_doc(sample_doc())
    src, _ = write_doc(sample_doc(), damage_bytes=damage(built))
    w = orvelparse.OrvelWriter()
    with pytest.raises(RuntimeError) as e:
        w.load(str(src))
    assert str(e.value) == "load failed: " + message
    with pytest.raises(RuntimeError) as e:
        w.save(str(tmp_path / "out.orvel"))
    assert str(e.value) == "save failed: not loaded"
    assert not (tmp_path / "out.orvel").exists()


def test_truncated_external_chunk_head(write_bytes: WriteBytes) -> None:
    conn = ob.schema.new_database()
    conn.execute("CREATE TABLE t (x)")
    chunks = [ob.head_chunk(), ob.sqli_chunk(ob.schema.serialize(conn))]
    data = ob.container_bytes(chunks) + b"CHNKExta" + bytes(40)
    w = orvelparse.OrvelWriter()
    with pytest.raises(RuntimeError) as e:
        w.load(str(write_bytes(data)))
    assert str(e.value) == "load failed: damaged file: external chunk header truncated"


@pytest.mark.parametrize("data,message", [
    (b"", "not a .orvel file"),
    (b"VXFCHUNK" + bytes(55), "not a .orvel file"),
    (b"VXFCHUNK" + (64).to_bytes(8, "big") + (64).to_bytes(8, "big") + bytes(40), "no CHNKSQLi chunk"),
    (b"VXFCHUNK" + (64).to_bytes(8, "big") + (24).to_bytes(8, "big") + bytes(40), "unknown chunk"),
])
def test_small_files(write_bytes: WriteBytes, data: bytes, message: str) -> None:
    with pytest.raises(RuntimeError) as e:
        orvelparse.OrvelWriter().load(str(write_bytes(data)))
    assert str(e.value) == "load failed: " + message


def test_missing_path_and_fresh_writer(tmp_path: Path) -> None:
    w = orvelparse.OrvelWriter()
    with pytest.raises(RuntimeError) as e:
        w.save(str(tmp_path / "x.orvel"))
    assert str(e.value) == "save failed: not loaded"
    with pytest.raises(RuntimeError) as e:
        w.load(str(tmp_path / "missing.orvel"))
    assert str(e.value) == "load failed: cannot read file"


def test_failed_load_after_a_good_one_saves_nothing(write_doc: WriteDoc, write_bytes: WriteBytes, tmp_path: Path) -> None:
    src, _ = write_doc(sample_doc())
    w = loaded(src)
    with pytest.raises(RuntimeError):
        w.load(str(write_bytes(b"not an orvel file at all, but long enough to have a signature....")))
    with pytest.raises(RuntimeError) as e:
        w.save(str(tmp_path / "out.orvel"))
    assert str(e.value) == "save failed: not loaded"


def test_path_as_bytes(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, _ = write_doc(sample_doc())
    w = orvelparse.OrvelWriter()
    assert w.load(bytes(src)) is True
    assert w.save(bytes(tmp_path / "out.orvel")) > 0


def test_a_wrong_size_field_is_a_warning_the_writer_lists(write_doc: WriteDoc, write_bytes: WriteBytes,
                                                          tmp_path: Path) -> None:
    src, built = write_doc(sample_doc())
    data = bytearray(built.data)
    data[8:16] = (len(data) + 1000).to_bytes(8, "big")
    w = orvelparse.OrvelWriter()
    assert w.load(str(write_bytes(data)))
    assert len(w.warnings) == 1 and "header size mismatch" in w.warnings[0]
    assert str(len(data)) in w.warnings[0]
    w.save(str(tmp_path / "out.orvel"))  # the save writes the true size
    assert int.from_bytes((tmp_path / "out.orvel").read_bytes()[8:16], "big") == (tmp_path / "out.orvel").stat().st_size
    assert w.load(str(src)) and w.warnings == []
