"""layer_region is the crop of layer_image: for every kind of layer, in every mode, for
rectangles across every edge of the layer, placed on the canvas at the layer's bounds and
transparent outside the layer."""

from typing import TYPE_CHECKING, TypeAlias

import pytest

import orvelbuild as ob
from orvelbuild import Doc, Folder, Pixels, Raster

if TYPE_CHECKING:
    import orvelparse
from fixture_types import Mode

W, H = 300, 270
MODES: tuple[Mode, ...] = ("masked", "image", "mask")
TEXT_BOX = (40, 30, 159, 69)  # 120 x 40 at (40, 30)

# Each kind of layer once, bottom to top.
KINDS = ["raster", "raster with mask", "text", "text with mask", "thumbnail", "initial colour", "folder",
         "filter", "empty"]

Loaded: TypeAlias = "orvelparse.OrvelFile"


def kinds_doc() -> Doc:
    art = ob.painting(W, H, seed=21, coverage=0.5)
    mask = ob.painting(W, H, seed=22, coverage=0.6)
    obj = Pixels.from_fn(120, 40, lambda x, y: (x * 2, y * 6, 77, 255 if x % 3 else 90))
    thumb = Pixels.from_fn(40, 30, lambda x, y: (x * 6, y * 8, 128, 200 if (x + y) % 2 else 255))
    curve = ob.tone_curve_record([(0, 0), (32768, 49152), (65535, 65535)])
    return Doc(W, H, layers=[
        Raster("raster", art),
        Raster("raster with mask", art, mask=mask),
        Raster("text", None, object_raster=obj, text="hello", text_bbox=TEXT_BOX),
        Raster("text with mask", None, object_raster=obj, text="hi", text_bbox=TEXT_BOX, mask=mask),
        Raster("thumbnail", None, with_chunk=False, thumbnail=thumb),
        Raster("initial colour", None, init_color=(10, 200, 30, 140)),
        Folder("folder", [Raster("inside", art)]),
        Raster("filter", filter=curve),
        Raster("empty", None, with_chunk=False),
    ])


@pytest.fixture(scope="module")
def doc(tmp_path_factory: pytest.TempPathFactory) -> Loaded:
    import orvelparse

    path = tmp_path_factory.mktemp("crop") / "kinds.orvel"
    ob.build(kinds_doc()).write(path)
    f = orvelparse.OrvelFile()
    assert f.load(str(path)), f.error
    return f


def index_of(f: Loaded, name: str) -> int:
    return next(layer.index for layer in f.layers if layer.name == name)


def rectangles(left: int, top: int, width: int, height: int) -> dict[str, tuple[int, int, int, int]]:
    """Rectangles across each edge and corner of a layer's bounds, inside, outside and around it."""
    right, bottom = left + width, top + height
    return {
        "left": (left - 5, top + 3, 12, 9), "right": (right - 7, top + 11, 20, 5),
        "top": (left + 17, top - 6, 30, 10), "bottom": (left + 2, bottom - 3, 8, 14),
        "top left": (left - 9, top - 9, 16, 19), "top right": (right - 3, top - 2, 11, 7),
        "bottom left": (left - 1, bottom - 4, 6, 8), "bottom right": (right - 13, bottom - 11, 256, 300),
        "outside": (right + 10, top, 10, 10), "inside": (left + 1, top + 2, width - 3, height - 5),
        "around": (left - 7, top - 9, width + 20, height + 30),
        "across blocks": (left + 250, top + 250, 12, 12),
    }


def crop(image: bytes, width: int, height: int, x: int, y: int, w: int, h: int) -> bytes:
    """The w x h rectangle at (x, y) of a BGRA image, transparent outside it."""
    return bytes(Pixels(width, height, image).crop(x, y, w, h).data)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", KINDS)
def test_region_is_the_crop_of_the_layer_image(doc: Loaded, kind: str, mode: Mode) -> None:
    i = index_of(doc, kind)
    layer = doc.layers[i]
    image = doc.layer_image(i, mode)
    if layer.width == 0 or layer.height == 0:  # folders, filters without pixels: nothing to crop
        assert image == b""
        for x, y, w, h in rectangles(0, 0, W, H).values():
            assert doc.layer_region(i, x, y, w, h, mode) == b""
        return
    # A region is its own picture: the layer's content really shows in it.
    assert len(image) == layer.width * layer.height * 4
    for name, (x, y, w, h) in rectangles(layer.left, layer.top, layer.width, layer.height).items():
        expected = crop(image, layer.width, layer.height, x - layer.left, y - layer.top, w, h)
        assert doc.layer_region(i, x, y, w, h, mode) == expected, name


def test_the_table_covers_what_it_claims(doc: Loaded) -> None:
    """Each kind shows what makes it that kind, so the crops above compare real content."""
    layer = doc.layers[index_of(doc, "text")]
    assert (layer.left, layer.top, layer.width, layer.height) == (40, 30, 120, 40)
    text = doc.layer_image(index_of(doc, "text"))
    assert text[:4] == bytes((77, 0, 0, 90))
    thumb = doc.layer_image(index_of(doc, "thumbnail"))
    assert thumb[:4] == bytes((128, 0, 0, 255))
    masked = index_of(doc, "raster with mask")
    assert doc.layer_image(masked, "mask") != doc.layer_image(masked, "image")
    assert doc.layer_image(masked, "masked") != doc.layer_image(masked, "image")
    fill = doc.layer_image(index_of(doc, "initial colour"))
    assert fill[:4] == bytes((30, 200, 10, 140))


@pytest.mark.parametrize("kind", ["thumbnail", "text", "raster with mask"])
def test_regions_tile_the_layer_image(doc: Loaded, kind: str) -> None:
    """Regions that tile the canvas put back the whole layer image, whatever the tile size."""
    i = index_of(doc, kind)
    layer = doc.layers[i]
    for mode in MODES:
        whole = Pixels(layer.width, layer.height, doc.layer_image(i, mode))
        rebuilt = Pixels(layer.width, layer.height)
        for y in range(layer.top, layer.top + layer.height, 37):
            for x in range(layer.left, layer.left + layer.width, 53):
                part = Pixels(53, 37, doc.layer_region(i, x, y, 53, 37, mode))
                rebuilt.paste(part, x - layer.left, y - layer.top)
        assert rebuilt == whole, (kind, mode)
