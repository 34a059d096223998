"""layer_image and layer_region against builder documents: layouts, initial colours, empty
blocks, edge blocks, thumbnails, text layers, masks in every mode, folders."""

from collections.abc import Sequence

import pytest

import orvelbuild as ob
from fixture_types import Mode, OpenDoc
from orvelbuild import Doc, Folder, Pixels, Raster

MODES = ("image", "mask", "masked")


def grey_pixels(width: int, height: int, levels: Sequence[int]) -> Pixels:
    """Pixels a grey layout stores exactly: grey and alpha from `levels` (bit planes: 0 or 255)."""
    n = len(levels)
    return Pixels.from_fn(width, height, lambda x, y: (levels[(x + y) % n],) * 3 + (levels[(x * 3 + y) % n],))


def layout_pixels(layout: str, width: int, height: int) -> Pixels:
    if layout == "rgba":
        return ob.painting(width, height, seed=7, coverage=0.5)
    if layout == "alpha":
        return Pixels.from_fn(width, height, lambda x, y: (255, 255, 255, (x * 7 + y) % 256))
    if layout == "bits":
        return grey_pixels(width, height, (0, 255))
    return grey_pixels(width, height, (0, 17, 128, 200, 255))


@pytest.mark.parametrize("layout", ["rgba", "alpha", "bits", "bytes"])
def test_every_layout_reads_back(open_doc: OpenDoc, layout: str) -> None:
    px = layout_pixels(layout, 300, 270)
    f, built = open_doc(Doc(300, 270, layers=[Raster("A", px, layout=layout)]))
    data = f.layer_image(0, "image")
    assert data == px.to_bgra()
    assert data == built.layer_pixels("A").to_bgra()  # the builder's own decoder agrees
    assert f.layer_image(0) == data  # no mask: masked is the same


def test_red_pixel_comes_back_as_bgra(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(4, 4, layers=[Raster("A", Pixels.fill(4, 4, (255, 0, 0, 255)))]))
    assert f.layer_image(0)[:4] == bytes((0, 0, 255, 255))


def test_layer_size_is_its_bounds(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(513, 257, layers=[Raster("A", Pixels.fill(10, 10, (1, 2, 3, 4)), x=500, y=250)]))
    data = f.layer_image(0)
    layer = f.layers[0]
    assert (layer.width, layer.height) == (513, 257)
    assert len(data) == 513 * 257 * 4
    # Blocks with nothing drawn are stored empty and read transparent.
    assert data[:4] == bytes(4)
    p = (255 * 513 + 505) * 4
    assert data[p:p + 4] == bytes((3, 2, 1, 4))


@pytest.mark.parametrize("color, word", [((255, 0, 0, 128), 0xFF000080), ((1, 2, 3, 4), 0x01020304)])
def test_initial_colour_fills_uncovered_pixels(open_doc: OpenDoc, color: tuple[int, int, int, int], word: int) -> None:
    f, built = open_doc(Doc(300, 200, layers=[Raster("A", None, init_color=color)]))
    attr = f.attribute(built.ids["A"].offscreen)
    assert attr is not None
    assert attr.init_color == word
    bgra = bytes((color[2], color[1], color[0], color[3]))
    assert f.layer_image(0) == bgra * (300 * 200)
    # Past the layer's right and bottom edges a region is transparent.
    inside, outside = bgra * 10 + bytes(10 * 4), bytes(20 * 4)
    assert f.layer_region(0, 290, 190, 20, 20) == inside * 10 + outside * 10


def test_initial_colour_under_partial_content(open_doc: OpenDoc) -> None:
    px = Pixels(300, 300)
    px.paste(Pixels.fill(20, 20, (9, 9, 9, 0)), 0, 0)  # transparent but stored
    px.paste(Pixels.fill(20, 20, (5, 6, 7, 255)), 280, 280)
    f, _ = open_doc(Doc(300, 300, layers=[Raster("A", px, init_color=(10, 20, 30, 40),
                                                     empty_record_for_transparent=True)]))
    data = f.layer_image(0, "image")

    def at(x: int, y: int) -> tuple[int, ...]:
        p = (y * 300 + x) * 4
        return tuple(data[p:p + 4])

    assert at(290, 290) == (7, 6, 5, 255)
    # Blocks 0, 1 and 2 have alpha 0 everywhere, so they are stored as empty records and the
    # initial colour shows; block 3 holds data, and its transparent pixels replace the colour.
    assert at(10, 10) == (30, 20, 10, 40)
    assert at(270, 10) == (30, 20, 10, 40)
    assert at(260, 260) == (0, 0, 0, 0)


def test_thumbnail_scaled_four_times(open_doc: OpenDoc) -> None:
    thumb = Pixels.from_fn(64, 64, lambda x, y: (x * 4, y * 4, (x ^ y) & 255, 255))
    f, _ = open_doc(Doc(256, 256, layers=[Raster("T", None, with_chunk=False, thumbnail=thumb)]))
    data = f.layer_image(0)
    assert len(data) == 256 * 256 * 4
    expected = ob.scale_nearest(thumb, 256, 256)
    assert data == expected.to_bgra()
    for x, y in [(0, 0), (3, 3), (4, 0), (255, 255), (129, 66)]:
        p = (y * 256 + x) * 4
        t = thumb.get(x // 4, y // 4)
        assert tuple(data[p:p + 4]) == (t[2], t[1], t[0], t[3])


def test_layer_without_any_source_is_transparent(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(64, 32, layers=[Raster("N", None, with_chunk=False)]))
    assert f.layer_image(0) == bytes(64 * 32 * 4)


def test_text_layer_reads_its_object_raster(open_doc: OpenDoc) -> None:
    obj = Pixels.from_fn(120, 40, lambda x, y: (x * 2, y * 6, 77, 255 if x % 2 else 128))
    f, _ = open_doc(Doc(400, 300, layers=[Raster("Text", None, object_raster=obj, text="hello",
                                                 text_bbox=(10, 20, 129, 59))]))
    layer = f.layers[0]
    assert (layer.left, layer.top, layer.width, layer.height) == (10, 20, 120, 40)
    assert f.layer_image(0) == obj.to_bgra()
    # The region reads the object raster too, placed at the text's bounds.
    assert f.layer_region(0, 10, 20, 120, 40) == obj.to_bgra()
    assert f.layer_region(0, 0, 0, 20, 30) == obj.crop(-10, -20, 20, 30).to_bgra()


def test_text_layer_whose_box_does_not_match_uses_the_canvas(open_doc: OpenDoc) -> None:
    obj = Pixels.fill(120, 40, (1, 2, 3, 255))
    f, _ = open_doc(Doc(400, 300, layers=[Raster("Text", None, object_raster=obj, text="hi",
                                                 text_bbox=(10, 20, 130, 59))]))
    data = f.layer_image(0)
    assert len(data) == 400 * 300 * 4
    # The object raster lands in the top left corner of the canvas-sized frame.
    assert data[:4] == bytes((3, 2, 1, 255))
    p = (39 * 400 + 119) * 4
    assert data[p:p + 4] == bytes((3, 2, 1, 255))
    assert data[p + 4:p + 8] == bytes(4)


@pytest.mark.parametrize("mode", MODES)
def test_folder_is_empty_in_every_mode(open_doc: OpenDoc, mode: Mode) -> None:
    f, _ = open_doc(Doc(64, 64, layers=[Folder("F", [Raster("A", Pixels.fill(64, 64, (1, 1, 1, 1)))])]))
    assert f.layers[1].is_group
    assert f.layer_image(1, mode) == b""
    assert f.layer_region(1, 0, 0, 10, 10, mode) == b""


def mask_doc(layer_alpha: int, mask_alpha: int, mask_layout: str = "alpha") -> Doc:
    layer = Pixels.fill(300, 260, (40, 50, 60, layer_alpha))
    mask = Pixels.fill(300, 260, (255, 255, 255, mask_alpha))
    return Doc(300, 260, layers=[Raster("M", layer, mask=mask, mask_layout=mask_layout)])


@pytest.mark.parametrize("mask_layout", ["alpha", "rgba", "bytes"])
@pytest.mark.parametrize("mode, region_mode, expected, expected_region", [
    ("image", "image", (60, 50, 40, 255), (60, 50, 40, 255)),
    ("masked", "masked", (60, 50, 40, 128), (60, 50, 40, 128)),
    ("mask", "mask", (128, 128, 128, 255), (128, 128, 128, 255)),  # a region's mask mode reads the mask
])
def test_mask_modes(open_doc: OpenDoc, mask_layout: str, mode: Mode, region_mode: Mode, expected: tuple[int, ...],
                    expected_region: tuple[int, ...]) -> None:
    f, _ = open_doc(mask_doc(255, 128, mask_layout))
    assert f.layers[0].has_mask
    data = f.layer_image(0, mode)
    assert data == bytes(expected) * (300 * 260)
    assert f.layer_region(0, 250, 230, 20, 20, region_mode) == bytes(expected_region) * 400


@pytest.mark.parametrize("layer_alpha, mask_alpha, result", [(255, 128, 128), (254, 1, 0), (200, 255, 200),
                                                             (100, 0, 0), (255, 254, 254)])
def test_masked_alpha_is_truncated(open_doc: OpenDoc, layer_alpha: int, mask_alpha: int, result: int) -> None:
    f, _ = open_doc(mask_doc(layer_alpha, mask_alpha))
    assert f.layer_image(0)[3] == result
    assert f.layer_region(0, 0, 0, 1, 1)[3] == result


def test_mask_mode_without_a_mask_is_transparent(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(40, 30, layers=[Raster("A", Pixels.fill(40, 30, (1, 2, 3, 255)))]))
    assert f.layer_image(0, "mask") == bytes(40 * 30 * 4)


def test_mask_with_partial_content(open_doc: OpenDoc) -> None:
    layer = Pixels.fill(512, 256, (10, 20, 30, 200))
    mask = Pixels(512, 256)
    mask.paste(Pixels.fill(256, 256, (255, 255, 255, 255)), 256, 0)  # block 0 empty: alpha 0
    f, _ = open_doc(Doc(512, 256, layers=[Raster("M", layer, mask=mask)]))
    data = f.layer_image(0)
    assert data[3] == 0
    assert data[(256 * 4) + 3] == 200
    mask_view = f.layer_image(0, "mask")
    assert mask_view[:4] == bytes((0, 0, 0, 255))
    assert mask_view[256 * 4:256 * 4 + 4] == bytes((255, 255, 255, 255))


def test_every_mode_keyword_and_default(open_doc: OpenDoc) -> None:
    f, _ = open_doc(mask_doc(255, 128))
    assert f.layer_image(index=0) == f.layer_image(0, "masked") == f.layer_image(0, mode="masked")
    assert f.layer_region(index=0, x=1, y=2, width=3, height=4, mode="image") == f.layer_region(0, 1, 2, 3, 4,
                                                                                               "image")
    assert f.layer_image(0, b"mask") == f.layer_image(0, "mask")  # type: ignore[arg-type]  # bytes work too


def test_two_layers_read_independently(open_doc: OpenDoc) -> None:
    a = ob.painting(260, 300, seed=1)
    b = ob.painting(260, 300, seed=2)
    f, _ = open_doc(Doc(260, 300, layers=[Raster("A", a), Folder("F", [Raster("B", b)])]))
    assert f.layer_image(1) == b.to_bgra()
    assert f.layer_image(0) == a.to_bgra()
    assert f.layer_image(1) == b.to_bgra()
