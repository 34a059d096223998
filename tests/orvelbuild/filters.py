"""Filter-layer records and text-layer attribute blobs."""

import struct
from collections.abc import Iterable, Sequence
from typing import TypeAlias

from .binary import BytesLike

# A text bounding box: (left, top, right, bottom), right and bottom inclusive.
BBox: TypeAlias = tuple[int, int, int, int]
FILTER_BRIGHTNESS = 1
FILTER_TONE_CURVE = 3
FILTER_HUE = 4
FILTER_INVERT = 6
FILTER_THRESHOLD = 8


def filter_record(type: int, params_i32: Iterable[int] = (), n: int | None = None, tail: BytesLike = b"") -> bytes:
    """Filter type, parameter length n (default 4 per parameter), signed 32-bit parameters."""
    params = b"".join(struct.pack(">i", v) for v in params_i32) + bytes(tail)
    return struct.pack(">II", type, len(params) if n is None else n) + params


def tone_curve_record(points: Sequence[tuple[int, int]], n: int | None = None, k: int | None = None,
                      type: int = FILTER_TONE_CURVE) -> bytes:
    """Tone curve: K (16-bit), then K (input, output) pairs of 16-bit values (65535 = 255)."""
    body = struct.pack(">H", len(points) if k is None else k)
    body += b"".join(struct.pack(">HH", x, y) for x, y in points)
    return struct.pack(">II", type, len(body) if n is None else n) + body


def text_attributes(bbox: BBox, *, before: Sequence[tuple[int, bytes]] | None = None,
                    after: Sequence[tuple[int, bytes]] | None = None) -> bytes:
    """A TextLayerAttributes blob: little-endian (tag, length, payload) records, with the
    bounding-box record (tag 42, length 16, left, top, right, bottom) at an unaligned offset.

    bbox = (left, top, right, bottom), right and bottom inclusive."""
    if before is None:
        before = [(3, struct.pack("<i", 7)), (11, b"\x01\x02\x03"),
                  (42, struct.pack("<ii", 1, 1)), (29, struct.pack("<iiii", 5, 6, 1000, 8) + b"\x00")]
    if after is None:
        after = [(17, struct.pack("<ii", -1, 2))]
    def rec(tag: int, payload: bytes) -> bytes:
        return struct.pack("<ii", tag, len(payload)) + payload
    body = b"".join(rec(t, p) for t, p in before)
    if len(body) % 4 == 0:
        body += rec(5, b"\x00")
    l, t, r, b = bbox
    body += rec(42, struct.pack("<iiii", l, t, r, b))
    return body + b"".join(rec(t, p) for t, p in after)
