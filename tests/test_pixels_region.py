"""layer_region: rectangles anywhere against the builder's pixels, empty rectangles, and the
argument checks shared with layer_image."""

from collections.abc import Callable
from typing import TYPE_CHECKING, TypeAlias

import pytest

import orvelbuild as ob
from fixture_types import OpenDoc
from orvelbuild import Doc, Folder, Pixels, Raster

W, H = 600, 520
MODE_MESSAGE = "mode must be 'masked', 'image' or 'mask'"

if TYPE_CHECKING:
    import orvelparse

# The loaded document and the pixels of its raster.
Painted: TypeAlias = "tuple[orvelparse.OrvelFile, Pixels]"
# A layer read taking (document, index, mode); index and mode of any type, to see them refused.
Read: TypeAlias = "Callable[[orvelparse.OrvelFile, object, object], bytes]"


@pytest.fixture(scope="module")
def painted(tmp_path_factory: pytest.TempPathFactory) -> Painted:
    import orvelparse

    px = ob.painting(W, H, seed=11, coverage=0.6)
    path = tmp_path_factory.mktemp("region") / "painted.orvel"
    ob.build(Doc(W, H, layers=[Raster("P", px, init_color=(3, 4, 5, 6)),
                               Folder("F", [])])).write(path)
    f = orvelparse.OrvelFile()
    assert f.load(str(path)), f.error
    return f, px


def expected_region(px: Pixels, x: int, y: int, w: int, h: int, color: ob.Rgba = (3, 4, 5, 6)) -> Pixels:
    """What a region read gives: that rectangle of the layer (block pixels wherever a stored block
    covers the position, else the initial colour), transparent outside the layer."""
    layer = Pixels.fill(W, H, color)
    for r in range(-(-H // 256)):
        for c in range(-(-W // 256)):
            tile = px.crop(c * 256, r * 256, 256, 256)
            if not tile.is_transparent():  # else stored as an empty block
                layer.paste(tile, c * 256, r * 256)
    return layer.crop(x, y, w, h)


@pytest.mark.parametrize("rect", [
    (0, 0, W, H), (0, 0, 1, 1), (255, 255, 2, 2), (256, 0, 256, 256), (100, 37, 300, 211),
    (-10, 0, 20, 1), (-50, -60, 100, 100), (590, 510, 40, 40), (W, 0, 10, 10), (0, H + 5, 3, 3),
    (-300, -300, 10, 10), (511, 0, 1, H),
])
def test_region_matches_the_pixels(painted: Painted, rect: tuple[int, int, int, int]) -> None:
    f, px = painted
    x, y, w, h = rect
    expected = expected_region(px, x, y, w, h)
    assert f.layer_region(0, x, y, w, h) == expected.to_bgra()
    assert f.layer_region(0, x, y, w, h, "image") == expected.to_bgra()


def test_whole_region_equals_layer_image(painted: Painted) -> None:
    f, _ = painted
    assert f.layer_region(0, 0, 0, W, H) == f.layer_image(0)


@pytest.mark.parametrize("w, h", [(0, 5), (5, 0), (-1, 5), (0, 0), (3, -7)])
def test_empty_rectangle_gives_empty_bytes(painted: Painted, w: int, h: int) -> None:
    f, _ = painted
    assert f.layer_region(0, 1, 1, w, h) == b""


def test_folder_region_is_empty(painted: Painted) -> None:
    f, _ = painted
    assert f.layer_region(1, 0, 0, 5, 5) == b""


@pytest.mark.parametrize("call", [
    lambda f, i, m: f.layer_image(i, m),
    lambda f, i, m: f.layer_region(i, 0, 0, 4, 4, m),
])
class TestArgumentChecks:
    def test_index_out_of_range(self, painted: Painted, call: Read) -> None:
        f, _ = painted
        for index in (len(f.layers), -1, 1000, -(2 ** 31)):
            with pytest.raises(IndexError) as e:
                call(f, index, "masked")
            assert str(e.value) == ""

    @pytest.mark.parametrize("mode", ["IMAGE", "Masked", "", "masks", " mask", "mask\0"])
    def test_bad_mode(self, painted: Painted, call: Read, mode: str) -> None:
        f, _ = painted
        with pytest.raises(ValueError) as e:
            call(f, 0, mode)
        assert str(e.value) == MODE_MESSAGE

    def test_index_is_checked_before_mode(self, painted: Painted, call: Read) -> None:
        f, _ = painted
        with pytest.raises(IndexError):
            call(f, len(f.layers), "nonsense")

    @pytest.mark.parametrize("index, mode", [("0", "masked"), (0.0, "masked"), (2 ** 31, "masked"),
                                             (0, 3), (0, None)])
    def test_wrong_types(self, painted: Painted, call: Read, index: object, mode: object) -> None:
        f, _ = painted
        with pytest.raises(TypeError):
            call(f, index, mode)


@pytest.mark.parametrize("args", [(0, 2 ** 31, 0, 1, 1), (0, 0, 0, 1.5, 1), (0, 0, 0, 1, "1")])
def test_region_coordinates_are_32_bit_integers(painted: Painted,
                                                args: tuple[int, int, int, int | float, int | str]) -> None:
    f, _ = painted
    with pytest.raises(TypeError):
        f.layer_region(*args)  # type: ignore[arg-type]  # a float or text coordinate on purpose


def test_unloaded_document_has_no_layers() -> None:
    import orvelparse

    f = orvelparse.OrvelFile()
    with pytest.raises(IndexError):
        f.layer_image(0)
    with pytest.raises(IndexError):
        f.layer_region(0, 0, 0, 1, 1)


def test_region_past_the_layer_edge_is_transparent(open_doc: OpenDoc) -> None:
    # A stored edge block covers x 256..511 although the layer ends at 300: past its edge a
    # region shows neither the block's padding nor the initial colour, as layer_image does not.
    f, _ = open_doc(Doc(300, 10, layers=[Raster("A", Pixels.fill(300, 10, (9, 8, 7, 255)),
                                                init_color=(1, 2, 3, 4))]))
    data = f.layer_region(0, 290, 0, 240, 1)
    assert data[:10 * 4] == bytes((7, 8, 9, 255)) * 10
    assert data[10 * 4:] == bytes(230 * 4)
