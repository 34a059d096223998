"""The document database schema: the columns readers and writers use, plus unknown extra
columns of every storage class that must survive edits."""

import sqlite3
from collections.abc import Iterable, Mapping, Sequence, Set
from typing import TypeAlias

# A value as SQLite stores and returns it.
SqlValue: TypeAlias = int | float | str | bytes | None
# A table's (column name, declaration) pairs in declaration order.
Columns: TypeAlias = list[tuple[str, str]]

PW_ID = "_PW_ID"
PW_ID_DEFAULT = 0
COPIED_TABLES = ("Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail")

# (suffix, declared type); the value of an extra column depends on the row (extra_value).
EXTRA_KINDS = (("ExtraInt", "INTEGER"), ("ExtraReal", "REAL"), ("ExtraText", "TEXT"),
               ("ExtraBlob", "BLOB"), ("ExtraNull", ""))


def _extras(table: str, kinds: Set[str]) -> Columns:
    return [(table + s, t) for s, t in EXTRA_KINDS if s in kinds]


def extra_value(column: str, row_id: int) -> SqlValue:
    """Deterministic value of an unknown extra column for one row."""
    if column.endswith("ExtraInt"):
        return 1000003 * row_id + 17
    if column.endswith("ExtraReal"):
        return row_id + 0.25
    if column.endswith("ExtraText"):
        return f"{column}#{row_id} \u00e9\u3042"
    if column.endswith("ExtraBlob"):
        return bytes([row_id & 255, 0, 255, 0x42]) * 3
    return None


def table_columns(*, pw_id: bool = True, refresh_columns: Iterable[str] = ("ThumbnailNeedRefresh", "NeedRefreshMask"),
                  text_column: bool = True, extra_columns: bool = True,
                  layer_extra_columns: bool = True) -> dict[str, Columns]:
    """{table: [(column, declaration)]} in declaration order.

    extra_columns adds unknown columns to every table but Layer; layer_extra_columns adds
    them to Layer (LayerSelect and LightTableInfo among them)."""
    ex = {s for s, _ in EXTRA_KINDS} if extra_columns else set()
    lx = {s for s, _ in EXTRA_KINDS} if layer_extra_columns else set()
    integer, real, text, blob = "INTEGER", "REAL", "TEXT", "BLOB"
    t: dict[str, Columns] = {}
    t["Canvas"] = ([("MainId", "INTEGER PRIMARY KEY"), ("CanvasUnit", integer),
                    ("CanvasWidth", real), ("CanvasHeight", real), ("CanvasResolution", real)]
                   + _extras("Canvas", ex & {"ExtraInt", "ExtraText"})
                   + [("CanvasRootFolder", integer), ("CanvasCurrentLayer", integer)]
                   + _extras("Canvas", ex & {"ExtraReal", "ExtraBlob", "ExtraNull"}))
    layer = [("MainId", "INTEGER PRIMARY KEY"), ("CanvasId", integer), ("LayerName", text),
             ("LayerType", integer), ("LayerClip", integer), ("LayerOpacity", integer)]
    layer += _extras("Layer", lx & {"ExtraInt"})
    layer += [("LayerComposite", integer), ("LayerVisibility", integer)]
    if layer_extra_columns:
        layer += [("LayerSelect", integer)]
    layer += [("LayerFolder", integer), ("LayerNextIndex", integer), ("LayerFirstChildIndex", integer),
              ("LayerRenderMipmap", integer), ("LayerLayerMaskMipmap", integer),
              ("LayerRenderThumbnail", integer), ("LayerLayerMaskThumbnail", integer)]
    if layer_extra_columns:
        layer += [("LightTableInfo", blob)]
    if text_column:
        layer += [("TextLayerString", text)]
    layer += [("TextLayerAttributes", blob), ("FilterLayerInfo", blob)]
    layer += _extras("Layer", lx & {"ExtraReal", "ExtraText", "ExtraBlob", "ExtraNull"})
    t["Layer"] = ([(PW_ID, f"INTEGER DEFAULT {PW_ID_DEFAULT}")] if pw_id else []) + layer
    t["Mipmap"] = ([("MainId", "INTEGER PRIMARY KEY"), ("CanvasId", integer), ("LayerId", integer),
                    ("MipmapCount", integer), ("BaseMipmapInfo", integer)]
                   + _extras("Mipmap", ex))
    t["MipmapInfo"] = ([("MainId", "INTEGER PRIMARY KEY"), ("CanvasId", integer), ("LayerId", integer),
                        ("ThisScale", real)] + _extras("MipmapInfo", ex & {"ExtraInt", "ExtraBlob"})
                       + [("Offscreen", integer), ("NextIndex", integer)]
                       + _extras("MipmapInfo", ex & {"ExtraReal", "ExtraText", "ExtraNull"}))
    # Offscreen's MainId is a unique integer, not the rowid, to keep both forms covered.
    t["Offscreen"] = (([(PW_ID, f"INTEGER DEFAULT {PW_ID_DEFAULT}")] if pw_id else [])
                      + [("MainId", "INTEGER NOT NULL UNIQUE"), ("CanvasId", integer), ("LayerId", integer),
                         ("Attribute", blob)] + _extras("Offscreen", ex & {"ExtraText", "ExtraInt"})
                      + [("BlockData", blob)]
                      + _extras("Offscreen", ex & {"ExtraReal", "ExtraBlob", "ExtraNull"}))
    t["LayerThumbnail"] = ([("MainId", "INTEGER PRIMARY KEY"), ("CanvasId", integer), ("LayerId", integer)]
                           + _extras("LayerThumbnail", ex & {"ExtraInt", "ExtraReal"})
                           + [("ThumbnailOffscreen", integer)]
                           + [(c, integer) for c in refresh_columns]
                           + _extras("LayerThumbnail", ex & {"ExtraText", "ExtraBlob", "ExtraNull"}))
    t["ExternalChunk"] = ([("MainId", "INTEGER PRIMARY KEY"), ("ExternalID", text), ("Offset", integer)]
                          + ([("ExternalChunkExtraInt", "INTEGER DEFAULT 5")] if extra_columns else []))
    t["ElemScheme"] = [("MainId", "INTEGER PRIMARY KEY"), ("TableName", text), ("MaxIndex", integer)]
    t["CanvasPreview"] = ([("MainId", "INTEGER PRIMARY KEY"), ("CanvasId", integer), ("ImageType", integer),
                           ("ImageWidth", integer), ("ImageHeight", integer), ("ImageData", blob)]
                          + _extras("CanvasPreview", ex & {"ExtraInt", "ExtraText"}))
    if pw_id:
        for name in ("Mipmap", "MipmapInfo", "LayerThumbnail"):
            t[name].append((PW_ID, f"INTEGER DEFAULT {PW_ID_DEFAULT}"))
    return t


def quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def create_tables(conn: sqlite3.Connection, columns: Mapping[str, Sequence[tuple[str, str]]]) -> None:
    for table, cols in columns.items():
        body = ", ".join(f"{quote(c)} {d}".rstrip() for c, d in cols)
        conn.execute(f"CREATE TABLE {quote(table)} ({body})")


def insert_row(conn: sqlite3.Connection, table: str, columns: Sequence[tuple[str, str]],
               values: Mapping[str, SqlValue], row_id: int) -> None:
    """Inserts one row: given values, then extra columns, _PW_ID (a row-specific value so
    copies can be told from the column default) and NULL for the rest."""
    names: list[str] = []
    params: list[SqlValue] = []
    for c, _decl in columns:
        if c in values:
            v = values[c]
        elif c == PW_ID:
            v = 1000 + row_id
        elif "Extra" in c:
            v = extra_value(c, row_id)
        elif c == "LayerSelect":
            v = 0
        elif c == "LightTableInfo":
            v = bytes([9, 8, 7, row_id & 255])
        else:
            v = None
        names.append(quote(c))
        params.append(v)
    unknown = set(values) - {c for c, _ in columns}
    if unknown:
        raise KeyError(f"{table} has no columns {sorted(unknown)}")
    conn.execute(f"INSERT INTO {quote(table)} ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})",
                 params)


def serialize(conn: sqlite3.Connection) -> bytes:
    conn.commit()
    return conn.serialize()


def new_database() -> sqlite3.Connection:
    return sqlite3.connect(":memory:", isolation_level=None)
