"""Documents with one block record replaced: any record (damaged or not) put in place of block
`index` of a layer's 100% level (or mask level), with the attribute's size list saying
whatever the test wants about it."""

import sqlite3
from collections.abc import Callable

from .attribute import parse_attribute
from .binary import BytesLike, be32, name_bytes, u32
from .container import Chunk, find_chunk
from .document import Built, Doc, DocIds, build

_STATUS = name_bytes("BlockStatus")


def split_records(data: BytesLike) -> tuple[list[bytes], bytes]:
    """(records, trailers) of a chunk payload whose records carry honest size fields."""
    records: list[bytes] = []
    pos = 0
    while bytes(data[pos:pos + len(_STATUS)]) != _STATUS:
        size = be32(data, pos)
        if size == 0 or pos + size > len(data):
            raise ValueError(f"record at {pos} has size {size}")
        records.append(bytes(data[pos:pos + size]))
        pos += size
    return records, bytes(data[pos:])


def set_block_size(attribute: BytesLike, index: int, size: int) -> bytes:
    """The attribute with entry `index` of its block size list set to `size`."""
    attribute = bytes(attribute)
    a = parse_attribute(attribute, strict=False)
    start = len(attribute) - len(a["trailing"]) - len(a["blocksize_raw"])
    entry = start + 34 + 4 * index
    return attribute[:entry] + u32(size) + attribute[entry + 4:]


def replace_block(doc: Doc, layer: str, index: int, record: BytesLike, *, role: str = "level",
                  listed_size: int | None = None,
                  damage_db: Callable[[sqlite3.Connection, DocIds], object] | None = None) -> Built:
    """build(doc) with block `index` of the layer's chunk replaced by `record` (bytes).

    role "level" is the layer's 100% level, "mask" its mask's 100% level. The attribute lists
    listed_size for the block (default: the record's real length). damage_db, when given, runs
    after the attribute is patched."""
    def chunks_hook(chunks: list[Chunk]) -> None:
        ch = find_chunk(chunks, owner=(layer, role, 0))
        if ch is None:
            raise ValueError(f"no {role} chunk for layer {layer!r}")
        records, tail = split_records(ch.data)
        records[index] = bytes(record)
        ch.data = b"".join(records) + tail

    def db_hook(conn: sqlite3.Connection, ids: DocIds) -> None:
        lid = ids[layer]
        off = lid.level_offscreens[0] if role == "level" else lid.mask_offscreens[0]
        attr = conn.execute("SELECT Attribute FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0]
        size = len(record) if listed_size is None else listed_size
        conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?", (set_block_size(attr, index, size), off))
        if damage_db is not None:
            damage_db(conn, ids)

    return build(doc, damage_chunks=chunks_hook, damage_db=db_hook)

