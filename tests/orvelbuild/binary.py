"""Integer and name encodings shared by the attribute, block and container formats."""

import struct
from typing import TypeAlias

# Anything the decoders read from: file bytes, a buffer being edited, or a view of either.
BytesLike: TypeAlias = bytes | bytearray | memoryview


def u32(v: int) -> bytes:
    return struct.pack(">I", v & 0xFFFFFFFF)


def u32le(v: int) -> bytes:
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v: int) -> bytes:
    return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)


def be32(data: BytesLike, pos: int) -> int:
    v: int = struct.unpack_from(">I", data, pos)[0]
    return v


def le32(data: BytesLike, pos: int) -> int:
    v: int = struct.unpack_from("<I", data, pos)[0]
    return v


def be64(data: BytesLike, pos: int) -> int:
    v: int = struct.unpack_from(">Q", data, pos)[0]
    return v


def name_bytes(name: str, count: int | None = None) -> bytes:
    """A 32-bit count of UTF-16 code units followed by the name in UTF-16 big-endian."""
    body = name.encode("utf-16-be")
    return u32(len(body) // 2 if count is None else count) + body


def read_name(data: BytesLike, pos: int) -> tuple[str, int]:
    """(name, position after it) of a counted UTF-16BE name; raises ValueError when cut."""
    if pos + 4 > len(data):
        raise ValueError("name length cut off")
    count = be32(data, pos)
    end = pos + 4 + 2 * count
    if end > len(data):
        raise ValueError("name cut off")
    return bytes(data[pos + 4:end]).decode("utf-16-be", errors="replace"), end
