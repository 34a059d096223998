"""Pieces the example scripts share: loading a document or exiting, finding a layer, and
turning the module's BGRA bytes into a Pillow image where no `*_pil` call fits.

Pixel results of `orvelparse` (`layer_image`, `layer_region`, `merged_image`) are `bytes` of
width*height*4 bytes in the order blue, green, red, alpha, rows from the top, no padding,
straight (not premultiplied) alpha; `layer_pil`, `merged_pil` and the `*_array` calls give Pillow
images and numpy arrays directly.
"""

from __future__ import annotations

import re
import sys
from typing import TYPE_CHECKING

import orvelparse

if TYPE_CHECKING:
    from PIL import Image

PILLOW_MISSING = "this example needs Pillow: python3 -m pip install pillow"
NUMPY_MISSING = "this example needs numpy: python3 -m pip install numpy"


def require_pillow() -> None:
    """Exit with status 1 and an install hint when Pillow cannot be imported."""
    try:
        import PIL  # noqa: F401
    except ImportError:
        sys.exit(PILLOW_MISSING)


def load_or_exit(path: str) -> orvelparse.OrvelFile:
    """The document at `path`, or exit with status 1 and the reason on stderr."""
    doc = orvelparse.OrvelFile()
    if not doc.load(path):
        sys.exit(f"{path}: cannot load: {doc.error}")
    return doc


def find_layer(doc: orvelparse.OrvelFile, key: str) -> orvelparse.LayerInfo:
    """The layer named `key`, or whose index in `layers` is `key`; exit 1 when there is none
    or the name is not unique."""
    layers = doc.layers
    named = [layer for layer in layers if layer.name == key]
    if len(named) == 1:
        return named[0]
    if len(named) > 1:
        sys.exit(f"{len(named)} layers are named {key!r}; give the index instead "
                 f"({', '.join(str(layer.index) for layer in named)})")
    if key.isdigit() and int(key) < len(layers):
        return layers[int(key)]
    sys.exit(f"no layer named {key!r} (and no such index)")


def bgra_to_image(bgra: bytes, width: int, height: int) -> Image.Image:
    """An RGBA Pillow image of BGRA bytes; the "BGRA" raw decoder swaps the channels."""
    from PIL import Image

    return Image.frombuffer("RGBA", (width, height), bgra, "raw", "BGRA", 0, 1)


def file_stem(name: str) -> str:
    """A layer name made safe for a file name: runs of anything but letters, digits, '-' and
    '_' become one '_'."""
    return re.sub(r"[^A-Za-z0-9_-]+", "_", name).strip("_") or "layer"
