"""Orvel (.orvel) lazy reader."""

import os
from collections.abc import Callable
from typing import Literal, SupportsIndex, TypeAlias

from typing_extensions import Buffer

# What a path argument accepts: text is encoded as UTF-8, bytes are taken as
# they are, a path-like object is asked for its __fspath__ first.
_Path: TypeAlias = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]
# Any other text argument: str as UTF-8, bytes as they are.
_Text: TypeAlias = str | bytes | bytearray
# Called on the calling thread with (done, total) at most every 50 ms while a
# long call works; an exception it raises stops the call and propagates.
_Progress: TypeAlias = Callable[[int, int], object] | None

__version__: str

class LayerInfo:
    """Read-only view of one layer."""

    @property
    def index(self) -> int: ...
    @property
    def main_id(self) -> int:
        """Orvel's Layer.MainId."""
    # Stored bytes that are not UTF-8 read as U+FFFD (name, name_unicode, repr); reading never raises.
    @property
    def name(self) -> str: ...
    @property
    def name_unicode(self) -> str:
        """Same as `name` — Orvel stores layer names as UTF-8, so there is no second raw/Unicode pair the way PSD has (Pascal name + luni)."""
    @property
    def layer_id(self) -> int: ...
    @property
    def visible(self) -> bool: ...
    @property
    def opacity(self) -> int:
        """0..255, normalised from Orvel's 0..256 so it lines up with PSD."""
    @property
    def opacity_raw(self) -> int:
        """Orvel's raw LayerOpacity (0..**256**)."""
    @property
    def fill_opacity(self) -> int: ...
    @property
    def clipping(self) -> int: ...
    @property
    def composite_raw(self) -> int:
        """Orvel's raw LayerComposite"""
    @property
    def is_group(self) -> bool: ...
    @property
    def is_filter(self) -> bool:
        """True for adjustment layers (they have no pixels of their own)."""
    @property
    def is_text(self) -> bool: ...
    @property
    def has_mask(self) -> bool: ...
    @property
    def transparency_protected(self) -> bool: ...
    @property
    def left(self) -> int: ...
    @property
    def top(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def right(self) -> int: ...
    @property
    def bottom(self) -> int: ...
    @property
    def parent_index(self) -> int:
        """Index of the enclosing folder, or -1 for top level."""
    @property
    def children(self) -> list[int]:
        """Indices of the direct children, bottom-to-top. Empty for non-folders."""
    def __repr__(self) -> str: ...

class OffscreenAttr:
    """Decoded Offscreen.Attribute — geometry and per-block sizes."""

    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def cols(self) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def color_mode(self) -> int: ...
    @property
    def num_channels(self) -> int: ...
    @property
    def bit_depth(self) -> int: ...
    @property
    def plane_bytes(self) -> int: ...
    @property
    def block_width(self) -> int: ...
    @property
    def block_height(self) -> int: ...
    @property
    def has_init_color(self) -> bool: ...
    @property
    def init_color(self) -> int: ...
    @property
    def block_sizes(self) -> list[int]: ...

class OrvelFile:
    def __init__(self) -> None: ...
    def load(self, path: _Path) -> bool:
        """Memory-map and parse. Only metadata (the embedded SQLite) is touched; pixels are decompressed per 256x256 block on demand."""
    @property
    def error(self) -> str: ...
    @property
    def resolution(self) -> float: ...
    @property
    def is_loaded(self) -> bool: ...
    @property
    def width(self) -> int:
        """Canvas width in **pixels**. Canvas.CanvasWidth is in CanvasUnit and may be millimetres, so this comes from the root folder's 100% mipmap."""
    @property
    def height(self) -> int: ...
    @property
    def layers(self) -> list[LayerInfo]:
        """Flat list, bottom-to-top, with a folder's contents before the folder itself"""
    @property
    def roots(self) -> list[int]:
        """Indices of the top-level layers, bottom-to-top."""
    def children(self, index: SupportsIndex) -> list[int]:
        """Direct children of layers[index]; pass -1 for the top level."""
    def layer_image(self, index: SupportsIndex, mode: _Text = "masked", *, progress: _Progress = None) -> bytes:
        """Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for folders."""
    def layer_region(self, index: SupportsIndex, x: SupportsIndex, y: SupportsIndex, width: SupportsIndex, height: SupportsIndex, mode: _Text = "masked") -> bytes:
        """Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping the rect are decompressed** — this is the one thing Orvel does that PSD cannot."""
    def merged_image(self, *, progress: _Progress = None) -> bytes:
        """Composite every layer bottom-to-top and return BGRA bytes. Matches what Orvel stored in CanvasPreview."""
    def merged_region(self, x: SupportsIndex, y: SupportsIndex, width: SupportsIndex, height: SupportsIndex, *, progress: _Progress = None) -> bytes:
        """Composite of the rectangle (x, y, width, height) in canvas coordinates as BGRA bytes (width*height*4): the same bytes as that crop of merged_image(), transparent outside the canvas. Only the blocks under the rectangle are decompressed."""
    def preview_png(self) -> tuple[bytes, int, int] | None:
        """The preview Orvel stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished artwork, but not always full size."""
    def attribute(self, offscreen_id: SupportsIndex) -> OffscreenAttr | None: ...
    def top_offscreen(self, layer_main_id: SupportsIndex, mask: bool = False) -> int: ...
    def check(self) -> tuple[bool, str]:
        """Walk every block and assert the structural invariants. Returns (ok, report)."""

class OrvelWriter:
    """Writer for .orvel files.
    Rules Orvel enforces but a tolerant reader cannot see:
     * Offscreen.BlockData is a BLOB, ExternalChunk.ExternalID is TEXT
     * BlockCheckSum must be 0 (a wrong non-zero value is rejected)
     * Mipmap.MipmapCount must equal the number of levels, or Orvel crashes"""

    def __init__(self) -> None: ...
    def load(self, path: _Path) -> Literal[True]: ...
    # Failure: RuntimeError("save failed: " + reason); when a system call failed, its OSError
    # (errno, strerror, filename) is the __cause__.
    def save(self, path: _Path) -> int:
        """Recompute every chunk offset, update ExternalChunk, serialize the database and write the file. Returns the byte count."""
    # ValueError: a name holding a NUL or bytes that are not UTF-8, opacity > 256, composite > 2**31-1.
    def set_layer_attr(
        self,
        main_id: SupportsIndex,
        name: _Text | None = None,
        opacity: SupportsIndex = -1,
        visible: SupportsIndex = -1,
        composite: SupportsIndex = -1,
        clipping: SupportsIndex = -1,
        folder: SupportsIndex = -1,
    ) -> Literal[True]:
        """Layer attributes (opacity is 0..256, **not 255**)."""
    def set_pixels(self, main_id: SupportsIndex, bgra: Buffer, width: SupportsIndex, height: SupportsIndex, *, progress: _Progress = None) -> Literal[True]:
        """Replace the 100% mipmap of a layer. Also drops the stale thumbnail."""
    # ValueError: a name holding a NUL or bytes that are not UTF-8.
    def add_layer(
        self,
        copy_from: SupportsIndex,
        name: _Text,
        bgra: Buffer | None = None,
        width: SupportsIndex = 0,
        height: SupportsIndex = 0,
        after: SupportsIndex = -1,
        parent: SupportsIndex = 0,
        *,
        progress: _Progress = None,
    ) -> int:
        """Clone an existing layer as the template and add a new one. Returns the new Layer.MainId."""
    def delete_layer(self, main_id: SupportsIndex) -> Literal[True]: ...
    def set_canvas_preview(self, bgra: Buffer, width: SupportsIndex, height: SupportsIndex) -> Literal[True]:
        """Orvel shows this image the moment the file opens, so a stale one makes the canvas look wrong until a layer is touched."""
    # ValueError: a dpi that is NaN, infinite or negative (0 keeps the resolution).
    def resize_canvas(self, width: SupportsIndex, height: SupportsIndex, dpi: float = 0.0) -> Literal[True]:
        """Rebuild the canvas at a new size (mipmap chains grow or shrink). All block data is dropped; the caller must put it back."""
    def set_external_id_seed(self, seed: SupportsIndex) -> None:
        """Fix the random seed for new external ids (tests)."""

def validate(path: _Path) -> list[str]:
    """Check referential integrity and return the list of problems (empty is good). Run this before opening a written file in Orvel."""
def set_threads(n: SupportsIndex) -> None:
    """Use up to n threads inside each call (1: every call works on the calling thread alone). The results do not depend on it."""
def get_threads() -> int:
    """The threads one call may use; at first the CPUs this process may run on."""
