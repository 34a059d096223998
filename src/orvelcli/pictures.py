"""Pillow images of the module's pixels, and writing them in the chosen format. Pillow is
imported on first use, so that the commands that write no picture run without it."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

from .atomic import write_atomically

if TYPE_CHECKING:
    from PIL import Image

PILLOW_MISSING = "this needs Pillow: pip install 'orvelparse[cli]' (or pip install pillow)"

# Pillow's format name and save options per --format. WebP is lossless and keeps the colour of
# fully transparent pixels, so that both formats decode to exactly the module's pixels.
FORMATS: dict[str, tuple[str, dict[str, Any]]] = {
    "png": ("PNG", {}),
    "webp": ("WEBP", {"lossless": True, "exact": True}),
}


def require_pillow() -> None:
    """ImportError naming the package and how to install it, when Pillow is missing."""
    try:
        import PIL.Image  # noqa: F401
    except ImportError as e:
        raise ImportError(PILLOW_MISSING) from e


def bgra_image(bgra: bytes, width: int, height: int) -> Image.Image:
    """An RGBA image of the module's BGRA bytes (the "BGRA" raw decoder swaps the channels)."""
    # layer_pil()/merged_pil() will do this in the module, without the extra copy.
    require_pillow()
    from PIL import Image

    return Image.frombuffer("RGBA", (width, height), bgra, "raw", "BGRA", 0, 1)


def save_image(image: Image.Image, final: Path, fmt: str) -> None:
    """Writes `image` to `final` in format `fmt` ("png" or "webp"), atomically."""
    name, options = FORMATS[fmt]
    write_atomically(final, lambda f: image.save(f, format=name, **options))
