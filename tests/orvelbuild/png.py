"""A tiny PNG writer (RGBA, filter 0, one IDAT) and reader (8-bit RGB/RGBA, all filters)."""

import struct
import zlib

from .binary import BytesLike
from .pixels import Pixels

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunk(ctype: str | bytes, data: bytes) -> bytes:
    ctype = ctype.encode("ascii") if isinstance(ctype, str) else ctype
    return struct.pack(">I", len(data)) + ctype + data + struct.pack(">I", zlib.crc32(ctype + data))


def png_encode(pixels: Pixels, level: int = 9) -> bytes:
    """PNG bytes of a Pixels image: IHDR (8-bit RGBA), one IDAT, IEND."""
    w, h = pixels.width, pixels.height
    if w == 0 or h == 0:
        raise ValueError("empty image")
    stride = w * 4
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        raw += pixels.data[y * stride:(y + 1) * stride]
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    return SIGNATURE + png_chunk("IHDR", ihdr) + png_chunk("IDAT", zlib.compress(bytes(raw), level)) \
        + png_chunk("IEND", b"")


def png_chunks(data: BytesLike) -> list[tuple[str, bytes]]:
    """[(type, data)] of a PNG file; checks signature and every CRC."""
    if data[:8] != SIGNATURE:
        raise ValueError("not a PNG")
    out: list[tuple[str, bytes]] = []
    p = 8
    while p < len(data):
        if p + 12 > len(data):
            raise ValueError("truncated chunk")
        n, = struct.unpack_from(">I", data, p)
        ctype = bytes(data[p + 4:p + 8])
        body = bytes(data[p + 8:p + 8 + n])
        if len(body) != n or p + 12 + n > len(data):
            raise ValueError("truncated chunk")
        crc, = struct.unpack_from(">I", data, p + 8 + n)
        if crc != zlib.crc32(ctype + body):
            raise ValueError(f"bad CRC in {ctype!r}")
        out.append((ctype.decode("latin-1"), body))
        p += 12 + n
        if ctype == b"IEND":
            break
    return out


def _paeth(a: int, b: int, c: int) -> int:
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_decode(data: BytesLike) -> Pixels:
    """Pixels of an 8-bit, non-interlaced RGB or RGBA PNG."""
    chunks = png_chunks(data)
    if not chunks or chunks[0][0] != "IHDR":
        raise ValueError("IHDR missing")
    w, h, depth, ctype, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if depth != 8 or ctype not in (2, 6) or interlace != 0:
        raise ValueError(f"unsupported PNG (depth {depth}, colour type {ctype})")
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(b"".join(body for t, body in chunks if t == "IDAT"))
    stride = w * bpp
    if len(raw) != h * (stride + 1):
        raise ValueError("wrong image data length")
    prev = bytearray(stride)
    out = bytearray()
    for y in range(h):
        f = raw[y * (stride + 1)]
        cur = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for i in range(bpp, stride):
                cur[i] = (cur[i] + cur[i - bpp]) & 255
        elif f == 2:
            for i in range(stride):
                cur[i] = (cur[i] + prev[i]) & 255
        elif f == 3:
            for i in range(stride):
                left = cur[i - bpp] if i >= bpp else 0
                cur[i] = (cur[i] + ((left + prev[i]) >> 1)) & 255
        elif f == 4:
            for i in range(stride):
                left = cur[i - bpp] if i >= bpp else 0
                up_left = prev[i - bpp] if i >= bpp else 0
                cur[i] = (cur[i] + _paeth(left, prev[i], up_left)) & 255
        elif f != 0:
            raise ValueError(f"bad filter type {f}")
        out += cur
        prev = cur
    if bpp == 3:
        rgba = bytearray(w * h * 4)
        for k in range(3):
            rgba[k::4] = out[k::3]
        rgba[3::4] = b"\xff" * (w * h)
        out = rgba
    return Pixels(w, h, out)
