"""merged_image on canvases of several 256x256 blocks, against the layer reads.

The compositor reads regular rasters a rectangle at a time; a single normal layer over the
transparent canvas must still come out exactly as layer_image reads it (pixels of alpha 0
become transparent black), whatever the block layout, initial colour, mask, placement or grid."""

from pathlib import Path
from typing import TYPE_CHECKING

import pytest

from fixture_types import OpenDoc
from orvelbuild import Doc, Folder, Pixels, Raster, block_record, encode_layout, painting
from orvelbuild.damage_blocks import replace_block
from test_render_compositor import plain_render, pixels_of

if TYPE_CHECKING:
    import orvelparse

W, H = 600, 300  # 3 x 2 blocks, the right and bottom ones partial


def over_transparent(bgra: bytes, width: int, height: int, left: int = 0, top: int = 0) -> bytes:
    """A layer image (BGRA, its own frame) as the canvas shows it when drawn alone."""
    out = bytearray(W * H * 4)
    for y in range(height):
        cy = top + y
        if not 0 <= cy < H:
            continue
        for x in range(width):
            cx = left + x
            p = (y * width + x) * 4
            if 0 <= cx < W and bgra[p + 3]:
                q = (cy * W + cx) * 4
                out[q:q + 4] = bgra[p:p + 4]
    return bytes(out)


def first_difference(got: bytes, want: bytes) -> tuple[int, int, tuple[int, ...], tuple[int, ...]] | None:
    for p in range(0, len(want), 4):
        if got[p:p + 4] != want[p:p + 4]:
            return (p // 4 % W, p // 4 // W, tuple(got[p:p + 4]), tuple(want[p:p + 4]))
    return None


def check_alone(f: "orvelparse.OrvelFile") -> None:
    layer = f.layers[0]
    want = over_transparent(f.layer_image(0), layer.width, layer.height, layer.left, layer.top)
    got = f.merged_image()
    assert len(got) == len(want)
    assert first_difference(got, want) is None


ART = painting(W, H, seed=11, coverage=0.4)
MASK = painting(W, H, seed=12, coverage=0.6)


@pytest.mark.parametrize("layout", ["rgba", "alpha", "bits", "bytes"])
@pytest.mark.parametrize("mask", [False, True])
def test_layouts_and_masks(open_doc: OpenDoc, layout: str, mask: bool) -> None:
    f, _ = open_doc(Doc(W, H, layers=[Raster("a", ART, layout=layout, mask=MASK if mask else None)]))
    check_alone(f)


@pytest.mark.parametrize("init_color", [(255, 0, 0, 128), (10, 20, 30, 0), (0, 0, 0, 255)])
def test_initial_colours(open_doc: OpenDoc, init_color: tuple[int, int, int, int]) -> None:
    f, _ = open_doc(Doc(W, H, layers=[Raster("a", ART, init_color=init_color)]))
    check_alone(f)


def test_initial_colour_without_blocks(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(W, H, layers=[Raster("a", None, init_color=(1, 2, 3, 200), with_chunk=False)]))
    check_alone(f)
    assert f.merged_image()[:4] == bytes((3, 2, 1, 200))


def test_mask_with_an_initial_colour(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(W, H, layers=[Raster("a", ART, mask=MASK, mask_init_color=(0, 0, 0, 128))]))
    check_alone(f)


def test_pixels_placed_at_an_offset(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(W, H, layers=[Raster("a", ART.crop(0, 0, 300, 200), x=290, y=250)]))
    check_alone(f)


@pytest.mark.parametrize("left, top", [(-40, -7), (500, 250), (250, 100)])
def test_text_object_rasters(open_doc: OpenDoc, left: int, top: int) -> None:
    obj = painting(130, 90, seed=3, coverage=0.7)
    layer = Raster("t", object_raster=obj, text_bbox=(left, top, left + 129, top + 89))
    f, _ = open_doc(Doc(W, H, layers=[layer]))
    assert (f.layers[0].left, f.layers[0].top) == (left, top)
    check_alone(f)


def test_thumbnail_only_layer(open_doc: OpenDoc) -> None:
    layer = Raster("th", ART, thumbnail=painting(60, 30, seed=5, coverage=0.8), with_chunk=False)
    f, _ = open_doc(Doc(W, H, layers=[layer]))
    check_alone(f)


def test_irregular_block_grid_reads_like_the_whole_read(open_doc: OpenDoc, tmp_path: Path) -> None:
    # Block 1 (column 1) stored 100 pixels wide: the whole read places it by its own width,
    # at x = 100, over block 0; the compositor must do the same.
    tile = Pixels.fill(100, 256, (7, 77, 177, 255))
    built = replace_block(Doc(W, H, layers=[Raster("a", Pixels.fill(W, H, (200, 10, 10, 255)))]), "a", 1,
                          block_record(1, encode_layout(tile, "rgba"), width=100, height=256))
    path = tmp_path / "irregular.orvel"
    built.write(path)
    import orvelparse
    f = orvelparse.OrvelFile()
    assert f.load(str(path)), f.error
    check_alone(f)
    got = Pixels.from_bgra(W, H, f.merged_image())
    assert got.get(150, 10) == (7, 77, 177, 255)


def test_clipping_masks_and_folders_across_blocks(open_doc: OpenDoc) -> None:
    # A smaller canvas than the others keeps the Python rendering quick; still 2 x 2 blocks.
    w, h = 300, 260
    art = [painting(w, h, seed=s, coverage=0.4) for s in range(4)]
    mask = painting(w, h, seed=9, coverage=0.5)
    doc = Doc(w, h, layers=[
        Raster("base", art[0]),
        Raster("clipped", art[1], clip=1, composite=2, mask=mask),
        Folder("f", [Raster("in", art[2], opacity=200), Raster("glow", art[3], composite=12, x=-30, y=17)],
               opacity=230),
    ])
    f, _ = open_doc(doc)
    got = Pixels.from_bgra(w, h, f.merged_image())
    want = plain_render(doc)
    diffs = [(i % w, i // w) for i, (g, e) in enumerate(zip(pixels_of(got), want)) if g != e]
    assert diffs == []
