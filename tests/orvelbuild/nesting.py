"""Folders nested thousands deep. The builder recurses once per folder level, so such documents
are built flat and linked into one chain of folders by a damage_db hook."""

import sqlite3
from collections.abc import Callable, Sequence

from .document import DocIds, Folder, Raster

LinkHook = Callable[[sqlite3.Connection, DocIds], None]


def nested_folders(depth: int, innermost: Sequence[Raster], each: Callable[[int], Raster] | None = None,
                   composite: int = 0) -> tuple[list[Raster | Folder], LinkHook]:
    """Layers for `depth` folders f0 ... f{depth-1}, each inside the next (the last at the top
    level), f0 holding `innermost`; with `each`, folder f{i} also holds each(i) beneath what it
    holds besides. Returns the flat layers to build and the damage_db hook that links them."""
    folders = [Folder(f"f{i}", [], composite=composite, levels=1) for i in range(depth)]
    extra = [each(i) for i in range(depth)] if each is not None else []
    layers: list[Raster | Folder] = [*innermost, *extra, *folders]

    def link(conn: sqlite3.Connection, ids: DocIds) -> None:
        first, after = [], []
        for i in range(depth):
            kids = [ids[r.name].layer for r in innermost] if i == 0 else [ids[f"f{i - 1}"].layer]
            if extra:
                kids.insert(0, ids[extra[i].name].layer)
            first.append((kids[0] if kids else 0, ids[f"f{i}"].layer))
            after += [(b, a) for a, b in zip(kids, [*kids[1:], 0])]
        conn.executemany("UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=?", first)
        conn.executemany("UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", after)
        top = ids[f"f{depth - 1}"].layer if depth else 0
        conn.execute("UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=?", (top, ids.root_folder))
        conn.execute("UPDATE Layer SET LayerNextIndex=0 WHERE MainId=?", (top,))

    return layers, link
