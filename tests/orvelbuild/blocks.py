"""Block layouts, block records, trailers and whole chunk payloads (both directions)."""

import hashlib
import os
import zlib
from collections.abc import Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TypeAlias, TypedDict

from .attribute import EMPTY_RECORD_SIZE, Attribute, default_plane_bytes, layout_of
from .binary import BytesLike, be32, le32, name_bytes, read_name, u32, u32le
from .pixels import Pixels

BEGIN_NAME = "BlockDataBeginChunk"
END_NAME = "BlockDataEndChunk"
END_MARKER = name_bytes(END_NAME)

_BIT_CHARS = bytes(0x31 if v >= 128 else 0x30 for v in range(256))
_CHAR_TO_BYTE = bytes(255 if v == 0x31 else 0 for v in range(256))


class BlockRecord(TypedDict):
    """The fields of one block record (parse_block_record); compressed is None for an empty one."""
    index: int
    uncompressed_size: int
    width: int
    height: int
    flag: int
    compressed: bytes | None


class RecordKnobs(TypedDict, total=False):
    """The keyword arguments of block_record, for tests that keep them in a table (**knobs)."""
    width: int
    height: int
    flag: int | None
    size_field: int | None
    index_field: int | None
    be_len_delta: int
    uncompressed_size: int | None
    compressed: BytesLike | None
    name: str
    end_name: str
    level: int


# One decoded block of a chunk payload: (block index, its pixels or None for an empty record).
DecodedBlock: TypeAlias = tuple[int, Pixels | None]


def rgba_size(width: int = 256, height: int = 256) -> int:
    """Uncompressed size of a four-channel block: W * (H + 64) * 4."""
    return width * (height + 64) * 4


def _pack_bits(values: bytes, plane_bytes: int) -> bytes:
    """MSB-first bit plane: bit set where the byte is >= 128."""
    n = len(values)
    if n == 0:
        return bytes(plane_bytes)
    chars = values.translate(_BIT_CHARS) + b"0" * (-n % 8)
    packed = int(chars, 2).to_bytes(len(chars) // 8, "big")
    return packed[:plane_bytes].ljust(plane_bytes, b"\0")


def _unpack_bits(plane: BytesLike, count: int) -> bytes:
    if count == 0:
        return b""
    chars = format(int.from_bytes(plane, "big"), f"0{len(plane) * 8}b").encode("ascii")
    return chars[:count].translate(_CHAR_TO_BYTE)


def encode_layout(tile: Pixels, layout: str, plane_bytes: int | None = None) -> bytes:
    """Decompressed block bytes of a tile (Pixels) in "rgba", "alpha", "bits" or "bytes" layout."""
    w, h = tile.width, tile.height
    alpha = bytes(tile.data[3::4])
    if layout == "rgba":
        out = bytearray(rgba_size(w, h))
        out[64 * 4 * w:] = tile.to_bgra()
        if w == 256:
            out[0:w * h] = alpha
        else:
            for y in range(h):
                p = (y // 4) * 4 * w + (y % 4) * 256
                out[p:p + w] = alpha[y * w:(y + 1) * w]
        return bytes(out)
    if layout == "alpha":
        return alpha
    if plane_bytes is None:
        plane_bytes = default_plane_bytes(layout, w, h)
    red = bytes(tile.data[0::4])
    if layout == "bits":
        return _pack_bits(alpha, plane_bytes) + _pack_bits(red, plane_bytes)
    if layout == "bytes":
        return alpha[:plane_bytes].ljust(plane_bytes, b"\0") + red[:plane_bytes].ljust(plane_bytes, b"\0")
    raise ValueError(f"unknown layout {layout!r}")


def layout_size(layout: str, width: int = 256, height: int = 256, plane_bytes: int | None = None) -> int:
    """Length of the decompressed bytes of one block in a layout."""
    if layout == "rgba":
        return rgba_size(width, height)
    if layout == "alpha":
        return width * height
    if plane_bytes is None:
        plane_bytes = default_plane_bytes(layout, width, height)
    return 2 * plane_bytes


def decode_layout(raw: BytesLike, width: int, height: int, layout: str, plane_bytes: int | None = None) -> Pixels:
    """Pixels of one block from its decompressed bytes; raises ValueError when too short."""
    n = width * height
    need = layout_size(layout, width, height, plane_bytes)
    if len(raw) < need:
        raise ValueError(f"{layout} block data is {len(raw)} bytes, needs {need}")
    out = Pixels(width, height)
    alpha: BytesLike
    grey: BytesLike
    if layout == "rgba":
        stride = 4 * width
        out = Pixels.from_bgra(width, height, raw[64 * stride:64 * stride + height * stride])
        if width == 256:
            out.data[3::4] = raw[0:n]
        else:
            alpha = bytearray()
            for y in range(height):
                p = (y // 4) * stride + (y % 4) * 256
                alpha += raw[p:p + width]
            out.data[3::4] = alpha
        return out
    if layout == "alpha":
        out.data[:] = b"\xff\xff\xff\x00" * n
        out.data[3::4] = raw[:n]
        return out
    if plane_bytes is None:
        plane_bytes = default_plane_bytes(layout, width, height)
    if layout == "bits":
        alpha = _unpack_bits(raw[:plane_bytes], n)
        grey = _unpack_bits(raw[plane_bytes:2 * plane_bytes], n)
    else:
        alpha = raw[:n]
        grey = raw[plane_bytes:plane_bytes + n]
    for k in range(3):
        out.data[k::4] = grey
    out.data[3::4] = alpha
    return out


def block_record(index: int, raw: BytesLike | None = None, *, width: int = 256, height: int = 256,
                 flag: int | None = None, size_field: int | None = None, index_field: int | None = None,
                 be_len_delta: int = 0, uncompressed_size: int | None = None,
                 compressed: BytesLike | None = None, name: str = BEGIN_NAME, end_name: str = END_NAME,
                 level: int = 9) -> bytes:
    """One block record. raw None (and compressed None) gives the 104-byte empty record.

    Damage knobs: size_field, index_field, flag, be_len_delta (added to the big-endian C+4),
    uncompressed_size, compressed (used instead of zlib of raw), name/end_name."""
    has_data = raw is not None or compressed is not None
    if uncompressed_size is None:
        uncompressed_size = rgba_size(width, height) if raw is None else len(raw)
    if flag is None:
        flag = 1 if has_data else 0
    body = (name_bytes(name) + u32(index if index_field is None else index_field)
            + u32(uncompressed_size) + u32(width) + u32(height) + u32(flag))
    if has_data:
        if compressed is None:
            assert raw is not None  # has_data
            compressed = zlib.compress(raw, level)
        c = len(compressed)
        body += u32(c + 4 + be_len_delta) + u32le(c) + bytes(compressed)
    body += name_bytes(end_name)
    total = len(body) + 4
    return u32(total if size_field is None else size_field) + body


def trailers(n: int, statuses: Iterable[int] | None = None, checksums: Iterable[int] | None = None) -> bytes:
    """The BlockStatus and BlockCheckSum trailers (defaults: all 1 and all 0)."""
    statuses = [1] * n if statuses is None else list(statuses)
    checksums = [0] * n if checksums is None else list(checksums)
    return (name_bytes("BlockStatus") + u32(12) + u32(len(statuses)) + u32(4)
            + b"".join(u32(v) for v in statuses)
            + name_bytes("BlockCheckSum") + u32(12) + u32(len(checksums)) + u32(4)
            + b"".join(u32(v) for v in checksums))


def payload_from_records(records: Sequence[BytesLike], statuses: Iterable[int] | None = None,
                         checksums: Iterable[int] | None = None) -> bytes:
    """Records back to back followed by the two trailers."""
    return b"".join(records) + trailers(len(records), statuses, checksums)


class TileCache:
    """Compressed tile data by content digest, so identical tiles are compressed once.

    One process-wide store is shared by default (bounded by max_bytes of compressed data),
    which also makes rebuilding the same document cheap. Misses are compressed on a few
    threads (zlib releases the interpreter lock); the result does not depend on them."""

    def __init__(self, shared: bool = True, max_bytes: int = 256 << 20) -> None:
        self._store = _SHARED_STORE if shared else _Store()
        self.max_bytes = max_bytes

    def compressed_many(self, raws: Sequence[bytes]) -> list[bytes]:
        keys = [hashlib.blake2b(raw, digest_size=20).digest() for raw in raws]
        missing: dict[bytes, bytes] = {}
        for key, raw in zip(keys, raws):
            if key not in self._store and key not in missing:
                missing[key] = raw
        if missing:
            jobs = list(missing.items())
            if len(jobs) > 1:
                with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
                    comps = list(pool.map(lambda kv: zlib.compress(kv[1], 9), jobs))
            else:
                comps = [zlib.compress(jobs[0][1], 9)]
            found = {key: comp for (key, _raw), comp in zip(jobs, comps)}
        else:
            found = {}
        out = [found.get(key) or self._store[key] for key in keys]
        for key, comp in found.items():
            self._store[key] = comp
            self._store.size += len(comp)
        while self._store.size > self.max_bytes and self._store:
            self._store.size -= len(self._store.pop(next(iter(self._store))))
        return out


class _Store(dict[bytes, bytes]):
    size = 0


_SHARED_STORE = _Store()


def encode_records(pixels: Pixels, layout: str = "rgba", *, block_width: int = 256, block_height: int = 256,
                   plane_bytes: int | None = None, empty_record_for_transparent: bool = True,
                   cache: TileCache | None = None) -> list[bytes]:
    """Block records of a whole offscreen image, in block index order.

    A tile whose alpha is 0 everywhere becomes a 104-byte empty record (unless
    empty_record_for_transparent is False); edge tiles are padded with transparent black."""
    cache = cache or TileCache()
    w, h = pixels.width, pixels.height
    cols = (w + block_width - 1) // block_width
    rows = (h + block_height - 1) // block_height
    zero_alpha = bytes(block_width * block_height)
    # Every entry is replaced below: by an empty record or by its compressed tile.
    records = [b""] * (cols * rows)
    pending: list[tuple[int, bytes]] = []
    for r in range(rows):
        for c in range(cols):
            index = r * cols + c
            tile = pixels.crop(c * block_width, r * block_height, block_width, block_height)
            if empty_record_for_transparent and tile.data[3::4] == zero_alpha:
                records[index] = block_record(index, width=block_width, height=block_height)
            else:
                pending.append((index, encode_layout(tile, layout, plane_bytes)))
    comps = cache.compressed_many([raw for _i, raw in pending])
    for (index, raw), comp in zip(pending, comps):
        records[index] = block_record(index, raw, width=block_width, height=block_height, compressed=comp)
    return records


def empty_records(width: int, height: int, block_width: int = 256, block_height: int = 256) -> list[bytes]:
    cols = (width + block_width - 1) // block_width
    rows = (height + block_height - 1) // block_height
    rec = block_record(0, width=block_width, height=block_height)
    return [rec[:46] + u32(i) + rec[50:] for i in range(cols * rows)]


# --- decoding ---------------------------------------------------------------

def parse_block_record(data: BytesLike, pos: int, size: int) -> BlockRecord:
    """Fields of the record at pos whose attribute size is `size`; raises ValueError.

    Checks the size field, both names, and for data records that the two compressed
    lengths agree and the record is exactly C + 112 bytes."""
    if pos + 104 > len(data) or pos + size > len(data):
        raise ValueError("record runs past the payload")
    if be32(data, pos) != size:
        raise ValueError(f"size field {be32(data, pos)} != attribute size {size}")
    name, q = read_name(data, pos + 4)
    if name != BEGIN_NAME or q != pos + 46:
        raise ValueError(f"begin name {name!r}")
    rec: BlockRecord = {"index": be32(data, q), "uncompressed_size": be32(data, q + 4),
                        "width": be32(data, q + 8), "height": be32(data, q + 12), "flag": be32(data, q + 16),
                        "compressed": None}
    if rec["flag"] == 0:
        end = q + 20
        rec["compressed"] = None
    else:
        c = le32(data, q + 24)
        if be32(data, q + 20) != c + 4:
            raise ValueError(f"compressed lengths disagree: {be32(data, q + 20)} vs {c}+4")
        if size != c + 112:
            raise ValueError(f"record size {size} != {c} + 112")
        rec["compressed"] = bytes(data[q + 28:q + 28 + c])
        end = q + 28 + c
    if bytes(data[end:end + 38]) != END_MARKER:
        raise ValueError("end marker missing")
    if end + 38 != pos + size:
        raise ValueError(f"record is {end + 38 - pos} bytes, attribute says {size}")
    return rec


def parse_trailers(data: BytesLike, pos: int) -> tuple[list[int], list[int], int]:
    """(statuses, checksums, end position) of the trailers at pos; raises ValueError."""
    out = []
    for name in ("BlockStatus", "BlockCheckSum"):
        got, q = read_name(data, pos)
        if got != name:
            raise ValueError(f"trailer {name} missing")
        if q + 12 > len(data) or be32(data, q) != 12 or be32(data, q + 8) != 4:
            raise ValueError(f"trailer {name} malformed")
        n = be32(data, q + 4)
        if q + 12 + 4 * n > len(data):
            raise ValueError(f"trailer {name} cut off")
        out.append([be32(data, q + 12 + 4 * i) for i in range(n)])
        pos = q + 12 + 4 * n
    return out[0], out[1], pos


def decode_payload(data: BytesLike, attr: Attribute, strict: bool = True) -> list[DecodedBlock]:
    """[(index, Pixels or None)] for every block of an external chunk's data area.

    attr is a dict from parse_attribute. Strict: size fields, indices, both lengths, the
    inflated size, block geometry, the trailers (n entries, statuses 1, checksums 0) and the
    payload length are all checked; any fault raises ValueError naming the block."""
    layout = layout_of(attr)
    sizes = attr["block_sizes"]
    out: list[DecodedBlock] = []
    pos = 0
    for i, size in enumerate(sizes):
        try:
            rec = parse_block_record(data, pos, size)
            if rec["index"] != i:
                raise ValueError(f"index field {rec['index']}")
            w, h = rec["width"], rec["height"]
            if strict and (w, h) != (attr["block_width"], attr["block_height"]):
                raise ValueError(f"block geometry {w}x{h}")
            if rec["compressed"] is None:
                if strict and size != EMPTY_RECORD_SIZE:
                    raise ValueError(f"empty record of {size} bytes")
                out.append((i, None))
            else:
                raw = zlib.decompress(rec["compressed"])
                if len(raw) != rec["uncompressed_size"]:
                    raise ValueError(f"inflates to {len(raw)}, record says {rec['uncompressed_size']}")
                if strict and len(raw) != layout_size(layout, w, h, attr["plane_bytes"]):
                    raise ValueError(f"{len(raw)} bytes for a {layout} block")
                out.append((i, decode_layout(raw, w, h, layout, attr["plane_bytes"])))
        except (ValueError, zlib.error) as e:
            raise ValueError(f"block {i}: {e}") from None
        pos += size
    if strict:
        statuses, checksums, end = parse_trailers(data, pos)
        if statuses != [1] * len(sizes) or checksums != [0] * len(sizes):
            raise ValueError("trailers must hold status 1 and checksum 0 for every block")
        if end != len(data):
            raise ValueError(f"{len(data) - end} bytes after the trailers")
    return out


def assemble_blocks(blocks: Iterable[DecodedBlock], attr: Attribute) -> Pixels:
    """Pixels of the whole offscreen from decoded blocks, over the initial colour."""
    w, h = attr["width"], attr["height"]
    if attr["has_init_color"]:
        c = attr["init_color"]
        img = Pixels.fill(w, h, ((c >> 24) & 255, (c >> 16) & 255, (c >> 8) & 255, c & 255))
    else:
        img = Pixels(w, h)
    cols = attr["cols"]
    for i, px in blocks:
        if px is None or cols == 0:
            continue
        img.paste(px, (i % cols) * px.width, (i // cols) * px.height)
    return img
