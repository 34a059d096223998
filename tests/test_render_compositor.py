"""The compositor through merged_image: visibility, opacity, clipping, folders, masks, filters,
placement, and random trees against a plain Python rendering of the same documents."""

import random
from collections.abc import Callable, Iterator, Sequence
from typing import TypedDict, Unpack

import pytest

import orvelparse

from fixture_types import BuildHooks, OpenDoc
from orvelbuild import BytesLike, Doc, Folder, Pixels, Raster, Rgba, filter_record, tone_curve_record
from test_render_blend import composite_pixel, store
from test_render_filters import curve_table, rotate_hue

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)

# An image as a flat list of RGBA tuples, row by row.
PixelList = list[tuple[int, ...]]


class NodeSettings(TypedDict, total=False):
    """Layer settings the helpers below pass on to Raster or Folder."""
    visible: bool
    clip: int
    opacity: int


def render(open_doc: OpenDoc, doc: Doc, **hooks: Unpack[BuildHooks]) -> Pixels:
    f, built = open_doc(doc, **hooks)
    data = f.merged_image()
    assert len(data) == doc.width * doc.height * 4
    return Pixels.from_bgra(doc.width, doc.height, data)


def row(*pixels: Rgba) -> Pixels:
    px = Pixels(len(pixels), 1)
    for x, p in enumerate(pixels):
        px.set(x, 0, p)
    return px


def pixels_of(img: Pixels) -> PixelList:
    return [img.get(x, y) for y in range(img.height) for x in range(img.width)]


def over(*layers: Rgba, mode: int = 0) -> tuple[int, ...]:
    """Pixels of normal layers composited bottom to top onto transparent, by the formulas."""
    out: tuple[int, ...] = (0, 0, 0, 0)
    for p in layers:
        out = composite_pixel(mode, p, out)
    return out


# --- visibility and opacity ---

def test_all_hidden_is_transparent_black(open_doc: OpenDoc) -> None:
    doc = Doc(3, 2, layers=[Raster("a", Pixels.fill(3, 2, RED), visible=False),
                            Folder("f", [Raster("b", Pixels.fill(3, 2, BLUE))], visible=False)])
    assert render(open_doc, doc).data == bytes(3 * 2 * 4)


def test_empty_document(open_doc: OpenDoc) -> None:
    assert render(open_doc, Doc(5, 4)).data == bytes(5 * 4 * 4)


@pytest.mark.parametrize("opacity, alpha", [(256, 255), (255, 254), (128, 127), (1, 0), (0, 0), (300, 255),
                                            (-5, 0)])
def test_opacity(open_doc: OpenDoc, opacity: int, alpha: int) -> None:
    # A negative opacity counts as 0: the layer is not seen.
    doc = Doc(1, 1, layers=[Raster("a", Pixels.fill(1, 1, (10, 20, 30, 255)), opacity=opacity)])
    want = (10, 20, 30, alpha) if alpha else (0, 0, 0, 0)
    assert render(open_doc, doc).get(0, 0) == want


# --- clipping ---

BASE = row((0, 255, 0, 255), (0, 255, 0, 128), (0, 0, 0, 0))


def test_clipping_follows_the_base_alpha(open_doc: OpenDoc) -> None:
    doc = Doc(3, 1, layers=[Raster("base", BASE), Raster("clipped", Pixels.fill(3, 1, RED), clip=1)])
    out = render(open_doc, doc)
    assert out.get(0, 0) == RED
    assert out.get(1, 0) == over((0, 255, 0, 128), (255, 0, 0, 128))
    assert out.get(2, 0) == (0, 0, 0, 0)


def test_clipped_first_layer_is_drawn_unclipped(open_doc: OpenDoc) -> None:
    doc = Doc(3, 1, layers=[Folder("f", [Raster("clipped", Pixels.fill(3, 1, RED), clip=1)])])
    assert pixels_of(render(open_doc, doc)) == [RED] * 3


def test_clipped_layer_after_pass_through_is_drawn_unclipped(open_doc: OpenDoc) -> None:
    doc = Doc(3, 1, layers=[Raster("base", BASE),
                            Folder("pt", [Raster("inner", row((0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0)))],
                                   composite=30),
                            Raster("clipped", Pixels.fill(3, 1, RED), clip=1)])
    assert pixels_of(render(open_doc, doc)) == [RED] * 3


def test_clipping_skips_hidden_layers(open_doc: OpenDoc) -> None:
    doc = Doc(3, 1, layers=[Raster("base", BASE), Raster("hidden", Pixels.fill(3, 1, BLUE), visible=False),
                            Raster("clipped", Pixels.fill(3, 1, RED), clip=1)])
    out = render(open_doc, doc)
    assert out.get(0, 0) == RED
    assert out.get(2, 0) == (0, 0, 0, 0)


def test_unreadable_layer_does_not_become_the_base(open_doc: OpenDoc) -> None:
    # The middle layer loses its mipmap: its pixels cannot be read, so it is skipped and the
    # clipped layer still clips to the base beneath it.
    doc = Doc(3, 1, layers=[Raster("base", BASE), Raster("broken", Pixels.fill(3, 1, BLUE)),
                            Raster("clipped", Pixels.fill(3, 1, RED), clip=1)])
    out = render(open_doc, doc, damage_db=lambda conn, ids: conn.execute(
        "UPDATE Layer SET LayerRenderMipmap=0 WHERE MainId=?", (ids["broken"].layer,)))
    assert out.get(0, 0) == RED
    assert out.get(2, 0) == (0, 0, 0, 0)


def test_two_clipped_layers_share_the_base(open_doc: OpenDoc) -> None:
    base = row(RED, RED, (0, 0, 0, 0))
    first = row(BLUE, (0, 0, 0, 0), BLUE)
    second = Pixels.fill(3, 1, (0, 255, 0, 255))
    doc = Doc(3, 1, layers=[Raster("base", base), Raster("c1", first, clip=1), Raster("c2", second, clip=1)])
    assert pixels_of(render(open_doc, doc)) == [(0, 255, 0, 255), (0, 255, 0, 255), (0, 0, 0, 0)]


def test_clipping_onto_an_isolated_folder(open_doc: OpenDoc) -> None:
    doc = Doc(3, 1, layers=[Folder("f", [Raster("in", BASE)]), Raster("clipped", Pixels.fill(3, 1, RED), clip=1)])
    out = render(open_doc, doc)
    assert out.get(0, 0) == RED
    assert out.get(1, 0) == over((0, 255, 0, 128), (255, 0, 0, 128))
    assert out.get(2, 0) == (0, 0, 0, 0)


def test_base_uses_alpha_after_opacity_not_the_blend(open_doc: OpenDoc) -> None:
    # The base's multiply mode does not matter to the clipped layer; its opacity does.
    doc = Doc(1, 1, layers=[Raster("base", Pixels.fill(1, 1, (0, 255, 0, 255)), opacity=128, composite=2),
                            Raster("clipped", Pixels.fill(1, 1, RED), clip=1)])
    base_alpha = 255 * 128 // 256
    clipped = (255, 0, 0, (base_alpha * 255 + 127) // 255)
    want = composite_pixel(0, clipped, composite_pixel(2, (0, 255, 0, base_alpha), (0, 0, 0, 0)))
    assert render(open_doc, doc).get(0, 0) == want


# --- folders ---

def test_pass_through_with_opacity_0_shows_its_children(open_doc: OpenDoc) -> None:
    doc = Doc(1, 1, layers=[Folder("f", [Raster("a", Pixels.fill(1, 1, RED))], composite=30, opacity=0)])
    assert render(open_doc, doc).get(0, 0) == RED


def test_isolated_with_opacity_0_shows_nothing(open_doc: OpenDoc) -> None:
    doc = Doc(1, 1, layers=[Folder("f", [Raster("a", Pixels.fill(1, 1, RED))], opacity=0)])
    assert render(open_doc, doc).get(0, 0) == (0, 0, 0, 0)


def test_isolated_folder_opacity_and_mode(open_doc: OpenDoc) -> None:
    under = (200, 100, 50, 255)
    doc = Doc(1, 1, layers=[Raster("under", Pixels.fill(1, 1, under)),
                            Folder("f", [Raster("a", Pixels.fill(1, 1, (128, 128, 128, 255)))],
                                   opacity=128, composite=2)])
    assert render(open_doc, doc).get(0, 0) == composite_pixel(2, (128, 128, 128, 127), under)


def test_pass_through_blends_children_with_what_lies_beneath(open_doc: OpenDoc) -> None:
    under = (200, 100, 50, 255)
    child = Raster("m", Pixels.fill(1, 1, (128, 128, 128, 255)), composite=2)
    through = Doc(1, 1, layers=[Raster("under", Pixels.fill(1, 1, under)), Folder("f", [child], composite=30)])
    isolated = Doc(1, 1, layers=[Raster("under", Pixels.fill(1, 1, under)), Folder("f", [child])])
    assert render(open_doc, through).get(0, 0) == composite_pixel(2, (128, 128, 128, 255), under)
    assert render(open_doc, isolated).get(0, 0) == (128, 128, 128, 255)


@pytest.mark.parametrize("pass_through", [False, True])
def test_fifty_nested_folders(open_doc: OpenDoc, pass_through: bool) -> None:
    node: Raster | Folder = Raster("deep", Pixels.fill(2, 2, (9, 99, 199, 200)), x=1, y=1)
    for i in range(50):
        node = Folder(f"f{i}", [node], composite=30 if pass_through and i % 2 else 0)
    out = render(open_doc, Doc(3, 3, layers=[node]))
    assert out.get(1, 1) == (9, 99, 199, 200)
    assert out.get(0, 0) == (0, 0, 0, 0)


# --- masks ---

@pytest.mark.parametrize("mask_alpha, layer_alpha, want", [(0, 255, 0), (128, 255, 128), (1, 254, 0),
                                                           (255, 200, 200)])
def test_layer_mask(open_doc: OpenDoc, mask_alpha: int, layer_alpha: int, want: int) -> None:
    doc = Doc(1, 1, layers=[Raster("a", Pixels.fill(1, 1, (10, 20, 30, layer_alpha)),
                                   mask=Pixels.fill(1, 1, (0, 0, 0, mask_alpha)))])
    assert render(open_doc, doc).get(0, 0) == ((10, 20, 30, want) if want else (0, 0, 0, 0))


def test_mask_without_its_flag_is_not_applied(open_doc: OpenDoc) -> None:
    doc = Doc(1, 1, layers=[Raster("a", Pixels.fill(1, 1, RED), mask=Pixels.fill(1, 1, (0, 0, 0, 0)),
                                   mask_flag=False)])
    assert render(open_doc, doc).get(0, 0) == RED


def test_folder_mask_has_no_effect(open_doc: OpenDoc) -> None:
    doc = Doc(1, 1, layers=[Folder("f", [Raster("a", Pixels.fill(1, 1, RED))],
                                   mask=Pixels.fill(1, 1, (0, 0, 0, 0)))])
    assert render(open_doc, doc).get(0, 0) == RED


# --- placement ---

def object_layer(left: int, top: int, width: int, height: int, **kw: Unpack[NodeSettings]) -> Raster:
    px = Pixels.from_fn(width, height, lambda x, y: (x, y, 7, 255))
    return Raster("text", object_raster=px, text_bbox=(left, top, left + width - 1, top + height - 1), **kw)


def test_negative_bounds_lose_their_first_columns(open_doc: OpenDoc) -> None:
    doc = Doc(20, 4, layers=[object_layer(-10, 0, 15, 2)])
    f, _ = open_doc(doc)
    assert (f.layers[0].left, f.layers[0].width) == (-10, 15)
    out = Pixels.from_bgra(20, 4, f.merged_image())
    assert [out.get(x, 0) for x in range(6)] == [(10, 0, 7, 255), (11, 0, 7, 255), (12, 0, 7, 255),
                                                 (13, 0, 7, 255), (14, 0, 7, 255), (0, 0, 0, 0)]
    assert out.get(0, 1) == (10, 1, 7, 255)
    assert out.get(0, 2) == (0, 0, 0, 0)


def test_pixels_beyond_the_right_and_bottom_are_dropped(open_doc: OpenDoc) -> None:
    doc = Doc(4, 3, layers=[object_layer(2, 1, 5, 5)])
    out = render(open_doc, doc)
    assert out.get(3, 2) == (1, 1, 7, 255)
    assert out.get(1, 1) == (0, 0, 0, 0)


def test_negative_top_with_a_clipped_layer_above(open_doc: OpenDoc) -> None:
    doc = Doc(4, 3, layers=[object_layer(-1, -1, 3, 3), Raster("c", Pixels.fill(4, 3, RED), clip=1)])
    out = render(open_doc, doc)
    assert out.get(1, 1) == RED
    assert out.get(2, 1) == (0, 0, 0, 0)


# --- premultiplied modes on transparent pixels ---

@pytest.mark.parametrize("mode, cleared", [(10, True), (12, True), (11, False), (9, False)])
def test_premultiplied_modes_clear_transparent_pixels_everywhere(open_doc: OpenDoc, mode: int, cleared: bool) -> None:
    # Inverting the canvas gives its transparent pixels the colour (255,255,255,0). A layer
    # in mode 10 or 12 turns every pixel of alpha 0 back into (0,0,0,0), also where the
    # layer itself has no pixels; opaque pixels keep their bytes.
    doc = Doc(4, 1, layers=[Raster("a", row(RED, (0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0))),
                            Raster("invert", filter=filter_record(6)),
                            Raster("glow", row((0, 0, 0, 0), (0, 0, 0, 0), (40, 50, 60, 128), (0, 0, 0, 0)),
                                   composite=mode)])
    out = render(open_doc, doc)
    inverted = (0, 255, 255, 255)
    assert out.get(0, 0) == inverted
    clear = (0, 0, 0, 0) if cleared else (255, 255, 255, 0)
    assert out.get(1, 0) == clear and out.get(3, 0) == clear
    assert out.get(2, 0) == composite_pixel(mode, (40, 50, 60, 128), (255, 255, 255, 0))


def test_premultiplied_mode_in_a_folder(open_doc: OpenDoc) -> None:
    doc = Doc(3, 1, layers=[Raster("under", Pixels.fill(3, 1, (10, 20, 30, 255))),
                            Folder("f", [Raster("in", row((0, 0, 0, 0), (90, 90, 90, 100), (0, 0, 0, 0))),
                                         Raster("glow", row((5, 5, 5, 64), (0, 0, 0, 0), (0, 0, 0, 0)),
                                                composite=12)])])
    out = render(open_doc, doc)
    inner = [composite_pixel(12, (5, 5, 5, 64), (0, 0, 0, 0)),
             composite_pixel(12, (0, 0, 0, 0), (90, 90, 90, 100))]
    assert out.get(0, 0) == composite_pixel(0, inner[0], (10, 20, 30, 255))
    assert out.get(1, 0) == composite_pixel(0, inner[1], (10, 20, 30, 255))
    assert out.get(2, 0) == (10, 20, 30, 255)


# --- random trees against a plain rendering in Python ---

def apply_filter(canvas: PixelList, record: BytesLike) -> None:
    if len(record) < 8:
        return
    ftype = int.from_bytes(record[0:4], "big")
    n = int.from_bytes(record[4:8], "big")
    p0 = int.from_bytes(record[8:12], "big", signed=True) if n >= 4 and len(record) >= 12 else 0
    fn: Callable[[int], int]
    if ftype == 3:
        k = int.from_bytes(record[8:10], "big") if len(record) >= 10 else 0
        if n < 2 or 8 + n > len(record) or k < 2 or 4 * k + 2 > n:
            return
        pts = [(int.from_bytes(record[10 + 4 * i:12 + 4 * i], "big"),
                int.from_bytes(record[12 + 4 * i:14 + 4 * i], "big")) for i in range(k)]
        table = curve_table(pts)
        fn = lambda c: store(table[c])
    elif ftype == 1 and n >= 4:
        fn = lambda c: store(c + p0)
    elif ftype == 6:
        fn = lambda c: store(255 - c)
    elif ftype == 8 and n >= 4:
        fn = lambda c: 255 if c >= p0 else 0
    elif ftype == 4 and n >= 12:
        for i, px in enumerate(canvas):
            canvas[i] = rotate_hue(px, p0)
        return
    else:
        return
    for i, px in enumerate(canvas):
        canvas[i] = tuple(fn(c) for c in px[:3]) + (px[3],)


def plain_render(doc: Doc) -> PixelList:
    w, h = doc.width, doc.height

    def level(nodes: Sequence[Raster | Folder], canvas: PixelList) -> None:
        base: list[int] | None = None
        for node in nodes:
            if not node.visible:
                continue
            if isinstance(node, Folder) and node.composite == 30:
                level(node.children, canvas)
                base = None
                continue
            if isinstance(node, Raster) and node.filter is not None:
                apply_filter(canvas, node.filter)
                continue
            t: PixelList
            if isinstance(node, Folder):
                t = [(0, 0, 0, 0)] * (w * h)
                level(node.children, t)
            else:
                assert node.pixels is not None
                img = Pixels(w, h).paste(node.pixels, node.x, node.y)
                t = pixels_of(img)
                if node.mask is not None and node.mask_flag:
                    m = pixels_of(Pixels(w, h).paste(node.mask, 0, 0))
                    t = [p[:3] + (mp[3] * p[3] // 255,) for p, mp in zip(t, m)]
            if node.opacity <= 255:
                o = max(node.opacity, 0)
                t = [p[:3] + (p[3] * o // 256,) for p in t]
            if node.clip and base is not None:
                t = [p[:3] + ((b * p[3] + 127) // 255,) for p, b in zip(t, base)]
            elif not node.clip:
                base = [p[3] for p in t]
            for i in range(w * h):
                canvas[i] = composite_pixel(node.composite, t[i], canvas[i])

    canvas: PixelList = [(0, 0, 0, 0)] * (w * h)
    level(doc.layers, canvas)
    return canvas


MODES = list(range(0, 28)) + [30, 36, 37, 1000, -1, 10, 12]


def random_pixels(rng: random.Random, w: int, h: int) -> Pixels:
    def px(x: int, y: int) -> Rgba:
        a = rng.choice((0, 0, 0, 255, 255, 1, 127, 128, 254, rng.randrange(256)))
        return (rng.randrange(256), rng.choice((0, 255, rng.randrange(256))), rng.randrange(256), a)
    return Pixels.from_fn(w, h, px)


def random_filter(rng: random.Random) -> bytes:
    return rng.choice([
        filter_record(6), filter_record(1, [rng.randrange(-100, 100)]), filter_record(8, [rng.randrange(256)]),
        filter_record(4, [rng.randrange(-400, 400), 0, 0]), filter_record(1, [40], n=0xFFFFFFFF),
        tone_curve_record([(0, 3000), (20000, 60000), (65535, 40000)]), filter_record(2, [9]),
    ])


def random_nodes(rng: random.Random, w: int, h: int, depth: int, counter: Iterator[int]) -> list[Raster | Folder]:
    nodes: list[Raster | Folder] = []
    for _ in range(rng.randint(1, 4 if depth else 6)):
        name = f"n{next(counter)}"
        common = NodeSettings(visible=rng.random() > 0.1, clip=int(rng.random() < 0.35),
                      opacity=rng.choice((256, 256, 255, 128, 0, -3, 300, rng.randrange(257))))
        kind = rng.random()
        if kind < 0.2 and depth < 3:
            nodes.append(Folder(name, random_nodes(rng, w, h, depth + 1, counter),
                                composite=rng.choice((30, 30, 0, rng.choice(MODES))), **common))
        elif kind < 0.3:
            nodes.append(Raster(name, filter=random_filter(rng), **common))
        else:
            pw, ph = rng.randint(1, w + 3), rng.randint(1, h + 3)
            mask = random_pixels(rng, w, h) if rng.random() < 0.25 else None
            nodes.append(Raster(name, random_pixels(rng, pw, ph), x=rng.randint(-3, w), y=rng.randint(-3, h),
                                composite=rng.choice(MODES), mask=mask, **common))
    return nodes


@pytest.mark.parametrize("seed", range(60))
def test_what_an_opaque_layer_hides_is_skipped_pixel_by_pixel(open_doc: OpenDoc, seed: int) -> None:
    """A normal raster over the whole canvas at full opacity, unmasked and unclipped, with opaque,
    nearly opaque and transparent pixels, over and under random trees (folders, clipping, masks,
    filters, every mode): the layers under it skip its opaque pixels and show through the others.
    One thread draws the tile with its own reads, which is where the skipping is done."""
    import itertools
    rng = random.Random(7000 + seed)
    w, h = rng.randint(17, 45), rng.randint(1, 5)
    counter = itertools.count()
    top = random_nodes(rng, w, h, 1, counter)[:rng.randint(0, 2)]
    doc = Doc(w, h, layers=random_nodes(rng, w, h, 0, counter) + [Raster("over", random_pixels(rng, w, h))] + top)
    before = orvelparse.get_threads()
    orvelparse.set_threads(1)
    try:
        got = pixels_of(render(open_doc, doc))
    finally:
        orvelparse.set_threads(before)
    want = plain_render(doc)
    assert [(i % w, i // w, g, e) for i, (g, e) in enumerate(zip(got, want)) if g != e] == []


@pytest.mark.parametrize("seed", range(150))
def test_random_trees_match_the_plain_rendering(open_doc: OpenDoc, seed: int) -> None:
    import itertools
    rng = random.Random(seed)
    w, h = rng.randint(2, 9), rng.randint(1, 6)
    doc = Doc(w, h, layers=random_nodes(rng, w, h, 0, itertools.count()))
    got = pixels_of(render(open_doc, doc))
    want = plain_render(doc)
    assert [(i % w, i // w, g, e) for i, (g, e) in enumerate(zip(got, want)) if g != e] == []
