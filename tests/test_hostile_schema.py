"""Documents whose schema is hostile to the SQL we build from it: table and column names with
quotes, brackets, NUL and a megabyte of text; database images whose page size disagrees with
their length. Edits must copy and keep such columns and tables exactly, never run them as SQL."""

import sqlite3
from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import OpenDoc, WriteDoc

W, H = 300, 200

NAMES = ['q"uote', 'br]acket', "ap'os", 'mix"]\'[`;--', 'x" TEXT); DROP TABLE Layer; --', "n" * (1 << 20)]


def quoted(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def base_doc() -> ob.Doc:
    return ob.Doc(W, H, layers=[ob.Raster("A", ob.painting(W, H, 1), thumbnail=True),
                                ob.Raster("B", ob.painting(W, H, 2))])


def hostile_names(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
    """Every table gets a column of each name, filled with a value naming its row; one more
    table per name holds a row of its own."""
    tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")]
    for table in tables:
        for k, name in enumerate(NAMES):
            conn.execute(f"ALTER TABLE {quoted(table)} ADD COLUMN {quoted(name)} TEXT")
            conn.execute(f"UPDATE {quoted(table)} SET {quoted(name)} = ? || '/' || rowid", (f"{table}{k}",))
    for k, name in enumerate(NAMES):
        conn.execute(f"CREATE TABLE {quoted(name + 'T')} ({quoted(name)} TEXT, v INTEGER)")
        conn.execute(f"INSERT INTO {quoted(name + 'T')} VALUES (?, ?)", (name[:50], k))


def snapshot(conn: sqlite3.Connection) -> dict[str, list[tuple[ob.SqlValue, ...]]]:
    """Every table whose name is one of ours, with its rows."""
    return {name: conn.execute(f"SELECT * FROM {quoted(name + 'T')}").fetchall() for name in NAMES}


def test_hostile_names_read(open_doc: OpenDoc) -> None:
    f, built = open_doc(base_doc(), damage_db=hostile_names)
    assert [layer.name for layer in f.layers] == ["A", "B"]
    assert f.layer_image(0) == built.layer_pixels("A").to_bgra()
    assert f.check()[0] is True


def test_hostile_names_survive_edits(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, built = write_doc(base_doc(), damage_db=hostile_names)
    before = sqlite3.connect(":memory:")
    image = built.container().sqlite
    assert image is not None
    before.deserialize(image)
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    a = built.ids["A"].layer
    new_id = w.add_layer(a, "Copy")
    assert w.set_layer_attr(new_id, name='Re"named]', opacity=77) is True
    w.delete_layer(built.ids["B"].layer)
    w.resize_canvas(W + 10, H + 10)
    out = tmp_path / "out.orvel"
    w.save(str(out))
    assert orvelparse.validate(str(out)) == []

    conn = ob.open_db(out.read_bytes())
    try:
        assert snapshot(conn) == snapshot(before)
        # The copy carries the source row's values in every hostile column.
        for name in NAMES:
            col = quoted(name)
            got = conn.execute(f"SELECT {col} FROM Layer WHERE MainId=?", (new_id,)).fetchone()[0]
            want = before.execute(f"SELECT {col} FROM Layer WHERE MainId=?", (a,)).fetchone()[0]
            assert got == want
        assert conn.execute("SELECT LayerName, LayerOpacity FROM Layer WHERE MainId=?", (new_id,)).fetchone() \
            == ('Re"named]', 77)
    finally:
        conn.close()
        before.close()
    f = orvelparse.OrvelFile()
    assert f.load(str(out)), f.error


def nul_in_schema(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
    """A table whose stored CREATE statement holds a NUL inside a quoted name."""
    conn.execute("CREATE TABLE Plain (x)")
    conn.execute("PRAGMA writable_schema=ON")
    conn.execute("UPDATE sqlite_master SET sql = 'CREATE TABLE Plain (\"a' || char(0) || 'b\" TEXT)' "
                 "WHERE name='Plain'")
    conn.execute("PRAGMA writable_schema=OFF")


def test_nul_in_a_schema_name_is_refused(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, built = write_doc(base_doc(), damage_db=nul_in_schema)
    f = orvelparse.OrvelFile()
    assert f.load(str(src)) is False
    assert f.error == 'Layer query failed: malformed database schema (Plain) - unrecognized token: ""a"'
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    with pytest.raises(RuntimeError, match="^template layer not found$"):
        w.add_layer(built.ids["A"].layer, "x")


# --- page size against image length --------------------------------------------------

MALFORMED = "Layer query failed: database disk image is malformed"
NOT_A_DB = "Layer query failed: file is not a database"


@pytest.mark.parametrize("field,error", [
    (512, "Layer query failed: malformed database schema (?)"),
    (1024, "Layer query failed: malformed database schema (?)"),
    (2048, MALFORMED), (8192, MALFORMED), (16384, MALFORMED), (32768, MALFORMED),
    (1, MALFORMED),  # 1 stands for 65536
    (0, NOT_A_DB), (1000, NOT_A_DB), (0xFFFF, NOT_A_DB),
])
def test_page_size_disagrees_with_length(write_doc: WriteDoc, field: int, error: str) -> None:
    """The header's page size no longer divides or matches the image: the reader refuses it;
    the writer loads the bytes and leaves judging them to the edits."""
    src, built = write_doc(base_doc())
    data = bytearray(built.data)
    off = built.container().sqlite_offset
    data[off + 16:off + 18] = field.to_bytes(2, "big")
    src.write_bytes(bytes(data))
    f = orvelparse.OrvelFile()
    assert f.load(str(src)) is False
    assert f.error == error
    orvelparse.OrvelWriter().load(str(src))
