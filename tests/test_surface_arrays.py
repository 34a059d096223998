"""layer_array, region_array, merged_array, layer_pil and merged_pil against the bytes of
layer_image, layer_region and merged_image, for every mode and both orders; out= and its
refusals; numpy and Pillow as optional imports."""

import io
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pytest
from PIL import Image

import orvelbuild as ob
import orvelparse
from fixture_types import Mode, Order, WriteDoc
from orvelbuild import Doc, Folder, Pixels, Raster

W, H = 300, 270
MODES: tuple[Mode, ...] = ("masked", "image", "mask")
TEXT_BOX = (40, 30, 159, 69)

Array = npt.NDArray[np.uint8]


def kinds() -> Doc:
    art = ob.painting(W, H, seed=31, coverage=0.5)
    mask = ob.painting(W, H, seed=32, coverage=0.6)
    obj = Pixels.from_fn(120, 40, lambda x, y: (x * 2, y * 6, 77, 255 if x % 3 else 90))
    return Doc(W, H, layers=[
        Raster("raster", art),
        Raster("masked", art, mask=mask),
        Raster("text", None, object_raster=obj, text="hello", text_bbox=TEXT_BOX),
        Folder("folder", [Raster("inside", ob.painting(W, H, seed=33), composite=2)]),
        Raster("top", ob.painting(W, H, seed=34), composite=8, opacity=200),
    ])


@pytest.fixture(scope="module")
def doc(tmp_path_factory: pytest.TempPathFactory) -> orvelparse.OrvelFile:
    path = tmp_path_factory.mktemp("arrays") / "kinds.orvel"
    ob.build(kinds()).write(path)
    return orvelparse.open(path)


def expected(bgra: bytes, height: int, width: int, order: str) -> Array:
    """The bytes as (height, width, 4), red and blue exchanged for RGBA."""
    a = np.frombuffer(bgra, np.uint8).reshape(height, width, 4)
    return a[..., [2, 1, 0, 3]] if order == "RGBA" else a


@pytest.mark.parametrize("order", ["RGBA", "BGRA"])
@pytest.mark.parametrize("mode", MODES)
def test_layer_array_is_layer_image(doc: orvelparse.OrvelFile, mode: Mode, order: Order) -> None:
    for layer in doc:
        a = doc.layer_array(layer.index, mode, order)
        data = doc.layer_image(layer.index, mode)
        assert a.dtype == np.uint8 and a.flags.writeable and a.flags.c_contiguous and a.flags.owndata
        if not data:
            assert a.shape == (0, 0, 4), layer
            continue
        assert a.shape == (layer.height, layer.width, 4)
        assert np.array_equal(a, expected(data, layer.height, layer.width, order)), layer


@pytest.mark.parametrize("mode", MODES)
def test_layer_pil_is_layer_image(doc: orvelparse.OrvelFile, mode: Mode) -> None:
    for layer in doc:
        image = doc.layer_pil(layer.index, mode)
        data = doc.layer_image(layer.index, mode)
        assert image.mode == "RGBA"
        assert image.size == ((layer.width, layer.height) if data else (0, 0))
        if data:
            assert image.tobytes() == expected(data, layer.height, layer.width, "RGBA").tobytes()
            image.putpixel((0, 0), (1, 2, 3, 4))  # writable (Pillow copies the shared bytes first)


RECTS = [(0, 0, W, H), (-20, -10, 70, 50), (250, 240, 90, 60), (40, 30, 1, 1), (10, 10, 0, 5)]


@pytest.mark.parametrize("order", ["RGBA", "BGRA"])
@pytest.mark.parametrize("mode", MODES)
def test_region_array_is_layer_region(doc: orvelparse.OrvelFile, mode: Mode, order: Order) -> None:
    for layer in doc:
        for x, y, w, h in RECTS:
            a = doc.region_array(layer.index, x, y, w, h, mode=mode, order=order)
            data = doc.layer_region(layer.index, x, y, w, h, mode)
            if not data:
                assert a.shape == (0, 0, 4)
                continue
            assert np.array_equal(a, expected(data, h, w, order)), (layer, x, y, w, h)


@pytest.mark.parametrize("order", ["RGBA", "BGRA"])
def test_merged_array_and_pil_are_merged_image(doc: orvelparse.OrvelFile, order: Order) -> None:
    data = doc.merged_image()
    a = doc.merged_array(order)
    assert a.shape == (H, W, 4) and a.flags.writeable and a.flags.owndata
    assert np.array_equal(a, expected(data, H, W, order))
    image = doc.merged_pil()
    assert (image.mode, image.size) == ("RGBA", (W, H))
    assert image.tobytes() == expected(data, H, W, "RGBA").tobytes()


def test_out_is_filled_and_returned(doc: orvelparse.OrvelFile) -> None:
    buffers: dict[tuple[int, int], Array] = {}
    for layer in doc:
        out = buffers.setdefault((layer.height, layer.width), np.full((layer.height, layer.width, 4), 7, np.uint8))
        got = doc.layer_array(layer.index, "image", out=out)
        if layer.is_group:
            # Nothing to read: the empty corner of out.
            assert got.shape == (0, 0, 4) and got.base is out
            continue
        assert got is out
        assert np.array_equal(out, doc.layer_array(layer.index, "image")), layer
    region = np.empty((50, 70, 4), np.uint8)
    assert doc.region_array(1, -20, -10, 70, 50, out=region, order="BGRA") is region
    assert region.tobytes() == doc.layer_region(1, -20, -10, 70, 50)
    canvas = buffers[H, W]
    assert doc.merged_array(out=canvas) is canvas
    assert np.array_equal(canvas, doc.merged_array())


def test_out_of_the_wrong_kind_is_refused(doc: orvelparse.OrvelFile) -> None:
    good = np.zeros((H, W, 4), np.uint8)
    cases: list[tuple[object, type[Exception], str]] = [
        (np.zeros((H, W, 4), np.float32), TypeError, "format 'f'"),
        (np.zeros((H, W, 4), np.int8), TypeError, "format 'b'"),
        (np.zeros((W, H, 4), np.uint8), ValueError, f"not of shape \\({W}, {H}, 4\\)"),
        (np.zeros(H * W * 4, np.uint8), ValueError, f"not of shape \\({H * W * 4},\\)"),
        (np.zeros((H, W * 2, 4), np.uint8)[:, ::2], ValueError, "not C-contiguous"),
        (bytes(H * W * 4), ValueError, "read-only"),
        ([0] * 4, TypeError, "not list"),
    ]
    read_only = good.copy()
    read_only.flags.writeable = False
    cases.append((read_only, ValueError, "read-only"))
    for out, error, text in cases:
        with pytest.raises(error, match=rf"^merged_array\(\): out must be a writable C-contiguous uint8 array of "
                                        rf"shape \({H}, {W}, 4\).*{text}"):
            doc.merged_array(out=out)  # type: ignore[arg-type]  # wrong kinds, refused
    with pytest.raises(TypeError, match=r"^layer_array\(\): out must"):
        doc.layer_array(0, out=np.zeros((H, W, 4), np.uint16))


def test_argument_checks_keep_their_order(doc: orvelparse.OrvelFile) -> None:
    with pytest.raises(IndexError, match="^$"):
        doc.layer_array(len(doc), "MASK")  # type: ignore[arg-type]  # the index is checked first
    with pytest.raises(ValueError, match="^mode must be 'masked', 'image' or 'mask'$"):
        doc.layer_pil(0, "MASK")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="^order must be 'RGBA' or 'BGRA'$"):
        doc.merged_array("rgba")  # type: ignore[arg-type]


CHILD = r"""
import sys
blocked = sys.argv[1]
sys.modules[blocked] = None  # import blocked: ImportError
if blocked == "PIL":
    sys.modules["PIL.Image"] = None
import orvelparse
loaded = [m for m, v in sys.modules.items() if m.split(".")[0] in ("numpy", "PIL") and v is not None]
assert not loaded, loaded
doc = orvelparse.open(sys.argv[2])
calls = {"numpy": [lambda: doc.layer_array(0), lambda: doc.region_array(0, 0, 0, 4, 4),
                   lambda: doc.merged_array()],
         "PIL": [lambda: doc.layer_pil(0), lambda: doc.merged_pil()]}
for call in calls[blocked]:
    try:
        call()
    except ImportError as e:
        print(e)
"""


@pytest.mark.parametrize("blocked,lines", [
    ("numpy", ["layer_array needs numpy: pip install numpy", "region_array needs numpy: pip install numpy",
               "merged_array needs numpy: pip install numpy"]),
    ("PIL", ["layer_pil needs Pillow: pip install Pillow", "merged_pil needs Pillow: pip install Pillow"]),
])
def test_a_missing_package_is_named(blocked: str, lines: list[str], tmp_path: Path) -> None:
    path = tmp_path / "doc.orvel"
    ob.build(kinds()).write(path)
    result = subprocess.run([sys.executable, "-c", CHILD, blocked, str(path)], capture_output=True, text=True,
                            check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == lines


def test_writer_takes_arrays_and_images(write_doc: WriteDoc) -> None:
    """Each form of the same picture writes the same pixels as the BGRA bytes it stands for."""
    picture = ob.painting(64, 48, seed=35, coverage=0.7)
    src, built = write_doc(Doc(64, 48, layers=[Raster("a", ob.painting(64, 48, seed=36))]))
    rgba = np.frombuffer(picture.data, np.uint8).reshape(48, 64, 4)
    bgra = np.ascontiguousarray(rgba[..., [2, 1, 0, 3]])
    image = Image.frombytes("RGBA", (64, 48), bytes(picture.data))
    forms: list[tuple[bytes | bytearray | Array | Image.Image, Order]] = [
        (picture.to_bgra(), "BGRA"), (bytearray(picture.data), "RGBA"), (rgba, "RGBA"), (bgra, "BGRA"),
        (image, "BGRA"),  # an image is taken in its own colours whatever order says
    ]
    layer = built.ids["a"].layer
    results = []
    for form, order in forms:
        with orvelparse.OrvelWriter() as w:
            w.load(src)
            w.set_pixels(layer, form, 64, 48, order=order)
            new = w.add_layer(layer, "added", form, 64, 48, order=order)
            w.set_canvas_preview(form, 64, 48, order)
            doc = w.reader()
        by_id = {entry.main_id: entry.index for entry in doc}
        preview = doc.preview_png()
        assert preview is not None
        shown = Image.open(io.BytesIO(preview[0])).convert("RGBA").tobytes()
        results.append((doc.layer_image(by_id[layer]), doc.layer_image(by_id[new]), shown))
    assert results == [(picture.to_bgra(), picture.to_bgra(), bytes(picture.data))] * len(forms)
    # An image in another mode is converted to RGBA first.
    with orvelparse.OrvelWriter() as w:
        w.load(src)
        w.set_pixels(layer, Image.new("RGB", (64, 48), (10, 20, 30)), 64, 48)
        assert w.reader().layer_image(0) == bytes((30, 20, 10, 255)) * (64 * 48)


def test_pixels_of_wider_items_are_a_type_error(write_doc: WriteDoc) -> None:
    src, built = write_doc(Doc(4, 4, layers=[Raster("a", Pixels.fill(4, 4, (1, 2, 3, 255)))]))
    w = orvelparse.OrvelWriter()
    w.load(src)
    layer = built.ids["a"].layer
    wide: list[npt.NDArray[Any] | memoryview] = [np.zeros((4, 4, 4), np.float32), np.zeros((4, 4), np.uint32),
                                                 memoryview(bytes(64)).cast("I")]
    for bad in wide:
        with pytest.raises(TypeError, match="^pixel buffer must hold one byte per item"):
            w.set_pixels(layer, bad, 4, 4)
        with pytest.raises(TypeError, match="^pixel buffer must hold one byte per item"):
            w.add_layer(layer, "x", bad, 4, 4)
    with pytest.raises(ValueError, match="^pixel buffer size mismatch$"):
        w.set_pixels(layer, Image.new("RGBA", (4, 3)), 4, 4)
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'buffer'$"):
        w.add_layer(layer, "x", 5, 4, 4)  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="^order must be 'RGBA' or 'BGRA'$"):
        w.set_pixels(layer, bytes(64), 4, 4, "ARGB")  # type: ignore[arg-type]
