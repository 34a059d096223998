"""Offscreen attribute values: the 16-byte header and the sections Parameter, InitColor, BlockSize."""

import struct
from collections.abc import Mapping, Sequence
from typing import NotRequired, TypedDict

from .binary import BytesLike, be32, name_bytes, u32
from .pixels import Rgba

EMPTY_RECORD_SIZE = 104
PARAMETER_LEN = 102
HEADER_LEN = 16

# layout name -> (num_channels, bit_depth)
LAYOUTS = {"rgba": (4, 8), "alpha": (0, 8), "bits": (1, 1), "bytes": (1, 8)}

# Deterministic non-zero bytes for the fields no reader interprets, so that rewrites can be
# checked to carry them unchanged.
DEFAULT_PARAM_FILLER = bytes((i * 37 + 11) % 251 + 1 for i in range(40))
DEFAULT_INIT_FILLER = bytes((0x5A, 0x01, 0x02, 0x03, 0xC3, 0x04, 0x05, 0x06))
DEFAULT_BLOCKSIZE_FIELD30 = 0x0000A11C


class LayoutFields(TypedDict):
    """The attribute_bytes arguments that select a block layout."""
    num_channels: int
    bit_depth: int
    plane_bytes: int


class Attribute(TypedDict):
    """A decoded Offscreen.Attribute value (parse_attribute)."""
    width: int
    height: int
    cols: int
    rows: int
    color_mode: int
    num_channels: int
    bit_depth: int
    plane_bytes: int
    block_height: int
    block_width: int
    param_raw: bytes
    param_filler: bytes
    has_init_color: bool
    init_flag: int
    init_color: int
    init_extra: list[int]
    init_raw: bytes
    init_filler: bytes
    blocksize_field22: int
    blocksize_field30: int
    block_sizes: list[int]
    block_offsets: list[int]
    blocksize_raw: bytes
    trailing: bytes
    header: tuple[int, int, int, int]


class AttributeArgs(TypedDict):
    """The arguments of attribute_bytes, for tests that keep them in a table (**kw)."""
    width: int
    height: int
    num_channels: NotRequired[int]
    bit_depth: NotRequired[int]
    plane_bytes: NotRequired[int | None]
    color_mode: NotRequired[int]
    block_width: NotRequired[int]
    block_height: NotRequired[int]
    init_color: NotRequired[Rgba | int | None]
    init_flag: NotRequired[int | None]
    init_extra: NotRequired[Sequence[int]]
    block_sizes: NotRequired[Sequence[int] | None]
    cols: NotRequired[int | None]
    rows: NotRequired[int | None]
    name_override: NotRequired[Mapping[str, str | bytes | bytearray] | None]
    trailing: NotRequired[BytesLike]
    param_filler: NotRequired[BytesLike]
    init_filler: NotRequired[BytesLike]
    blocksize_field22: NotRequired[int]
    blocksize_field30: NotRequired[int]
    header: NotRequired[Sequence[int] | None]


def default_plane_bytes(layout: str, block_width: int = 256, block_height: int = 256) -> int:
    n = block_width * block_height
    return (n + 7) // 8 if layout == "bits" else n


def layout_fields(layout: str, block_width: int = 256, block_height: int = 256) -> LayoutFields:
    """num_channels, bit_depth and plane_bytes for one of "rgba", "alpha", "bits", "bytes"."""
    if layout not in LAYOUTS:
        raise ValueError(f"unknown layout {layout!r}")
    nc, bd = LAYOUTS[layout]
    return {"num_channels": nc, "bit_depth": bd,
            "plane_bytes": default_plane_bytes(layout, block_width, block_height)}


def layout_of(attr: Attribute) -> str:
    """The block layout an attribute (as returned by parse_attribute) selects."""
    if attr["num_channels"] == 4:
        return "rgba"
    if attr["num_channels"] == 0:
        return "alpha"
    return "bits" if attr["bit_depth"] == 1 else "bytes"


def rgba_word(color: Rgba | int) -> int:
    """0xRRGGBBAA from an (r, g, b, a) tuple or an int."""
    if isinstance(color, int):
        return color & 0xFFFFFFFF
    r, g, b, a = color
    return (r << 24) | (g << 16) | (b << 8) | a


def _name(section: str, name_override: Mapping[str, str | bytes | bytearray] | None) -> bytes | bytearray:
    if name_override and section in name_override:
        v = name_override[section]
        return v if isinstance(v, (bytes, bytearray)) else name_bytes(v)
    return name_bytes(section)


def _filler(data: BytesLike, n: int) -> bytes:
    data = bytes(data)
    if len(data) < n:
        data = (data * (n // max(1, len(data)) + 1)) if data else bytes(n)
    return data[:n]


def attribute_bytes(width: int, height: int, *, num_channels: int = 4, bit_depth: int = 8,
                    plane_bytes: int | None = None, color_mode: int = 0, block_width: int = 256,
                    block_height: int = 256, init_color: Rgba | int | None = None, init_flag: int | None = None,
                    init_extra: Sequence[int] = (), block_sizes: Sequence[int] | None = None,
                    cols: int | None = None, rows: int | None = None,
                    name_override: Mapping[str, str | bytes | bytearray] | None = None,
                    trailing: BytesLike = b"", param_filler: BytesLike = DEFAULT_PARAM_FILLER,
                    init_filler: BytesLike = DEFAULT_INIT_FILLER, blocksize_field22: int = 12,
                    blocksize_field30: int = DEFAULT_BLOCKSIZE_FIELD30,
                    header: Sequence[int] | None = None) -> bytes:
    """An Offscreen.Attribute value.

    block_sizes None means one empty record (104) per block; init_color is (r, g, b, a) or
    0xRRGGBBAA (sets the flag) or None; name_override maps a section name to a replacement
    name (str, encoded with its own length, or raw bytes); header replaces the four header
    numbers; trailing is appended after the BlockSize section."""
    if cols is None:
        cols = (width + block_width - 1) // block_width if block_width else 0
    if rows is None:
        rows = (height + block_height - 1) // block_height if block_height else 0
    if plane_bytes is None:
        plane_bytes = block_width * block_height
        if num_channels not in (0, 4) and bit_depth == 1:
            plane_bytes = (plane_bytes + 7) // 8
    if block_sizes is None:
        block_sizes = [EMPTY_RECORD_SIZE] * (cols * rows)
    pf = _filler(param_filler, 40)
    inf = _filler(init_filler, 8)

    param = (_name("Parameter", name_override) + u32(width) + u32(height) + u32(cols) + u32(rows)
             + u32(color_mode) + pf[0:4] + u32(num_channels) + u32(bit_depth) + u32(plane_bytes)
             + pf[4:24] + u32(block_height) + u32(block_width) + pf[24:40])
    if init_flag is None:
        init_flag = 0 if init_color is None else 1
    color = 0 if init_color is None else rgba_word(init_color)
    init = (_name("InitColor", name_override) + inf[0:4] + u32(init_flag) + u32(color)
            + u32(len(init_extra)) + inf[4:8] + b"".join(u32(v) for v in init_extra))
    bsz = (_name("BlockSize", name_override) + u32(blocksize_field22) + u32(len(block_sizes))
           + u32(blocksize_field30) + b"".join(u32(v) for v in block_sizes))
    if header is None:
        header = (HEADER_LEN, len(param), len(init), len(bsz))
    return b"".join(u32(v) for v in header) + param + init + bsz + bytes(trailing)


def _section_name_ok(data: bytes, pos: int, name: str, strict: bool) -> bool:
    low = bytes(data[pos + 5:pos + 22:2])
    if low != name.encode("ascii"):
        return False
    if strict:
        count, = struct.unpack_from(">I", data, pos)
        return count == 9 and data[pos + 4:pos + 22:2] == bytes(9)
    return True


def _section_end(data: bytes, pos: int, name: str, strict: bool, fixed: int, count_at: int | None) -> int:
    """End of the section at pos: `fixed` bytes plus 4 per entry of the count stored at
    count_at (None: no entries); raises ValueError when it is missing or cut off."""
    n = len(data)
    if n - pos < 22 or not _section_name_ok(data, pos, name, strict):
        raise ValueError(f"{name} section missing")
    if n - pos < fixed:
        raise ValueError(f"{name} section truncated")
    end: int = pos + fixed + (0 if count_at is None else 4 * struct.unpack_from(">I", data, pos + count_at)[0])
    if end > n:
        raise ValueError(f"{name} section truncated")
    return end


def parse_attribute(data: BytesLike, strict: bool = True) -> Attribute:
    """Decodes an attribute value into a dict; raises ValueError.

    strict=False follows the lenient reading rules (header not read, names by low bytes,
    trailing bytes ignored); strict=True also demands a well-formed value: header lengths
    that match the sections and the total, exact names, N = cols*rows, cols and rows that
    fit the size, and no trailing bytes."""
    data = bytes(data)
    n = len(data)
    if n < HEADER_LEN:
        raise ValueError("attribute shorter than 16 bytes")

    def f(base: int, off: int) -> int:
        return be32(data, base + off)

    # p, i and b: where the Parameter, InitColor and BlockSize sections start.
    p = HEADER_LEN
    pend = _section_end(data, p, "Parameter", strict, PARAMETER_LEN, None)
    i = pend
    iend = _section_end(data, i, "InitColor", strict, 42, 34)
    b = iend
    end = _section_end(data, b, "BlockSize", strict, 34, 26)
    sizes: list[int] = list(struct.unpack_from(f">{f(b, 26)}I", data, b + 34))
    offsets, acc = [], 0
    for size in sizes:
        offsets.append(acc)
        acc += size
    out: Attribute = {
        "width": f(p, 22), "height": f(p, 26), "cols": f(p, 30), "rows": f(p, 34), "color_mode": f(p, 38),
        "num_channels": f(p, 46), "bit_depth": f(p, 50), "plane_bytes": f(p, 54),
        "block_height": f(p, 78), "block_width": f(p, 82),
        "param_raw": data[p:pend],
        "param_filler": data[p + 42:p + 46] + data[p + 58:p + 78] + data[p + 86:p + 102],
        "has_init_color": f(i, 26) != 0, "init_flag": f(i, 26), "init_color": f(i, 30),
        "init_extra": list(struct.unpack_from(f">{f(i, 34)}I", data, i + 42)),
        "init_raw": data[i:iend], "init_filler": data[i + 22:i + 26] + data[i + 38:i + 42],
        "blocksize_field22": f(b, 22), "blocksize_field30": f(b, 30), "block_sizes": sizes,
        "block_offsets": offsets, "blocksize_raw": data[b:end], "trailing": data[end:],
        "header": struct.unpack_from(">4I", data, 0),
    }
    if strict:
        _strict_checks(out, n)
    return out


def _strict_checks(a: Attribute, n: int) -> None:
    hdr = a["header"]
    want = (HEADER_LEN, PARAMETER_LEN, len(a["init_raw"]), len(a["blocksize_raw"]))
    if hdr != want:
        raise ValueError(f"attribute header {hdr} does not match sections {want}")
    if a["trailing"]:
        raise ValueError(f"{len(a['trailing'])} bytes after the BlockSize section")
    if sum(want) != n:
        raise ValueError("attribute length is not the sum of its sections")
    bw, bh = a["block_width"], a["block_height"]
    if bw == 0 or bh == 0:
        raise ValueError("block size 0")
    if a["cols"] != (a["width"] + bw - 1) // bw or a["rows"] != (a["height"] + bh - 1) // bh:
        raise ValueError(f"block grid {a['cols']}x{a['rows']} does not fit {a['width']}x{a['height']}")
    if len(a["block_sizes"]) != a["cols"] * a["rows"]:
        raise ValueError(f"{len(a['block_sizes'])} block sizes for {a['cols']}x{a['rows']} blocks")
