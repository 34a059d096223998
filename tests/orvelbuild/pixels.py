"""RGBA pixel buffers (straight alpha) and generated test content."""

import math
import random
from collections.abc import Callable, Sequence
from typing import Self, TypeAlias

from .binary import BytesLike

# One pixel's (red, green, blue, alpha), as a tuple, list or bytes.
Rgba: TypeAlias = Sequence[int]


class Pixels:
    """width x height pixels, 4 bytes each (red, green, blue, alpha), rows top to bottom."""

    __slots__ = ("width", "height", "data")

    def __init__(self, width: int, height: int, data: BytesLike | None = None) -> None:
        if width < 0 or height < 0:
            raise ValueError("negative size")
        self.width = int(width)
        self.height = int(height)
        size = self.width * self.height * 4
        if data is None:
            self.data = bytearray(size)
        else:
            if len(data) != size:
                raise ValueError(f"pixel data is {len(data)} bytes, expected {size}")
            self.data = bytearray(data)

    @classmethod
    def fill(cls, width: int, height: int, rgba: Rgba) -> Self:
        return cls(width, height, bytes(rgba) * (width * height))

    @classmethod
    def from_fn(cls, width: int, height: int, fn: Callable[[int, int], Rgba]) -> Self:
        out = bytearray(width * height * 4)
        p = 0
        for y in range(height):
            for x in range(width):
                out[p:p + 4] = bytes(fn(x, y))
                p += 4
        return cls(width, height, out)

    @classmethod
    def from_bgra(cls, width: int, height: int, data: BytesLike) -> Self:
        px = cls(width, height, data)
        px.data[0::4], px.data[2::4] = px.data[2::4], px.data[0::4]
        return px

    def to_bgra(self) -> bytes:
        out = bytearray(self.data)
        out[0::4], out[2::4] = self.data[2::4], self.data[0::4]
        return bytes(out)

    def get(self, x: int, y: int) -> tuple[int, ...]:
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError((x, y))
        p = (y * self.width + x) * 4
        return tuple(self.data[p:p + 4])

    def set(self, x: int, y: int, rgba: Rgba) -> None:
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError((x, y))
        p = (y * self.width + x) * 4
        self.data[p:p + 4] = bytes(rgba)

    def row(self, y: int) -> bytes:
        """The bytes of row y."""
        stride = self.width * 4
        return bytes(self.data[y * stride:(y + 1) * stride])

    def alpha(self) -> bytes:
        """The alpha bytes of every pixel, in pixel order."""
        return bytes(self.data[3::4])

    def crop(self, x: int, y: int, width: int, height: int) -> "Pixels":
        """The given rectangle; parts outside this image are transparent black."""
        out = Pixels(width, height)
        x0, x1 = max(x, 0), min(x + width, self.width)
        if x0 >= x1:
            return out
        stride = self.width * 4
        n = (x1 - x0) * 4
        dst_x = (x0 - x) * 4
        for j in range(max(0, -y), min(height, self.height - y)):
            src = (y + j) * stride + x0 * 4
            dst = j * width * 4 + dst_x
            out.data[dst:dst + n] = self.data[src:src + n]
        return out

    def paste(self, other: "Pixels", x: int, y: int) -> Self:
        """Copies `other` into this image with its top-left at (x, y), clipped; replaces pixels."""
        x0, x1 = max(x, 0), min(x + other.width, self.width)
        if x0 >= x1:
            return self
        n = (x1 - x0) * 4
        for j in range(max(0, -y), min(other.height, self.height - y)):
            src = j * other.width * 4 + (x0 - x) * 4
            dst = ((y + j) * self.width + x0) * 4
            self.data[dst:dst + n] = other.data[src:src + n]
        return self

    def copy(self) -> "Pixels":
        return Pixels(self.width, self.height, self.data)

    def is_transparent(self) -> bool:
        return self.data[3::4].count(0) == self.width * self.height

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Pixels):
            return NotImplemented
        return (self.width, self.height) == (other.width, other.height) and self.data == other.data

    def __repr__(self) -> str:
        return f"Pixels({self.width}x{self.height})"

    def first_difference(self, other: "Pixels") -> tuple[object, ...] | None:
        """(x, y, mine, theirs) of the first differing pixel, or None; sizes must match."""
        if (self.width, self.height) != (other.width, other.height):
            return ("size", (self.width, self.height), (other.width, other.height))
        if self.data == other.data:
            return None
        for p in range(0, len(self.data), 4):
            if self.data[p:p + 4] != other.data[p:p + 4]:
                i = p // 4
                return (i % self.width, i // self.width,
                        tuple(self.data[p:p + 4]), tuple(other.data[p:p + 4]))
        return None


def scale_nearest(px: Pixels, width: int, height: int) -> Pixels:
    """Nearest-neighbour resize, same sampling as a thumbnail read back at layer size."""
    out = Pixels(width, height)
    if px.width == 0 or px.height == 0:
        return out
    xs = [min(x * px.width // width, px.width - 1) for x in range(width)]
    cols = bytearray()
    for y in range(height):
        sy = min(y * px.height // height, px.height - 1)
        src = px.data[sy * px.width * 4:(sy + 1) * px.width * 4]
        row = bytearray(width * 4)
        for x, sx in enumerate(xs):
            row[x * 4:x * 4 + 4] = src[sx * 4:sx * 4 + 4]
        cols += row
    out.data[:] = cols
    return out


# --- generated painting-like content ---------------------------------------

def _shift_table(d: int) -> bytes:
    return bytes(min(255, max(0, v + d)) for v in range(256))


def _over(data: bytearray, p: int, rgb: Sequence[int], a: int) -> None:
    """Source-over of one straight-alpha pixel onto data[p:p+4]."""
    if a <= 0:
        return
    da = data[p + 3]
    if da == 0 or a >= 255:
        data[p:p + 3] = bytes(rgb)
        data[p + 3] = a
        return
    sa = a / 255.0
    ba = da / 255.0
    oa = sa + ba * (1 - sa)
    for k in range(3):
        data[p + k] = int(round((rgb[k] * sa + data[p + k] * ba * (1 - sa)) / oa))
    data[p + 3] = int(round(oa * 255))


def _draw_ellipse(img: Pixels, rng: random.Random, cx: float, cy: float, a: float, b: float, theta: float,
                  c0: Sequence[int], c1: Sequence[int], alpha: int, tables: dict[int, bytes]) -> None:
    w, h, data = img.width, img.height, img.data
    c, s = math.cos(theta), math.sin(theta)
    half_w = math.sqrt((a * c) ** 2 + (b * s) ** 2)
    half_h = math.sqrt((a * s) ** 2 + (b * c) ** 2)
    bx0 = max(0, int(math.floor(cx - half_w)))
    bx1 = min(w, int(math.ceil(cx + half_w)) + 1)
    by0 = max(0, int(math.floor(cy - half_h)))
    by1 = min(h, int(math.ceil(cy + half_h)) + 1)
    if bx0 >= bx1 or by0 >= by1:
        return
    bw = bx1 - bx0
    # Horizontal colour gradient across the shape, built once.
    tpl = bytearray(bw * 4)
    for k in range(3):
        tpl[k::4] = bytes(int(c0[k] + (c1[k] - c0[k]) * i / max(1, bw - 1)) for i in range(bw))
    ia2, ib2 = 1.0 / (a * a), 1.0 / (b * b)
    qa = c * c * ia2 + s * s * ib2
    qb_k = 2 * c * s * (ia2 - ib2)
    qc_k = s * s * ia2 + c * c * ib2
    amp = rng.randint(10, 60)
    feather = rng.uniform(0.8, 4.0)
    stride = w * 4
    for y in range(by0, by1):
        dy = y + 0.5 - cy
        qb = qb_k * dy
        qc = qc_k * dy * dy - 1.0
        disc = qb * qb - 4 * qa * qc
        if disc <= 0:
            continue
        r = math.sqrt(disc)
        xl = cx + (-qb - r) / (2 * qa)
        xr = cx + (-qb + r) / (2 * qa)
        # Vertical soft falloff near the top and bottom of the span.
        vf = min(1.0, r / (2 * qa) / feather)
        row_alpha = int(alpha * vf)
        if row_alpha <= 0:
            continue
        il = max(bx0, int(math.ceil(xl + feather)))
        ir = min(bx1, int(math.floor(xr - feather)))
        d = int(amp * dy / max(half_h, 1.0))
        tab = tables.get(d)
        if tab is None:
            tab = tables[d] = _shift_table(d)
        if il < ir:
            seg = bytearray(tpl[(il - bx0) * 4:(ir - bx0) * 4].translate(tab))
            seg[3::4] = bytes((row_alpha,)) * (ir - il)
            p = y * stride + il * 4
            data[p:p + len(seg)] = seg
        # Antialiased, feathered ends, composited over what is there.
        for x in range(max(bx0, int(math.floor(xl))), min(bx1, max(il, int(math.floor(xl))))):
            cov = min(1.0, max(0.0, (x + 0.5 - xl) / feather))
            q = (x - bx0) * 4
            rgb = [tab[tpl[q]], tab[tpl[q + 1]], tab[tpl[q + 2]]]
            _over(data, y * stride + x * 4, rgb, int(row_alpha * cov))
        for x in range(max(bx0, ir, il), min(bx1, int(math.ceil(xr)))):
            cov = min(1.0, max(0.0, (xr - x - 0.5) / feather))
            q = (x - bx0) * 4
            rgb = [tab[tpl[q]], tab[tpl[q + 1]], tab[tpl[q + 2]]]
            _over(data, y * stride + x * 4, rgb, int(row_alpha * cov))


def painting(width: int, height: int, seed: int, coverage: float = 0.3) -> Pixels:
    """Deterministic painting-like pixels: soft blobs and strokes with smooth gradients and
    antialiased edges over about `coverage` of the area; the rest has alpha 0."""
    rng = random.Random(seed)
    img = Pixels(width, height)
    total = width * height
    if total == 0 or coverage <= 0:
        return img
    target = min(1.0, coverage) * total
    tables: dict[int, bytes] = {}
    drawn = 0.0
    for _round in range(6):
        while drawn < target:
            mean = max(target / 12.0, 16.0)
            ab = mean / math.pi * rng.uniform(0.5, 1.5)
            stroke = rng.random() < 0.4
            ratio = rng.uniform(4.0, 12.0) if stroke else rng.uniform(1.0, 2.5)
            a = math.sqrt(ab * ratio)
            b = max(1.0, math.sqrt(ab / ratio))
            cx = rng.uniform(0, width)
            cy = rng.uniform(0, height)
            theta = rng.uniform(0, math.pi)
            c0 = [rng.randint(0, 255) for _ in range(3)]
            c1 = [min(255, max(0, v + rng.randint(-90, 90))) for v in c0]
            alpha = 255 if rng.random() < 0.7 else rng.randint(120, 240)
            _draw_ellipse(img, rng, cx, cy, a, b, theta, c0, c1, alpha, tables)
            drawn += math.pi * a * b
        covered = total - img.data[3::4].count(0)
        if covered >= 0.9 * target:
            break
        drawn = covered
    return img
