"""Regenerate examples/sample.orvel with the test suite's document builder (standard library only).

The sample is a small landscape that uses most of what the compositor knows: a pass-through
folder whose glow screens onto the sky, an isolated folder with a clipped multiply layer, a
layer mask, a layer at partial opacity, a text layer and a brightness filter layer.

    python3 examples/make_sample.py [OUT]
"""

from __future__ import annotations

import argparse
import math
import pathlib
import sys
from collections.abc import Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import orvelbuild as ob  # noqa: E402

W, H = 640, 480
RGBA = tuple[int, int, int, int]
CLEAR: RGBA = (0, 0, 0, 0)

# The modes the sample shows, by their stored numbers.
MULTIPLY, SCREEN, PASS_THROUGH = 2, 8, 30
BRIGHTNESS = 1

# 5x7 bitmap letters for the title, one string of five bits per row.
GLYPHS = {
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
}


def mix(a: tuple[int, ...], b: tuple[int, ...], t: float) -> tuple[int, ...]:
    t = min(1.0, max(0.0, t))
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def layer(fn: Callable[[int, int], RGBA]) -> ob.Pixels:
    return ob.Pixels.from_fn(W, H, fn)


def sky(x: int, y: int) -> RGBA:
    top, horizon = (38, 70, 140), (250, 180, 120)
    r, g, b = mix(top, horizon, y / 300)
    return (r, g, b, 255)


def sun_disc(x: int, y: int) -> RGBA:
    d = math.hypot(x - 470, y - 150)
    return (255, 226, 120, 255) if d <= 48 else CLEAR


def sun_glow(x: int, y: int) -> RGBA:
    d = math.hypot(x - 470, y - 150)
    a = max(0.0, 1 - d / 170) ** 1.6
    return (255, 170, 90, round(255 * a))


def hills(base: int, amp: float, freq: float, phase: float, colour: tuple[int, int, int]
          ) -> Callable[[int, int], RGBA]:
    def fn(x: int, y: int) -> RGBA:
        edge = base - amp * math.sin(x * freq + phase)
        if y < edge:
            return CLEAR
        shade = min(1.0, (y - edge) / 160)
        r, g, b = mix(colour, (colour[0] // 2, colour[1] // 2, colour[2] // 2), shade)
        return (r, g, b, 255)
    return fn


def walls(x: int, y: int) -> RGBA:
    return (232, 222, 200, 255) if 120 <= x < 250 and 300 <= y < 400 else CLEAR


def roof(x: int, y: int) -> RGBA:
    # A triangle over the walls, apex at (185, 235).
    if 240 <= y < 300 and abs(x - 185) <= (y - 235) * 1.25:
        return (170, 55, 45, 255)
    return CLEAR


def wall_shadow(x: int, y: int) -> RGBA:
    # A diagonal band; clipping keeps only the part over the walls.
    return (90, 80, 140, 255) if x + 0.6 * y > 390 else CLEAR


def window(x: int, y: int) -> RGBA:
    return (255, 214, 110, 255) if 150 <= x < 185 and 330 <= y < 365 else CLEAR


def mist(x: int, y: int) -> RGBA:
    return (245, 245, 255, 255)


def mist_mask() -> ob.Pixels:
    # The mask's alpha is the mask value: a soft band along the valley floor.
    def fn(x: int, y: int) -> RGBA:
        a = max(0.0, 1 - abs(y - 330) / 45) * (0.6 + 0.4 * math.sin(x / 37.0))
        return (255, 255, 255, round(255 * max(0.0, a)))
    return layer(fn)


def title(text: str, scale: int) -> ob.Pixels:
    """The text in the bitmap letters, cream on a transparent ground, one pixel of shadow."""
    w = (len(text) * 6 - 1) * scale + scale
    h = 7 * scale + scale
    px = ob.Pixels(w, h)
    for n, ch in enumerate(text):
        for row, bits in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(bits):
                if bit != "1":
                    continue
                x0, y0 = (n * 6 + col) * scale, row * scale
                for dy in range(scale):
                    for dx in range(scale):
                        px.set(x0 + dx + scale, y0 + dy + scale, (40, 30, 60, 200))
                        px.set(x0 + dx, y0 + dy, (255, 246, 225, 255))
    return px


def sample() -> ob.Doc:
    text = title("ORVEL", 6)
    x, y = 24, 24
    return ob.Doc(W, H, resolution=300.0, layers=[
        ob.Raster("Sky", layer(sky), thumbnail=True),
        ob.Folder("Sun", [
            ob.Raster("Disc", layer(sun_disc)),
            ob.Raster("Glow", layer(sun_glow), composite=SCREEN, opacity=200),
        ], composite=PASS_THROUGH),
        ob.Raster("Far hills", layer(hills(330, 40, 0.011, 0.5, (96, 140, 150)))),
        ob.Raster("Near hills", layer(hills(395, 30, 0.017, 2.0, (90, 160, 70)))),
        ob.Raster("Mist", layer(mist), mask=mist_mask(), opacity=180),
        ob.Folder("House", [
            ob.Raster("Walls", layer(walls)),
            ob.Raster("Shadow", layer(wall_shadow), composite=MULTIPLY, opacity=160, clip=1),
            ob.Raster("Window", layer(window)),
            ob.Raster("Roof", layer(roof)),
        ]),
        ob.Raster("Title", text="ORVEL", text_bbox=(x, y, x + text.width - 1, y + text.height - 1),
               object_raster=text, with_chunk=False),
        ob.Raster("Warm up", filter=ob.filter_record(BRIGHTNESS, (10,))),
    ])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", nargs="?", default=str(HERE / "sample.orvel"),
                        help="where to write the document (default: examples/sample.orvel)")
    args = parser.parse_args()
    ob.build(sample()).write(args.out)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
