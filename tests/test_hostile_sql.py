"""Documents whose database fights back: schema objects that run forever, and ordinary
triggers, views and generated columns that must keep working, on the reader and the writer."""

import sqlite3
from pathlib import Path
from typing import Unpack

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import OpenDoc, WriteDoc

W, H = 64, 48

# A recursive query without an end; counting its rows never finishes on its own.
ENDLESS = "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r)"


def small_doc(**kw: Unpack[ob.DocOptions]) -> ob.Doc:
    return ob.Doc(W, H, layers=[ob.Raster("A", ob.painting(W, H, 2)), ob.Raster("B", ob.painting(W, H, 5))], **kw)


def canvas_as_endless_view(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
    conn.executescript(
        "ALTER TABLE Canvas RENAME TO CanvasRows;"
        "CREATE VIEW Canvas AS SELECT CanvasWidth, CanvasHeight, CanvasRootFolder, CanvasResolution, MainId "
        f"FROM CanvasRows WHERE {ENDLESS} > 0;")


def endless_trigger_on_layer(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
    conn.execute(f"CREATE TRIGGER spin AFTER UPDATE ON Layer BEGIN SELECT {ENDLESS}; END")


def test_an_endless_view_stops_the_load(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small_doc(), damage_db=canvas_as_endless_view)
    f = orvelparse.OrvelFile()
    # The interrupted canvas query reads as a document without a canvas row: no size.
    assert f.load(str(path)) is True
    assert (f.width, f.height) == (0, 0)


def test_an_endless_trigger_stops_the_edit_and_leaves_the_layer(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, built = write_doc(small_doc(), damage_db=endless_trigger_on_layer)
    w = orvelparse.OrvelWriter()
    w.load(str(path))
    with pytest.raises(RuntimeError, match="interrupted"):
        w.set_layer_attr(built.ids["A"].layer, opacity=100)
    out = tmp_path / "out.orvel"
    w.save(str(out))
    conn = ob.open_db(out.read_bytes())
    try:
        assert conn.execute("SELECT LayerOpacity FROM Layer WHERE MainId=?", (built.ids["A"].layer,)).fetchone() \
            == (256,)
    finally:
        conn.close()


LIVELY_SCHEMA = (
    "CREATE TABLE EditLog (Id INTEGER PRIMARY KEY, LayerId INTEGER, Opacity INTEGER);"
    "CREATE TRIGGER log_opacity AFTER UPDATE OF LayerOpacity ON Layer BEGIN "
    "INSERT INTO EditLog (LayerId, Opacity) VALUES (new.MainId, new.LayerOpacity); END;"
    "CREATE VIEW VisibleLayers AS SELECT MainId, LayerName FROM Layer WHERE LayerVisibility <> 0;"
    "CREATE TABLE Sizes (W INTEGER, H INTEGER, Area INTEGER GENERATED ALWAYS AS (W * H) VIRTUAL, "
    "Half INTEGER GENERATED ALWAYS AS (W * H / 2) STORED);"
    "INSERT INTO Sizes (W, H) VALUES (64, 48);",
)


def test_triggers_views_and_generated_columns_still_read(open_doc: OpenDoc) -> None:
    f, built = open_doc(small_doc(extra_tables_sql=LIVELY_SCHEMA))
    assert (f.width, f.height) == (W, H)
    assert bytes(f.merged_image()) != b""
    assert f.check()[0] is True


def test_triggers_views_and_generated_columns_still_edit(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, built = write_doc(small_doc(extra_tables_sql=LIVELY_SCHEMA))
    w = orvelparse.OrvelWriter()
    w.load(str(path))
    assert w.set_layer_attr(built.ids["B"].layer, opacity=128) is True
    out = tmp_path / "out.orvel"
    w.save(str(out))
    conn = ob.open_db(out.read_bytes())
    try:
        assert conn.execute("SELECT LayerId, Opacity FROM EditLog").fetchall() == [(built.ids["B"].layer, 128)]
        assert conn.execute("SELECT Area, Half FROM Sizes").fetchall() == [(64 * 48, 64 * 48 // 2)]
        assert len(conn.execute("SELECT * FROM VisibleLayers").fetchall()) >= 2
    finally:
        conn.close()
    f = orvelparse.OrvelFile()
    assert f.load(str(out)), f.error
