"""Reading back a document file another program wrote: rows by id, a folder's children,
mipmap chains and external chunk ids, all with this package's own reader."""

from collections.abc import Sequence
from pathlib import Path
from typing import Self, cast

from .attribute import Attribute, parse_attribute
from .binary import BytesLike
from .container import open_db, read_container
from .reader import MAX_CHAIN, _text, scalar
from .schema import SqlValue


class Saved:
    """A written file opened for reading: .data, .container, .conn."""

    def __init__(self, path_or_data: str | Path | BytesLike) -> None:
        self.data = Path(path_or_data).read_bytes() if isinstance(path_or_data, (str, Path)) \
            else bytes(path_or_data)
        self.container = read_container(self.data)
        self.conn = open_db(self.container)

    def close(self) -> None:
        self.conn.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def value(self, sql: str, *params: object) -> int:
        return scalar(self.conn, sql, *params)

    def row(self, table: str, main_id: object) -> dict[str, SqlValue] | None:
        """The row as {column: value}, or None."""
        cur = self.conn.execute(f'SELECT * FROM "{table}" WHERE MainId=?', (main_id,))
        r = cur.fetchone()
        return None if r is None else dict(zip([d[0] for d in cur.description], r))

    def rows(self, table: str) -> dict[int, dict[str, SqlValue]]:
        cur = self.conn.execute(f'SELECT * FROM "{table}" ORDER BY MainId')
        names = [d[0] for d in cur.description]
        return {r[names.index("MainId")]: dict(zip(names, r)) for r in cur.fetchall()}

    def ids(self, table: str) -> set[int]:
        return {r[0] for r in self.conn.execute(f'SELECT MainId FROM "{table}"')}

    def children(self, folder: int) -> list[int]:
        """Ids of a folder's children, bottom to top (stops at a repeat)."""
        out: list[int] = []
        c = self.value("SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", folder)
        while c and c not in out:
            out.append(c)
            c = self.value("SELECT LayerNextIndex FROM Layer WHERE MainId=?", c)
        return out

    def chain(self, mipmap: int) -> list[int]:
        """MipmapInfo ids of a mipmap's chain, 100% first (at most MAX_CHAIN + 1)."""
        out: list[int] = []
        level = self.value("SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap)
        while level and len(out) <= MAX_CHAIN:
            out.append(level)
            level = self.value("SELECT NextIndex FROM MipmapInfo WHERE MainId=?", level)
        return out

    def block_data(self, offscreen: int) -> str:
        return _text(self.conn.execute("SELECT BlockData FROM Offscreen WHERE MainId=?",
                                       (offscreen,)).fetchone()[0])

    def chunk_ids(self) -> list[str | None]:
        return [c.ext_id for c in self.container.exta()]

    def attribute(self, offscreen: int, strict: bool = True) -> Attribute:
        """The parsed Offscreen.Attribute of one offscreen."""
        # A blob in every document read back here; bytes() refuses what is not.
        blob = cast(bytes, self.value_raw("SELECT Attribute FROM Offscreen WHERE MainId=?", offscreen))
        return parse_attribute(bytes(blob), strict)

    def value_raw(self, sql: str, *params: object) -> SqlValue:
        """Column 0 of the first row as stored (None when there is no row)."""
        r = self.conn.execute(sql, params).fetchone()
        return None if r is None else r[0]

    def dump(self) -> dict[str, Sequence[object]]:
        """Every row of every table and the chunk ids, for before/after comparisons."""
        tables = [r[0] for r in self.conn.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        out: dict[str, Sequence[object]] = {
            t: sorted(map(repr, self.conn.execute(f'SELECT * FROM "{t}"').fetchall())) for t in tables}
        out["(chunks)"] = [(c.ext_id, c.data) for c in self.container.exta()]
        return out
