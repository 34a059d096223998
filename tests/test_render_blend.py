"""Blend modes through merged_image against a small reference written from the formulas.

Each document is a backdrop layer (normal, over the transparent canvas, which gives the
backdrop exactly) and a source layer in the mode under test, one pixel pair per column."""

import math
from collections.abc import Callable, Sequence

import pytest

from fixture_types import OpenDoc
from orvelbuild import Doc, Pixels, Raster, Rgba

# --- reference: double precision in Python floats, store rule with ties to even ---


def store(v: float) -> int:
    if v != v or v <= 0:
        return 0
    if v >= 255:
        return 255
    return int(round(v))


def clamp01(v: float) -> float:
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def burn(b: float, s: float) -> float:
    return 0.0 if s <= 0 else 1 - min(1, (1 - b) / max(s, 1e-9))


def dodge(b: float, s: float) -> float:
    return 1.0 if s >= 1 else min(1, b / max(1 - s, 1e-9))


def soft_light(b: float, s: float) -> float:
    if s <= 0.5:
        return b - (1 - 2 * s) * b * (1 - b)
    d = ((16 * b - 12) * b + 4) * b if b <= 0.25 else math.sqrt(max(b, 0))
    return b + (2 * s - 1) * (d - b)


SEPARABLE: dict[int, Callable[[float, float], float]] = {
    1: lambda b, s: min(b, s),
    2: lambda b, s: b * s,
    3: burn,
    4: lambda b, s: b + s - 1,
    5: lambda b, s: b - s,
    7: lambda b, s: max(b, s),
    8: lambda b, s: b + s - b * s,
    9: dodge,
    10: dodge,
    11: lambda b, s: b + s,
    12: lambda b, s: b + s,
    14: lambda b, s: 2 * s * b if b <= 0.5 else 1 - 2 * (1 - s) * (1 - b),
    15: soft_light,
    16: lambda b, s: 2 * b * s if s <= 0.5 else 1 - 2 * (1 - b) * (1 - s),
    17: lambda b, s: burn(b, 2 * s) if s <= 0.5 else dodge(b, 2 * (s - 0.5)),
    18: lambda b, s: 2 * s + b - 1,
    19: lambda b, s: min(b, 2 * s) if s <= 0.5 else max(b, 2 * s - 1),
    20: lambda b, s: 1.0 if b + s >= 1 else 0.0,
    21: lambda b, s: abs(b - s),
    22: lambda b, s: b + s - 2 * b * s,
    36: lambda b, s: b / max(s, 1e-9),
}


def lum(c: Sequence[float]) -> float:
    return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]


def sat(c: Sequence[float]) -> float:
    return max(c) - min(c)


def set_sat(c: Sequence[float], s: float) -> list[float]:
    mx, mn = max(c), min(c)
    if mx > mn:
        return [(v - mn) * s / (mx - mn) for v in c]
    return [0.0, 0.0, 0.0]


def fit_color(c: list[float]) -> list[float]:
    l, n, x = lum(c), min(c), max(c)
    if n < 0:
        c = [l + (v - l) * l / max(l - n, 1e-9) for v in c]
    if x > 1:
        c = [l + (v - l) * (1 - l) / max(x - l, 1e-9) for v in c]
    return c


def set_lum(c: Sequence[float], l: float) -> list[float]:
    d = l - lum(c)
    return fit_color([v + d for v in c])


def blend_color(mode: int, cb: list[float], cs: list[float]) -> list[float]:
    if mode in SEPARABLE:
        return [clamp01(SEPARABLE[mode](b, s)) for b, s in zip(cb, cs)]
    if mode == 6:
        return cb if lum(cb) <= lum(cs) else cs
    if mode == 13:
        return cb if lum(cb) >= lum(cs) else cs
    whole: dict[int, Callable[[], list[float]]] = {
        23: lambda: set_lum(set_sat(cs, sat(cb)), lum(cb)),
        24: lambda: set_lum(set_sat(cb, sat(cs)), lum(cb)),
        25: lambda: set_lum(cs, lum(cb)),
        26: lambda: set_lum(cb, lum(cs)),
    }
    if mode in whole:
        return [clamp01(v) for v in whole[mode]()]
    return cs


def composite_pixel(mode: int, src: Rgba, dst: Rgba) -> tuple[int, ...]:
    """One source pixel over one destination pixel, both RGBA tuples; returns the new destination."""
    a_s, a_b = src[3] / 255, dst[3] / 255
    if a_s <= 0 and mode not in (10, 12):
        return tuple(dst)
    cs = [v / 255 for v in src[:3]]
    cb = [v / 255 for v in dst[:3]]
    a_o = (1 - a_s) * a_b + a_s
    if mode in (10, 12):
        x = blend_color(mode, cb, [a_s * v for v in cs])
        co = [(a_s * (1 - a_b) * s + a_b * xv) / max(a_o, 1e-9) for s, xv in zip(cs, x)]
    else:
        x = blend_color(mode, cb, cs)
        co = [((1 - a_s) * a_b * b + ((1 - a_b) * a_s * s + a_s * a_b * xv)) / max(a_o, 1e-9)
              for b, s, xv in zip(cb, cs, x)]
    if a_o <= 0:
        co = [0.0, 0.0, 0.0]
    return tuple(store(v * 255) for v in co) + (store(a_o * 255),)


# --- documents ---

MODES = list(range(0, 38)) + [-1, 1000]
ALPHAS = (0, 1, 127, 128, 254, 255)
COLOURS = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (1, 127, 254), (128, 64, 200), (30, 250, 128),
           (254, 1, 127), (200, 200, 20)]


def pixel_pairs() -> list[tuple[Rgba, Rgba]]:
    """(source, backdrop) pairs: every pair of edge alphas with varied colours, plus ties."""
    pairs: list[tuple[Rgba, Rgba]] = []
    k = 0
    for a_s in ALPHAS:
        for a_b in ALPHAS:
            for _ in range(3):
                cs = COLOURS[k % len(COLOURS)]
                cb = COLOURS[(k * 3 + 1) % len(COLOURS)]
                pairs.append((cs + (a_s,), cb + (a_b,)))
                k += 1
    for s in (0, 1, 2, 6, 63, 64, 127, 128, 191, 192, 254, 255):
        for b in (0, 1, 64, 127, 128, 255):
            pairs.append(((s, 255 - s, s, 255), (b, b, 255 - b, 255)))
    return pairs


PAIRS = pixel_pairs()


def two_layer_doc(mode: int, pairs: Sequence[tuple[Rgba, Rgba]]) -> Doc:
    width = len(pairs)
    src = Pixels(width, 1)
    dst = Pixels(width, 1)
    for x, (s, d) in enumerate(pairs):
        src.set(x, 0, s)
        dst.set(x, 0, d)
    return Doc(width, 1, layers=[Raster("backdrop", dst), Raster("source", src, composite=mode)])


def rgba(bgra: bytes, width: int, height: int) -> Pixels:
    return Pixels.from_bgra(width, height, bgra)


def expected_row(mode: int, pairs: Sequence[tuple[Rgba, Rgba]]) -> list[tuple[int, ...]]:
    out = []
    for s, d in pairs:
        backdrop = composite_pixel(0, d, (0, 0, 0, 0))
        out.append(composite_pixel(mode, s, backdrop))
    return out


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_matches_the_formulas(open_doc: OpenDoc, mode: int) -> None:
    f, _ = open_doc(two_layer_doc(mode, PAIRS))
    got = rgba(f.merged_image(), len(PAIRS), 1)
    want = expected_row(mode, PAIRS)
    diffs = [(x, PAIRS[x], got.get(x, 0), want[x]) for x in range(len(PAIRS)) if got.get(x, 0) != want[x]]
    assert diffs == []


@pytest.mark.parametrize("name, mode, src, dst, want", [
    ("normal half red on white", 0, (255, 0, 0, 128), (255, 255, 255, 255), (255, 127, 127, 255)),
    ("divide stores 42.5 as 42", 36, (6, 6, 6, 255), (1, 1, 1, 255), (42, 42, 42, 255)),
    ("divide stores 127.5 as 128", 36, (2, 2, 2, 255), (1, 1, 1, 255), (128, 128, 128, 255)),
    ("multiply", 2, (128, 128, 128, 255), (255, 255, 255, 255), (128, 128, 128, 255)),
    ("burn with source 0", 3, (0, 0, 0, 255), (255, 255, 255, 255), (0, 0, 0, 255)),
    ("dodge with source 255", 9, (255, 255, 255, 255), (0, 0, 0, 255), (255, 255, 255, 255)),
    ("divide by 0", 36, (0, 0, 0, 255), (1, 0, 200, 255), (255, 0, 255, 255)),
    ("mode 12 half red on transparent", 12, (255, 0, 0, 128), (0, 0, 0, 0), (255, 0, 0, 128)),
    ("mode 10 half red on transparent", 10, (255, 0, 0, 128), (0, 0, 0, 0), (255, 0, 0, 128)),
    ("mode 27 is normal", 27, (255, 0, 0, 128), (255, 255, 255, 255), (255, 127, 127, 255)),
    ("mode 30 on a layer is normal", 30, (255, 0, 0, 128), (255, 255, 255, 255), (255, 127, 127, 255)),
    ("mode 37 is normal", 37, (255, 0, 0, 128), (255, 255, 255, 255), (255, 127, 127, 255)),
    ("mode 1000 is normal", 1000, (255, 0, 0, 128), (255, 255, 255, 255), (255, 127, 127, 255)),
    ("mode -1 is normal", -1, (255, 0, 0, 128), (255, 255, 255, 255), (255, 127, 127, 255)),
    ("opaque source on transparent, hue", 23, (10, 200, 30, 255), (0, 0, 0, 0), (10, 200, 30, 255)),
    ("opaque source on transparent, subtract", 5, (10, 200, 30, 255), (0, 0, 0, 0), (10, 200, 30, 255)),
])
def test_worked_examples(open_doc: OpenDoc, name: str, mode: int, src: Rgba, dst: Rgba, want: Rgba) -> None:
    f, _ = open_doc(two_layer_doc(mode, [(src, dst)]))
    assert rgba(f.merged_image(), 1, 1).get(0, 0) == want


@pytest.mark.parametrize("name, mode, src, dst, want", [
    # 127/255 + 128/255 is exactly 1.0: the test is >=, so 1.
    ("hard mix at the tie", 20, (128, 128, 128, 255), (127, 127, 127, 255), (255, 255, 255, 255)),
    ("hard mix below the tie", 20, (127, 127, 127, 255), (127, 127, 127, 255), (0, 0, 0, 255)),
    # Equal colours have equal luminosity: the backdrop is kept.
    ("darker colour tie", 6, (90, 40, 200, 255), (90, 40, 200, 255), (90, 40, 200, 255)),
    ("lighter colour tie", 13, (90, 40, 200, 255), (90, 40, 200, 255), (90, 40, 200, 255)),
])
def test_ties(open_doc: OpenDoc, name: str, mode: int, src: Rgba, dst: Rgba, want: Rgba) -> None:
    f, _ = open_doc(two_layer_doc(mode, [(src, dst)]))
    got = rgba(f.merged_image(), 1, 1).get(0, 0)
    assert got == want
    assert got == composite_pixel(mode, src, dst)


@pytest.mark.parametrize("mode", [10, 12])
def test_premultiplied_modes_clear_transparent_pixels(open_doc: OpenDoc, mode: int) -> None:
    # A source pixel of alpha 0 over a backdrop pixel of alpha 0: the canvas pixel there is
    # (0,0,0,0) anyway; over alpha 7 it stays.
    pairs = [((1, 2, 3, 0), (10, 20, 30, 0)), ((1, 2, 3, 0), (10, 20, 30, 7))]
    f, _ = open_doc(two_layer_doc(mode, pairs))
    got = rgba(f.merged_image(), 2, 1)
    assert got.get(0, 0) == (0, 0, 0, 0)
    assert got.get(1, 0) == (10, 20, 30, 7)
