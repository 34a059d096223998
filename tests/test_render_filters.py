"""Filter layers through merged_image: the stated numbers, a reference for the curve and hue
rotation written from the formulas, and records that lie."""

import math
import struct
from collections.abc import Iterable, Sequence

import pytest

import orvelparse
from fixture_types import OpenDoc, WriteDoc
from orvelbuild import BytesLike, Doc, Folder, Pixels, Raster, Rgba, filter_record, tone_curve_record
from test_render_blend import store


def filtered(open_doc: OpenDoc, pixels: Sequence[Rgba], record: BytesLike,
             below: Sequence[Raster | Folder] = ()) -> list[tuple[int, ...]]:
    """The canvas after a row of opaque-or-not pixels and one filter layer above them."""
    src = Pixels(len(pixels), 1)
    for x, p in enumerate(pixels):
        src.set(x, 0, p)
    doc = Doc(len(pixels), 1, layers=[*below, Raster("pixels", src), Raster("filter", filter=record)])
    f, _ = open_doc(doc)
    out = Pixels.from_bgra(len(pixels), 1, f.merged_image())
    return [out.get(x, 0) for x in range(len(pixels))]


def greys(values: Iterable[int]) -> list[tuple[int, int, int, int]]:
    return [(v, v, v, 255) for v in values]


# --- reference from the formulas ---

def curve_table(points: Sequence[tuple[int, int]]) -> list[float]:
    k = len(points)
    n = k - 1
    xs = [x / 65535 * 255 for x, _ in points]
    ys = [y / 65535 * 255 for _, y in points]
    coef = [1.0]
    for c in range(1, n + 1):
        coef.append(coef[-1] * (n - c + 1) / c)
    sx: list[float] = []
    sy: list[float] = []
    for i in range(20001):
        t = i / 20000
        s = 1 - t
        ax = ay = 0.0
        for j in range(n + 1):
            w = (math.pow(s, n - j) * coef[j]) * math.pow(t, j)
            ax += w * xs[j]
            ay += w * ys[j]
        sx.append(ax)
        sy.append(ay)
    table: list[float] = []
    j = 0
    for v in range(256):
        while j <= 19998 and v > sx[j + 1]:
            j += 1
        f = (v - sx[j]) / (sx[j + 1] - sx[j]) if sx[j + 1] > sx[j] else 0.0
        f = min(max(f, 0.0), 1.0)
        table.append(sy[j] + f * (sy[j + 1] - sy[j]))
    return table


def rotate_hue(px: Rgba, degrees: int) -> tuple[int, ...]:
    r, g, b = (v / 255 for v in px[:3])
    mx, mn = max(r, g, b), min(r, g, b)
    d = mx - mn
    if d <= 0:
        h = 0.0
    elif mx == r:
        h = math.fmod((g - b) / d, 6)
    elif mx == g:
        h = (b - r) / d + 2
    else:
        h = (r - g) / d + 4
    h *= 60
    s = d / mx if mx > 0 else 0.0
    v = mx
    h = math.fmod(h + degrees, 360)
    h = math.fmod(h + 360, 360)
    h6 = h / 60
    i = math.floor(h6)
    f = h6 - i
    p, q, t = v * (1 - s), v * (1 - s * f), v * (1 - s * (1 - f))
    rgb = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i % 6]
    return tuple(store(c * 255) for c in rgb) + (px[3],)


# --- stated numbers ---

@pytest.mark.parametrize("name, record, inp, want", [
    ("invert", filter_record(6), [(10, 20, 30, 255), (0, 0, 0, 0)], [(245, 235, 225, 255), (255, 255, 255, 0)]),
    ("brightness -300", filter_record(1, [-300]), [(10, 200, 255, 255)], [(0, 0, 0, 255)]),
    ("brightness 40", filter_record(1, [40]), [(230, 0, 215, 255)], [(255, 40, 255, 255)]),
    ("brightness with n 0", filter_record(1, [40], n=0), [(230, 0, 215, 255)], [(230, 0, 215, 255)]),
    ("threshold 128", filter_record(8, [128]), [(127, 128, 0, 255), (200, 100, 150, 255)],
     [(0, 255, 0, 255), (255, 0, 255, 255)]),
    ("hue 120", filter_record(4, [120, 0, 0]), [(255, 0, 0, 255)], [(0, 255, 0, 255)]),
    ("hue -120", filter_record(4, [-120, 0, 0]), [(255, 0, 0, 255)], [(0, 0, 255, 255)]),
    ("hue 360", filter_record(4, [360, 0, 0]), [(255, 0, 0, 255)], [(255, 0, 0, 255)]),
    ("hue -30 ties to even", filter_record(4, [-30, 0, 0]), [(0, 0, 255, 255)], [(0, 128, 255, 255)]),
    ("hue keeps grey", filter_record(4, [77, 0, 0]), [(90, 90, 90, 255)], [(90, 90, 90, 255)]),
    ("hue with n 8", filter_record(4, [120, 0], n=8), [(255, 0, 0, 255)], [(255, 0, 0, 255)]),
    ("type 2", filter_record(2, [50]), [(1, 2, 3, 255)], [(1, 2, 3, 255)]),
    ("type 5", filter_record(5, [50]), [(1, 2, 3, 255)], [(1, 2, 3, 255)]),
    ("type 7", filter_record(7, [50]), [(1, 2, 3, 255)], [(1, 2, 3, 255)]),
    ("type 9", filter_record(9, [50]), [(1, 2, 3, 255)], [(1, 2, 3, 255)]),
    ("record of 7 bytes", filter_record(6)[:7], [(1, 2, 3, 255)], [(1, 2, 3, 255)]),
    ("P0 beyond the record reads 0", filter_record(8, [], n=4), [(0, 1, 2, 255)], [(255, 255, 255, 255)]),
    ("length that lies", filter_record(1, [40], n=0xFFFFFFFF), [(1, 2, 3, 255)], [(41, 42, 43, 255)]),
])
def test_stated_numbers(open_doc: OpenDoc, name: str, record: bytes, inp: list[Rgba], want: list[Rgba]) -> None:
    assert filtered(open_doc, inp, record) == want


@pytest.mark.parametrize("name, points, inp, want", [
    ("identity", [(0, 0), (65535, 65535)], [0, 1, 64, 127, 128, 254, 255], [0, 1, 64, 127, 128, 254, 255]),
    ("inverse", [(0, 65535), (65535, 0)], [0, 1, 64, 127, 128, 254, 255], [255, 254, 191, 128, 127, 1, 0]),
    ("three points", [(0, 0), (32768, 49152), (65535, 65535)], [0, 32, 64, 128, 192, 255],
     [0, 46, 88, 160, 216, 255]),
])
def test_tone_curve_stated(open_doc: OpenDoc, name: str, points: list[tuple[int, int]], inp: list[int],
                           want: list[int]) -> None:
    out = filtered(open_doc, greys(inp), tone_curve_record(points))
    assert [p[0] for p in out] == want


@pytest.mark.parametrize("points", [
    [(0, 65535), (10000, 0), (30000, 65535), (65535, 100)],
    [(16384, 0), (49152, 65535)],
    [(65535, 0), (0, 65535)],
    [(0, 0), (0, 0), (65535, 65535), (65535, 65535), (12000, 50000)],
])
def test_tone_curve_matches_the_reference(open_doc: OpenDoc, points: list[tuple[int, int]]) -> None:
    table = curve_table(points)
    out = filtered(open_doc, greys(range(256)), tone_curve_record(points))
    assert [p[0] for p in out] == [store(table[v]) for v in range(256)]


@pytest.mark.parametrize("name, record", [
    ("one point", tone_curve_record([(0, 65535)])),
    ("4K+2 > n", tone_curve_record([(0, 65535), (65535, 0)], n=9)),
    ("8 + n beyond the record", tone_curve_record([(0, 65535), (65535, 0)], n=11)),
    ("n below 2", tone_curve_record([(0, 65535), (65535, 0)], n=1)),
    ("K beyond the points", tone_curve_record([(0, 65535), (65535, 0)], k=3)),
])
def test_invalid_curves_change_nothing(open_doc: OpenDoc, name: str, record: bytes) -> None:
    assert filtered(open_doc, greys([0, 100, 255]), record) == greys([0, 100, 255])


def test_huge_curve_overflows_to_zero_colours(open_doc: OpenDoc) -> None:
    # 65535 points: the binomial coefficients overflow to infinity, every table value is NaN,
    # and NaN stores as 0. Alpha stays.
    points = [(i, 65535 - i) for i in range(65535)]
    out = filtered(open_doc, [(10, 20, 30, 255), (200, 100, 0, 9)], tone_curve_record(points))
    assert out == [(0, 0, 0, 255), (0, 0, 0, 9)]


@pytest.mark.parametrize("degrees", [-1000, -361, -120, -45, -1, 1, 30, 90, 179, 180, 300, 721])
def test_hue_rotation_matches_the_reference(open_doc: OpenDoc, degrees: int) -> None:
    pixels = [(r, g, b, 255) for r in (0, 1, 127, 200, 255) for g in (0, 64, 128, 255) for b in (0, 2, 254, 255)]
    out = filtered(open_doc, pixels, filter_record(4, [degrees, 0, 0]))
    assert out == [rotate_hue(p, degrees) for p in pixels]


def test_filters_apply_in_order_and_to_everything_beneath(open_doc: OpenDoc) -> None:
    below = [Raster("under", Pixels.fill(2, 1, (100, 100, 100, 255)))]
    out = filtered(open_doc, [(10, 20, 30, 255), (0, 0, 0, 0)], filter_record(1, [5]), below)
    assert out == [(15, 25, 35, 255), (105, 105, 105, 255)]


def test_filter_opacity_mode_and_visibility(open_doc: OpenDoc) -> None:
    px = Pixels.fill(1, 1, (10, 20, 30, 255))
    doc = Doc(1, 1, layers=[Raster("p", px),
                            Raster("f", filter=filter_record(6), opacity=0, composite=2, clip=1),
                            Raster("hidden", filter=filter_record(6), visible=False)])
    f, _ = open_doc(doc)
    assert Pixels.from_bgra(1, 1, f.merged_image()).get(0, 0) == (245, 235, 225, 255)


def test_missing_or_null_record_has_no_effect(open_doc: OpenDoc) -> None:
    px = Pixels.fill(1, 1, (10, 20, 30, 255))
    doc = Doc(1, 1, layers=[Raster("p", px), Raster("f", filter=b"")])
    f, _ = open_doc(doc, damage_db=lambda conn, ids: conn.execute(
        "UPDATE Layer SET FilterLayerInfo=NULL WHERE MainId=?", (ids["f"].layer,)))
    assert Pixels.from_bgra(1, 1, f.merged_image()).get(0, 0) == (10, 20, 30, 255)


def test_filter_in_an_isolated_folder_changes_only_the_folder(open_doc: OpenDoc) -> None:
    doc = Doc(2, 1, layers=[
        Raster("under", Pixels.from_fn(2, 1, lambda x, y: (10, 20, 30, 255) if x == 0 else (0, 0, 0, 0))),
        Folder("F", [Raster("in", Pixels.from_fn(2, 1, lambda x, y: (0, 0, 0, 0) if x == 0 else (50, 60, 70, 255))),
                     Raster("invert", filter=filter_record(6))]),
    ])
    f, _ = open_doc(doc)
    out = Pixels.from_bgra(2, 1, f.merged_image())
    assert out.get(0, 0) == (10, 20, 30, 255)
    assert out.get(1, 0) == (205, 195, 185, 255)


def test_filter_in_a_pass_through_folder_changes_what_lies_beneath(open_doc: OpenDoc) -> None:
    doc = Doc(1, 1, layers=[Raster("under", Pixels.fill(1, 1, (10, 20, 30, 255))),
                            Folder("F", [Raster("invert", filter=filter_record(6))], composite=30)])
    f, _ = open_doc(doc)
    assert Pixels.from_bgra(1, 1, f.merged_image()).get(0, 0) == (245, 235, 225, 255)


def test_record_with_param_bytes_missing(open_doc: OpenDoc) -> None:
    # n says 12 but the record ends after P0: P1 and P2 read as 0, the rotation is applied.
    rec = struct.pack(">IIi", 4, 12, 120)
    assert filtered(open_doc, [(255, 0, 0, 255)], rec) == [(0, 255, 0, 255)]


def test_a_document_loaded_again_renders_with_its_own_filters(write_doc: WriteDoc) -> None:
    # A document keeps its filter layers' programs from one render to the next; they go with
    # it when the object loads another document whose filter sits at the same index.
    src = Pixels(256, 1)
    for x in range(256):
        src.set(x, 0, (x, x, x, 255))

    def doc(points: list[tuple[int, int]]) -> Doc:
        return Doc(256, 1, layers=[Raster("pixels", src), Raster("filter", filter=tone_curve_record(points))])

    first, _ = write_doc(doc([(0, 65535), (65535, 0)]))
    second, _ = write_doc(doc([(0, 0), (32768, 60000), (65535, 65535)]))
    want = {}
    for path in (first, second):
        g = orvelparse.OrvelFile()
        assert g.load(str(path))
        want[path] = g.merged_image()
    assert want[first] != want[second]
    f = orvelparse.OrvelFile()
    for path in (first, second, first):
        assert f.load(str(path))
        assert f.merged_image() == want[path]
        assert f.merged_region(10, 0, 100, 1) == want[path][40:440]
