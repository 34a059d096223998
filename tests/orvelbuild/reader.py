"""Reading documents back independently: offscreen pixels, the layer list and reference checks."""

import sqlite3
from typing import TypedDict

from .attribute import Attribute, parse_attribute
from .binary import BytesLike
from .blocks import DecodedBlock, assemble_blocks, decode_payload
from .container import Container, open_db, read_container
from .pixels import Pixels

MAX_CHAIN = 64


class FlatLayer(TypedDict):
    """One entry of flat_layers: parent and children are indices into the same list (-1: none)."""
    id: int
    name: str
    folder: bool
    parent: int
    children: list[int]


def _container(data_or_container: BytesLike | Container) -> Container:
    if isinstance(data_or_container, Container):
        return data_or_container
    return read_container(data_or_container)


def _as_int(conn: sqlite3.Connection, v: object) -> int:
    if v is None:
        return 0
    if isinstance(v, (int, float)):
        return int(v)
    n: int = conn.execute("SELECT CAST(? AS INTEGER)", (v,)).fetchone()[0]
    return n


def scalar(conn: sqlite3.Connection, sql: str, *params: object) -> int:
    """Column 0 of the first row as an integer; 0 for no row, NULL or a failing statement."""
    try:
        row = conn.execute(sql, params).fetchone()
    except sqlite3.Error:
        return 0
    return 0 if row is None else _as_int(conn, row[0])


def _text(v: object) -> str:
    if v is None:
        return ""
    return v.decode("latin-1") if isinstance(v, (bytes, bytearray)) else str(v)


def offscreen_attribute(conn: sqlite3.Connection, offscreen_id: int, strict: bool = True) -> Attribute:
    row = conn.execute("SELECT Attribute FROM Offscreen WHERE MainId=?", (offscreen_id,)).fetchone()
    if row is None or row[0] is None:
        raise ValueError(f"offscreen {offscreen_id} has no Attribute")
    return parse_attribute(bytes(row[0]) if not isinstance(row[0], str) else row[0].encode(), strict)


def decode_offscreen(data_or_container: BytesLike | Container, conn: sqlite3.Connection | None, offscreen_id: int,
                     strict: bool = True, require_chunk: bool = False) -> Pixels:
    """Pixels of a whole offscreen, decoded from the file with this package's own decoder.

    An offscreen whose BlockData names no chunk reads as its initial colour (or transparent),
    unless require_chunk is set. strict applies to the attribute and every block."""
    c = _container(data_or_container)
    own = conn is None
    conn = open_db(c) if conn is None else conn
    try:
        attr = offscreen_attribute(conn, offscreen_id, strict)
        bd = _text(conn.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (offscreen_id,)).fetchone()[0])
        blocks: list[DecodedBlock]
        if bd in c.externals:
            blocks = decode_payload(c.external_data(bd), attr, strict)
        elif require_chunk:
            raise ValueError(f"offscreen {offscreen_id}: no chunk {bd!r}")
        else:
            blocks = []
        return assemble_blocks(blocks, attr)
    finally:
        if own:
            conn.close()


def mipmap_levels(conn: sqlite3.Connection, mipmap_id: int) -> list[int]:
    """MipmapInfo ids of a chain, 100% first (stops after 65 levels)."""
    out: list[int] = []
    level = scalar(conn, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap_id)
    while level and len(out) <= MAX_CHAIN:
        out.append(level)
        level = scalar(conn, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?", level)
    return out


def top_offscreen(conn: sqlite3.Connection, layer_id: int, mask: bool = False) -> int:
    col = "LayerLayerMaskMipmap" if mask else "LayerRenderMipmap"
    m = scalar(conn, f"SELECT {col} FROM Layer WHERE MainId=?", layer_id)
    levels = mipmap_levels(conn, m) if m else []
    return scalar(conn, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", levels[0]) if levels else 0


def layer_pixels(data_or_container: BytesLike | Container, conn: sqlite3.Connection | None, layer: int | str,
                 mask: bool = False, strict: bool = True) -> Pixels:
    """Pixels of a layer's 100% level (or of its mask mipmap's 100% level); layer is a
    Layer.MainId or a layer name."""
    c = _container(data_or_container)
    own = conn is None
    conn = open_db(c) if conn is None else conn
    try:
        if isinstance(layer, str):
            row = conn.execute("SELECT MainId FROM Layer WHERE LayerName=?", (layer,)).fetchone()
            if row is None:
                raise ValueError(f"no layer named {layer!r}")
            found: int = row[0]
            layer = found
        off = top_offscreen(conn, layer, mask)
        if not off:
            raise ValueError(f"layer {layer} has no {'mask' if mask else 'render'} mipmap level")
        return decode_offscreen(c, conn, off, strict)
    finally:
        if own:
            conn.close()


def flat_layers(conn: sqlite3.Connection) -> list[FlatLayer]:
    """The layer list in drawing order (a folder's contents before the folder): dicts with
    id, name, folder, parent (list index or -1) and children (list indices)."""
    # MainId, LayerName, LayerFolder, LayerFirstChildIndex, LayerNextIndex
    rows: dict[int, tuple[int, str | None, int | None, int | None, int | None]] = {}
    for r in conn.execute("SELECT MainId, LayerName, LayerFolder, LayerFirstChildIndex, LayerNextIndex FROM Layer"):
        rows[r[0]] = r
    root = scalar(conn, "SELECT CanvasRootFolder FROM Canvas")
    out: list[FlatLayer] = []
    seen: set[int] = set()

    def collect(folder_id: int) -> list[int]:
        result = []
        c = rows[folder_id][3] if folder_id in rows else 0
        while c and c in rows and c not in seen:
            seen.add(c)
            row = rows[c]
            kids = collect(c) if (row[2] or 0) & 1 else []
            out.append({"id": c, "name": row[1] or "", "folder": bool((row[2] or 0) & 1),
                        "parent": -1, "children": kids})
            i = len(out) - 1
            for k in kids:
                out[k]["parent"] = i
            result.append(i)
            c = row[4] or 0
        return result

    collect(root)
    return out


def _id_set(conn: sqlite3.Connection, table: str) -> set[int]:
    try:
        return {_as_int(conn, r[0]) for r in conn.execute(f"SELECT MainId FROM {table}")}
    except sqlite3.Error:
        return set()


def check_references(data: BytesLike | Container) -> list[str]:
    """Problem lines for broken references, in the fixed order of the checks (empty: sound)."""
    try:
        c = _container(data)
        conn = open_db(c)
    except (ValueError, sqlite3.Error) as e:
        return [f"cannot load: {e}"]
    try:
        return _check(conn, c)
    finally:
        conn.close()


def _check(conn: sqlite3.Connection, c: Container) -> list[str]:
    p: list[str] = []
    layers, mipmaps = _id_set(conn, "Layer"), _id_set(conn, "Mipmap")
    infos, offscreens, thumbs = _id_set(conn, "MipmapInfo"), _id_set(conn, "Offscreen"), _id_set(conn, "LayerThumbnail")
    root = scalar(conn, "SELECT CanvasRootFolder FROM Canvas")
    current = scalar(conn, "SELECT CanvasCurrentLayer FROM Canvas")
    if root not in layers:
        p.append(f"Canvas.CanvasRootFolder={root} is not in Layer")
    if current != 0 and current not in layers:
        p.append(f"Canvas.CanvasCurrentLayer={current} is not in Layer (points at a deleted layer)")
    def first(a: int) -> int:
        return scalar(conn, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", a)

    def nxt(a: int) -> int:
        return scalar(conn, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", a)

    reached = set()
    if root in layers:
        reached.add(root)
        stack = [first(root)]
        while stack:
            a = stack.pop()
            if a == 0:
                continue
            if a in reached:
                p.append(f"layer sibling chain loops at #{a}")
                continue
            if a not in layers:
                p.append(f"chain points at missing layer #{a}")
                continue
            reached.add(a)
            child, after = first(a), nxt(a)
            stack.append(after)
            if child:
                stack.append(child)
    for lid in sorted(layers - reached):
        p.append(f"layer #{lid} is unreachable from the tree")
    try:
        layer_rows = conn.execute("SELECT MainId, LayerRenderMipmap, LayerRenderThumbnail FROM Layer").fetchall()
    except sqlite3.Error:
        layer_rows = []
    for row in layer_rows:
        lid, m, t = (_as_int(conn, v) for v in row)
        if m:
            if m not in mipmaps:
                p.append(f"Layer #{lid}.LayerRenderMipmap={m} is not in Mipmap")
            else:
                declared = scalar(conn, "SELECT MipmapCount FROM Mipmap WHERE MainId=?", m)
                level = scalar(conn, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", m)
                n = 0
                while level:
                    if level not in infos:
                        p.append(f"Layer #{lid} mipmap chain breaks at MipmapInfo #{level}")
                        break
                    o = scalar(conn, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", level)
                    if o not in offscreens:
                        p.append(f"MipmapInfo #{level}.Offscreen={o} is missing")
                    level = scalar(conn, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?", level)
                    n += 1
                    if n == MAX_CHAIN + 1:
                        p.append(f"Layer #{lid} mipmap chain does not terminate")
                        break
                if declared != n:
                    p.append(f"Mipmap #{m}.MipmapCount={declared} != actual levels {n} "
                             "(Orvel walks past the end and crashes)")
        if t:
            if t not in thumbs:
                p.append(f"Layer #{lid}.LayerRenderThumbnail={t} is missing")
            else:
                o = scalar(conn, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", t)
                if o not in offscreens:
                    p.append(f"LayerThumbnail #{t}.ThumbnailOffscreen={o} is missing")
    for table in ("Offscreen", "Mipmap", "MipmapInfo", "LayerThumbnail"):
        try:
            n = conn.execute(f"SELECT COUNT(*) FROM [{table}] WHERE LayerId NOT IN (SELECT MainId FROM Layer)").fetchone()[0]
        except sqlite3.Error:
            continue
        if n:
            p.append(f"{table} has {n} orphan rows (LayerId not in Layer)")
    for sql, allowed, msg in (("SELECT DISTINCT typeof(BlockData) FROM Offscreen", "blob",
                               "Offscreen.BlockData must be stored as blob"),
                              ("SELECT DISTINCT typeof(ExternalID) FROM ExternalChunk", "text",
                               "ExternalChunk.ExternalID must be stored as text")):
        try:
            kinds = {r[0] for r in conn.execute(sql)}
        except sqlite3.Error:
            kinds = set()
        if kinds and kinds != {allowed}:
            p.append(msg)
    rows = scalar(conn, "SELECT COUNT(*) FROM ExternalChunk")
    chunks = len(c.exta())
    if rows != chunks:
        p.append(f"ExternalChunk has {rows} rows but the file has {chunks} chunks")
    return p


def check_offsets(data: BytesLike | Container) -> list[str]:
    """Problems between ExternalChunk rows, Offscreen.BlockData and the file's chunks."""
    c = _container(data)
    conn = open_db(c)
    try:
        p: list[str] = []
        offsets = {ci.offset: ci.ext_id for ci in c.exta()}
        for ext_id, off in conn.execute("SELECT ExternalID, Offset FROM ExternalChunk"):
            if offsets.get(off) != ext_id:
                p.append(f"ExternalChunk {ext_id} at {off}: the file has {offsets.get(off)!r} there")
        for oid, bd in conn.execute("SELECT MainId, BlockData FROM Offscreen"):
            if bd is not None and len(bd) != 40:
                p.append(f"Offscreen {oid}: BlockData of {len(bd)} bytes")
        if c.head_payload is not None and len(c.head_payload) >= 16:
            head_off = int.from_bytes(c.head_payload[8:16], "big")
            if head_off != c.sqlite_offset - 16:
                p.append(f"head names {head_off} as the database chunk, it is at {c.sqlite_offset - 16}")
        if c.size_field != len(c.data):
            p.append(f"size field {c.size_field} != file size {len(c.data)}")
        return p
    finally:
        conn.close()
