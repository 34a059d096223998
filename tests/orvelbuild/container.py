"""The chunk container: assembling chunk lists into file bytes and walking file bytes back."""

import sqlite3
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import TypeAlias

from .binary import BytesLike, be64, u64

SIGNATURE = b"VXFCHUNK"
TAG_HEAD = b"CHNKHead"
TAG_EXTA = b"CHNKExta"
TAG_SQLI = b"CHNKSQLi"
TAG_FOOT = b"CHNKFoot"
EXTA_FIXED = 72

DEFAULT_HEAD = (bytes.fromhex("0000000000000001") + bytes(8)
                + bytes((i * 29 + 7) % 256 for i in range(32)))

# Who an ExtaChunk made by build belongs to: (layer name or None for the root folder,
# "level" | "mask" | "thumbnail" | "mask_thumbnail" | "object", mipmap level).
Owner: TypeAlias = tuple[str | None, str, int]


def _tag(tag: str | BytesLike) -> bytes:
    tag = tag.encode("latin-1") if isinstance(tag, str) else bytes(tag)
    return tag


class Chunk:
    """A chunk written as tag, 64-bit length (payload length unless length_field is given), payload."""

    def __init__(self, tag: str | BytesLike, payload: BytesLike = b"", length_field: int | None = None) -> None:
        self.tag = _tag(tag)
        self.payload = payload
        self.length_field = length_field

    def payload_bytes(self, sqli_offset: int) -> bytes:
        return bytes(self.payload)

    def file_size(self) -> int:
        return 16 + len(self.payload)

    def render(self, sqli_offset: int) -> bytes:
        body = self.payload_bytes(sqli_offset)
        n = len(body) if self.length_field is None else self.length_field
        return self.tag + u64(n) + body

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.tag!r}, {self.file_size()} bytes)"


class HeadChunk(Chunk):
    """Head record; bytes 8..15 get the SQLi chunk's offset when fill_sqli_offset is true."""

    def __init__(self, payload: BytesLike | None = None, fill_sqli_offset: bool = True,
                 length_field: int | None = None) -> None:
        super().__init__(TAG_HEAD, DEFAULT_HEAD if payload is None else payload, length_field)
        self.fill_sqli_offset = fill_sqli_offset

    def payload_bytes(self, sqli_offset: int) -> bytes:
        body = bytearray(self.payload)
        if self.fill_sqli_offset and len(body) >= 16:
            body[8:16] = u64(sqli_offset)
        return bytes(body)


class ExtaChunk(Chunk):
    """External chunk: id length, id, data length, data. Overrides damage the fields."""

    def __init__(self, ext_id: str | bytes | bytearray, data: BytesLike, length_field: int | None = None,
                 id_len: int = 40, data_len_field: int | None = None) -> None:
        super().__init__(TAG_EXTA, b"", length_field)
        self.ext_id = ext_id.decode("latin-1") if isinstance(ext_id, (bytes, bytearray)) else ext_id
        self.data = data
        self.id_len = id_len
        self.data_len_field = data_len_field
        self.owner: Owner | None = None

    @property
    def id_text(self) -> str:
        return self.ext_id

    def payload_bytes(self, sqli_offset: int) -> bytes:
        d = len(self.data) if self.data_len_field is None else self.data_len_field
        return u64(self.id_len) + self.ext_id.encode("latin-1") + u64(d) + bytes(self.data)

    def file_size(self) -> int:
        return 16 + 8 + len(self.ext_id) + 8 + len(self.data)

    def __repr__(self) -> str:
        return f"ExtaChunk({self.ext_id!r}, {len(self.data)} bytes)"


class SqliChunk(Chunk):
    """The database image; db None stands for the document's own database, filled in by build."""

    def __init__(self, db: BytesLike | None = None, length_field: int | None = None) -> None:
        super().__init__(TAG_SQLI, b"", length_field)
        self.db = db

    def _db(self) -> bytes:
        if self.db is None:
            raise ValueError("SqliChunk has no database bytes yet")
        return bytes(self.db)

    def payload_bytes(self, sqli_offset: int) -> bytes:
        return self._db()

    def file_size(self) -> int:
        return 16 + len(self._db())


class FootChunk(Chunk):
    length_field: int

    def __init__(self, length: int = 0, trailing: BytesLike = b"") -> None:
        super().__init__(TAG_FOOT, b"", length)
        self.trailing = trailing

    def render(self, sqli_offset: int) -> bytes:
        return self.tag + u64(self.length_field) + bytes(self.trailing)

    def file_size(self) -> int:
        return 16 + len(self.trailing)


def head_chunk(payload: BytesLike | None = None, fill_sqli_offset: bool = True,
               length_field: int | None = None) -> HeadChunk:
    return HeadChunk(payload, fill_sqli_offset, length_field)


def exta_chunk(ext_id: str | bytes | bytearray, data: BytesLike, length_field: int | None = None,
               id_len: int = 40, data_len_field: int | None = None) -> ExtaChunk:
    return ExtaChunk(ext_id, data, length_field, id_len, data_len_field)


def sqli_chunk(db_bytes: BytesLike | None = None, length_field: int | None = None) -> SqliChunk:
    return SqliChunk(db_bytes, length_field)


def foot_chunk(length: int = 0, trailing: BytesLike = b"") -> FootChunk:
    return FootChunk(length, trailing)


def find_chunk(chunks: Iterable[Chunk], ext_id: str | None = None,
               owner: Owner | None = None) -> ExtaChunk | None:
    """The first ExtaChunk of a list with this external id, or with this owner
    ((layer name, role, level) as set by build; None for the root folder's name)."""
    for ch in chunks:
        if isinstance(ch, ExtaChunk) and (ext_id is None or ch.ext_id == ext_id) \
                and (owner is None or ch.owner == tuple(owner)):
            return ch
    return None


def chunk_offsets(chunks: Iterable[Chunk], header_length: int = 24) -> list[int]:
    """File offset of each chunk's tag when the chunks follow the header back to back."""
    out, pos = [], header_length
    for ch in chunks:
        out.append(pos)
        pos += ch.file_size()
    return out


def container_bytes(chunks: Iterable[Chunk | tuple[str | bytes, BytesLike]], header_length: int = 24,
                    size_field: int | None = None, signature: BytesLike = SIGNATURE,
                    header_fill: BytesLike = b"") -> bytes:
    """File bytes: signature, total size, header length, header padding, then every chunk.

    Chunks are Chunk objects or (tag, payload) tuples. The head chunk's bytes 8..15 receive
    the offset of the last SQLi chunk in the list."""
    made = [ch if isinstance(ch, Chunk) else Chunk(*ch) for ch in chunks]
    offsets = chunk_offsets(made, header_length)
    sqli = 0
    for ch, off in zip(made, offsets):
        if isinstance(ch, SqliChunk) or ch.tag == TAG_SQLI:
            sqli = off
    pad = max(0, header_length - 24)
    fill = (bytes(header_fill) + bytes(pad))[:pad]
    body = [ch.render(sqli) for ch in made]
    total = 24 + pad + sum(len(b) for b in body)
    head = bytes(signature) + u64(total if size_field is None else size_field) + u64(header_length)
    return head + fill + b"".join(body)


# --- reading ----------------------------------------------------------------

@dataclass
class ChunkInfo:
    tag: str
    offset: int
    length: int
    payload_offset: int
    ext_id: str | None = None
    id_len: int | None = None
    data_offset: int | None = None
    data_length: int | None = None
    data: bytes | None = None


@dataclass
class Container:
    data: bytes
    signature: bytes
    size_field: int
    header_length: int
    chunks: list[ChunkInfo] = field(default_factory=list)
    externals: dict[str, int] = field(default_factory=dict)
    head_payload: bytes | None = None
    sqlite: bytes | None = None
    sqlite_offset: int = 0
    foot_length: int | None = None

    def exta(self) -> list[ChunkInfo]:
        return [c for c in self.chunks if c.tag == "CHNKExta"]

    def external_data(self, ext_id: str) -> bytes:
        """Data area of the chunk the id maps to (the later one when repeated)."""
        off = self.externals[ext_id]
        for c in self.chunks:
            if c.offset == off:
                assert c.data is not None  # offsets in externals are those of Exta chunks, which carry data
                return c.data
        raise KeyError(ext_id)

    def payload(self, info: ChunkInfo) -> bytes:
        return self.data[info.payload_offset:info.payload_offset + info.length]


def read_container(data: BytesLike) -> Container:
    """Walks the chunk heads like the reader does; raises ValueError with its message.

    Bounds are checked: a chunk whose fixed fields or data would lie outside the file is
    "damaged chunk"."""
    data = bytes(data)
    n = len(data)
    if n < 64 or data[:8] != SIGNATURE:
        raise ValueError("not a .orvel file")
    c = Container(data, data[:8], be64(data, 8), be64(data, 16))
    off = c.header_length
    while off + 16 <= n:
        tag = data[off:off + 8]
        length = be64(data, off + 8)
        if tag == TAG_EXTA:
            if off + EXTA_FIXED > n:
                raise ValueError("damaged chunk")
            d = be64(data, off + 64)
            if off + EXTA_FIXED + d > n:
                raise ValueError("damaged chunk")
            ext_id = data[off + 24:off + 64].decode("latin-1")
            c.chunks.append(ChunkInfo("CHNKExta", off, length, off + 16, ext_id, be64(data, off + 16),
                                      off + EXTA_FIXED, d, data[off + EXTA_FIXED:off + EXTA_FIXED + d]))
            c.externals[ext_id] = off
            off += EXTA_FIXED + d
            continue
        if tag == TAG_FOOT:
            c.chunks.append(ChunkInfo("CHNKFoot", off, length, off + 16))
            c.foot_length = length
            break
        if tag not in (TAG_HEAD, TAG_SQLI):
            raise ValueError("unknown chunk")
        if off + 16 + length > n:
            raise ValueError("damaged chunk")
        c.chunks.append(ChunkInfo(tag.decode("latin-1"), off, length, off + 16))
        if tag == TAG_HEAD:
            c.head_payload = data[off + 16:off + 16 + length]
        else:
            c.sqlite = data[off + 16:off + 16 + length]
            c.sqlite_offset = off + 16
        off += 16 + length
    if not c.sqlite:
        raise ValueError("no CHNKSQLi chunk")
    return c


def open_db(data_or_container: BytesLike | Container) -> sqlite3.Connection:
    """A writable in-memory sqlite3 connection holding a copy of the document's database."""
    c = data_or_container
    if not isinstance(c, Container):
        c = read_container(c)
    conn = sqlite3.connect(":memory:")
    assert c.sqlite is not None  # read_container refuses a file without one
    conn.deserialize(c.sqlite)
    return conn
