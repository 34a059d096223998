"""Orvel (.orvel) lazy reader."""

import enum
import os
from collections.abc import Callable, Iterable, Iterator
from types import TracebackType
from typing import Any, Literal, Never, Protocol, Self, SupportsIndex, TypeAlias

import numpy
import numpy.typing
import PIL.Image
from typing_extensions import Buffer

# What a path argument accepts: text is encoded as UTF-8, bytes are taken as
# they are, a path-like object is asked for its __fspath__ first.
_Path: TypeAlias = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]
# Any other text argument: str as UTF-8, bytes as they are.
_Text: TypeAlias = str | bytes | bytearray
# What layer_image, layer_region and the *_array and *_pil methods read.
_Mode: TypeAlias = Literal["masked", "image", "mask"]
# The order of the four bytes of a pixel.
_Order: TypeAlias = Literal["RGBA", "BGRA"]
# A (height, width, 4) uint8 array. numpy and Pillow are optional: this is only for type checkers.
_Array: TypeAlias = numpy.typing.NDArray[numpy.uint8]

class _ArrayInterface(Protocol):
    """An object exposing the numpy array interface: a numpy array on any Python (ndarray has
    __buffer__ only from 3.12), a PIL image."""

    @property
    def __array_interface__(self) -> dict[str, Any]: ...

# What a writer's pixel argument takes: a buffer of one-byte items (bytes, bytearray,
# memoryview, a (height, width, 4) uint8 numpy array) in the order given by `order`, or a
# PIL image, taken in its own colours whatever `order` says. Anything with wider items (a
# float32 array) is a TypeError.
_Pixels: TypeAlias = Buffer | _ArrayInterface

class OrvelError(RuntimeError):
    """Base of the errors orvelparse raises for a failed operation (a RuntimeError)."""

class FormatError(OrvelError, ValueError):
    """The file is not a sound .orvel document; the message is the reason `load` gives."""

class BlendMode(enum.IntEnum):
    """A layer's blend mode: LayerInfo.blend_mode, and the number set_layer_attr(composite=...) takes. A folder with PASS_THROUGH draws its contents straight into its parent."""

    NORMAL = 0
    DARKEN = 1
    MULTIPLY = 2
    COLOR_BURN = 3
    LINEAR_BURN = 4
    SUBTRACT = 5
    DARKER_COLOR = 6
    LIGHTEN = 7
    SCREEN = 8
    COLOR_DODGE = 9
    GLOW_DODGE = 10
    ADD = 11
    GLOW_ADD = 12
    LIGHTER_COLOR = 13
    OVERLAY = 14
    SOFT_LIGHT = 15
    HARD_LIGHT = 16
    VIVID_LIGHT = 17
    LINEAR_LIGHT = 18
    PIN_LIGHT = 19
    HARD_MIX = 20
    DIFFERENCE = 21
    EXCLUSION = 22
    HUE = 23
    SATURATION = 24
    COLOR = 25
    LUMINOSITY = 26
    PASS_THROUGH = 30
    DIVIDE = 36

# Called on the calling thread with (done, total) at most every 50 ms while a
# long call works; an exception it raises stops the call and propagates.
_Progress: TypeAlias = Callable[[int, int], object] | None

__version__: str

class LayerInfo:
    """Read-only view of one layer."""

    # Only OrvelFile.layers, iteration and find make these.
    def __init__(self, _: Never, /) -> None: ...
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
    # opacity (0..255) is for reading; opacity_raw (0..256) is what the document stores and
    # set_layer_attr(opacity=...) takes, opacity_percent (0.0..100.0) what opacity_percent= takes.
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
    @property
    def blend_mode(self) -> BlendMode | None:
        """The blend mode as a BlendMode, or None for a number the renderer does not know (it draws those as NORMAL; composite_raw has the number)."""
    @property
    def path(self) -> str:
        """The names of the enclosing folders and the layer's own, joined by '/' ("House/Shadow")."""
    @property
    def opacity_percent(self) -> float:
        """opacity_raw as a percentage, 0.0..100.0: what set_layer_attr(opacity_percent=...) takes, so a round trip keeps the stored value."""
    # Equal when they are the same entry (index) of the same document object.
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class OffscreenAttr:
    """Decoded Offscreen.Attribute — geometry and per-block sizes."""

    # Only OrvelFile.attribute makes these.
    def __init__(self, _: Never, /) -> None: ...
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
    def __repr__(self) -> str: ...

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
    def layer_image(self, index: SupportsIndex, mode: _Mode = "masked", *, progress: _Progress = None) -> bytes:
        """Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for folders."""
    def layer_region(self, index: SupportsIndex, x: SupportsIndex, y: SupportsIndex, width: SupportsIndex, height: SupportsIndex, mode: _Mode = "masked") -> bytes:
        """Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping the rect are decompressed** — this is the one thing Orvel does that PSD cannot."""
    # hidden, visible: main ids (LayerInfo.main_id) drawn as if hidden or visible, for this
    # render only; the same pixels as saving that visibility change and rendering. An id no
    # layer has, or one in both, is a ValueError.
    def merged_image(self, hidden: Iterable[int] | None = None, visible: Iterable[int] | None = None, *, progress: _Progress = None) -> bytes:
        """Composite every layer bottom-to-top and return BGRA bytes. Matches what Orvel stored in CanvasPreview."""
    # hidden, visible: as for merged_image.
    def merged_region(self, x: SupportsIndex, y: SupportsIndex, width: SupportsIndex, height: SupportsIndex, hidden: Iterable[int] | None = None, visible: Iterable[int] | None = None, *, progress: _Progress = None) -> bytes:
        """Composite of the rectangle (x, y, width, height) in canvas coordinates as BGRA bytes (width*height*4): the same bytes as that crop of merged_image(), transparent outside the canvas. Only the blocks under the rectangle are decompressed."""
    def preview_png(self) -> tuple[bytes, int, int] | None:
        """The preview Orvel stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished artwork, but not always full size."""
    def attribute(self, offscreen_id: SupportsIndex) -> OffscreenAttr | None: ...
    def top_offscreen(self, layer_main_id: SupportsIndex, mask: bool = False) -> int: ...
    def check(self) -> tuple[bool, str]:
        """Walk every block and assert the structural invariants. Returns (ok, report)."""
    # The arrays are new (unless out is given), writable and C-contiguous, decoded straight into
    # their memory; they need numpy, the images Pillow (ImportError naming the package when it
    # is missing). out: a writable C-contiguous uint8 array of exactly that shape (TypeError for
    # another dtype, ValueError for another shape), filled and returned.
    def layer_array(self, index: SupportsIndex, mode: _Mode = "masked", order: _Order = "RGBA", out: _Array | None = None) -> _Array:
        """layer_image as a numpy array of shape (layer.height, layer.width, 4), dtype uint8, in order ("RGBA" or "BGRA"); (0, 0, 4) for a folder. With out (a writable C-contiguous uint8 array of that shape) the pixels are written into it and it is returned."""
    def region_array(self, index: SupportsIndex, x: SupportsIndex, y: SupportsIndex, width: SupportsIndex, height: SupportsIndex, mode: _Mode = "masked", order: _Order = "RGBA", out: _Array | None = None) -> _Array:
        """layer_region as a numpy array of shape (height, width, 4), dtype uint8; (0, 0, 4) when layer_region is empty. out as for layer_array."""
    def merged_array(self, order: _Order = "RGBA", out: _Array | None = None, hidden: Iterable[int] | None = None, visible: Iterable[int] | None = None) -> _Array:
        """merged_image as a numpy array of shape (height, width, 4), dtype uint8. out as for layer_array; hidden and visible as for merged_image."""
    def layer_pil(self, index: SupportsIndex, mode: _Mode = "masked") -> PIL.Image.Image:
        """layer_image as a PIL image in mode RGBA (read-only until changed: Pillow copies it then); 0x0 for a folder."""
    def merged_pil(self, hidden: Iterable[int] | None = None, visible: Iterable[int] | None = None) -> PIL.Image.Image:
        """merged_image as a PIL image in mode RGBA; hidden and visible as for merged_image."""
    # The number of entries of `layers`; iteration yields them in that order.
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[LayerInfo]: ...
    def find(self, name: _Text) -> LayerInfo | None:
        """The first layer (in `layers` order, bottom to top) named exactly name, or None."""
    def find_all(self, name: _Text) -> list[LayerInfo]:
        """Every layer named exactly name, in `layers` order (bottom to top)."""
    def close(self) -> None:
        """Release the file, the database copy and the caches now. Every later call but load() raises OrvelError "document is closed"; load() opens the object again. Closing twice is fine."""
    @property
    def closed(self) -> bool:
        """True after close()."""
    def __enter__(self) -> Self: ...
    # Closes the document; exceptions propagate.
    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None) -> None: ...
    # "<orvelparse.OrvelFile 'path' WxH, N layers>", "... not loaded>" or "... closed>".
    def __repr__(self) -> str: ...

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
    # progress(done, total): bytes written so far and in all, as for set_pixels; an exception from it
    # (or Ctrl-C) stops the save before the file is replaced, leaving the path as it was.
    def save(self, path: _Path, *, progress: _Progress = None) -> int:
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
        opacity_percent: float | None = None,
    ) -> Literal[True]:
        """Layer attributes (opacity is 0..256, **not 255**)."""
    # opacity is the stored 0..256 (LayerInfo.opacity_raw), opacity_percent 0.0..100.0
    # (LayerInfo.opacity_percent), rounded to the nearest stored step; give one of them.
    # LayerInfo.opacity (0..255) is for reading only: written back as opacity it drifts.
    # bgra: see _Pixels; order says how a buffer's bytes are laid out ("BGRA" unless given, as
    # layer_image returns them; pass order="RGBA" for the arrays of layer_array).
    def set_pixels(self, main_id: SupportsIndex, bgra: _Pixels, width: SupportsIndex, height: SupportsIndex, order: _Order = "BGRA", *, progress: _Progress = None) -> Literal[True]:
        """Replace the 100% mipmap of a layer. Also drops the stale thumbnail."""
    # ValueError: a name holding a NUL or bytes that are not UTF-8.
    def add_layer(
        self,
        copy_from: SupportsIndex,
        name: _Text,
        bgra: _Pixels | None = None,
        width: SupportsIndex = 0,
        height: SupportsIndex = 0,
        after: SupportsIndex = -1,
        parent: SupportsIndex = 0,
        order: _Order = "BGRA",
        *,
        progress: _Progress = None,
    ) -> int:
        """Clone an existing layer as the template and add a new one. Returns the new Layer.MainId."""
    def delete_layer(self, main_id: SupportsIndex) -> Literal[True]: ...
    def set_canvas_preview(self, bgra: _Pixels, width: SupportsIndex, height: SupportsIndex, order: _Order = "BGRA") -> Literal[True]:
        """Orvel shows this image the moment the file opens, so a stale one makes the canvas look wrong until a layer is touched."""
    # ValueError: a dpi that is NaN, infinite or negative (0 keeps the resolution).
    def resize_canvas(self, width: SupportsIndex, height: SupportsIndex, dpi: float = 0.0) -> Literal[True]:
        """Rebuild the canvas at a new size (mipmap chains grow or shrink). All block data is dropped; the caller must put it back."""
    def set_external_id_seed(self, seed: SupportsIndex) -> None:
        """Fix the random seed for new external ids (tests)."""
    @property
    def warnings(self) -> list[str]:
        """What the last load found odd but could read (for example a header whose size field is wrong), one line each; empty after a clean load."""
    def close(self) -> None:
        """Release the document held in memory now. Every later call but load() raises OrvelError "document is closed"; load() opens the object again. Closing twice is fine."""
    @property
    def closed(self) -> bool:
        """True after close()."""
    def __enter__(self) -> Self: ...
    # Closes the writer without saving; exceptions propagate.
    def __exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None) -> None: ...
    def reader(self) -> OrvelFile:
        """The document as it stands now, edits included, as a loaded OrvelFile (independent of the writer afterwards). Costs what a save costs."""
    def layers(self) -> list[tuple[int, str, int, bool]]:
        """(main_id, name, parent main_id, is_folder) of every layer, in the order of OrvelFile.layers (bottom to top, a folder after its contents); the parent of a top-level layer is 0, as add_layer's parent takes it. Costs what reader() costs."""
    def find(self, name: _Text) -> int | None:
        """The main_id of the first layer named exactly name (in layers() order), or None."""
    # "<orvelparse.OrvelWriter 'path'>", "... not loaded>" or "... closed>".
    def __repr__(self) -> str: ...

def validate(path: _Path) -> list[str]:
    """Check referential integrity and return the list of problems (empty is good). Run this before opening a written file in Orvel."""

def open(path: _Path) -> OrvelFile:
    """Load a document and return it. Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError ...) when the file cannot be opened and FormatError, with the reason load() gives, when it is not a sound document."""
def set_threads(n: SupportsIndex) -> None:
    """Use up to n threads inside each call (1: every call works on the calling thread alone). The results do not depend on it."""
def get_threads() -> int:
    """The threads one call may use; at first the CPUs this process may run on."""
