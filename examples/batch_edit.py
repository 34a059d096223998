"""Edit layers of a document in one go, refresh its stored preview, save it and validate it.

Layers are named by their name or by their index in `layers` (see show_tree.py); every name
refers to the document as it was read, before any renaming. The edits run in this order:
renames, --hide, --show, --opacity, --replace. Then the edited document is saved to OUT,
its stored preview replaced by the composite of the edited document (OrvelWriter.reader(), at the
old preview's size when it had one, else at canvas size; --no-preview skips this), and it is saved
once to OUT. Last, OUT is validated; every problem found is printed. Nothing is written when an
edit fails.

    python3 examples/batch_edit.py examples/sample.orvel edited.orvel \\
        --rename "Sky=Evening sky" --hide Mist --opacity Glow=50 --replace Window=window.png

A --replace PNG must have the size of the layer's full-size pixels: the canvas size for a raster
layer (export_png.py writes such PNGs). --replace and a preview smaller than the canvas need
Pillow (python3 -m pip install pillow).

Exit status: 0 when every edit succeeded and the written file validates; 1 otherwise.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

import orvelparse
from exampleutil import find_layer, load_or_exit, require_pillow

if TYPE_CHECKING:
    from PIL import Image


def pair(text: str) -> tuple[str, str]:
    """LAYER=VALUE split at the last '=' (a layer name may hold one)."""
    key, sep, value = text.rpartition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected LAYER=VALUE, got {text!r}")
    return key, value


def rename_pair(text: str) -> tuple[str, str]:
    """OLD=NEW split at the first '=' (the new name may hold one)."""
    key, sep, value = text.partition("=")
    if not sep or not key or not value:
        raise argparse.ArgumentTypeError(f"expected OLD=NEW, got {text!r}")
    return key, value


def percent(value: str) -> float:
    """Percent 0..100, as set_layer_attr(opacity_percent=...) takes it."""
    p = float(value)
    if not 0.0 <= p <= 100.0:
        raise ValueError(f"opacity {value} is not between 0 and 100")
    return p


def open_png(path: str) -> Image.Image:
    require_pillow()
    from PIL import Image

    try:
        return Image.open(path)
    except OSError as e:
        sys.exit(f"cannot read {path}: {e}")


def edit(doc: orvelparse.OrvelFile, writer: orvelparse.OrvelWriter, args: argparse.Namespace) -> None:
    """Every edit asked for, on the writer; each printed as it is done."""
    for key, new in args.rename:
        layer = find_layer(doc, key)
        writer.set_layer_attr(layer.main_id, name=new)
        print(f"renamed {layer.name!r} to {new!r}")
    for key, visible in [(k, 0) for k in args.hide] + [(k, 1) for k in args.show]:
        layer = find_layer(doc, key)
        writer.set_layer_attr(layer.main_id, visible=visible)
        print(f"{'showed' if visible else 'hid'} {layer.name!r}")
    for key, value in args.opacity:
        layer = find_layer(doc, key)
        try:
            p = percent(value)
        except ValueError as e:
            sys.exit(f"--opacity {key}={value}: {e}")
        writer.set_layer_attr(layer.main_id, opacity_percent=p)
        print(f"set the opacity of {layer.name!r} to {int(p * 256 / 100 + 0.5)}/256")  # the stored step
    for key, path in args.replace:
        layer = find_layer(doc, key)
        image = open_png(path)
        try:
            writer.set_pixels(layer.main_id, image, image.width, image.height)  # any mode; taken as RGBA
        except RuntimeError as e:
            sys.exit(f"cannot replace the pixels of {layer.name!r} with {path} "
                     f"({image.width}x{image.height}): {e}")
        print(f"replaced the pixels of {layer.name!r} with {path}")


def refresh_preview(writer: orvelparse.OrvelWriter, old: tuple[bytes, int, int] | None) -> None:
    """Store the composite of the edited document, as the writer holds it, as its preview."""
    edited = writer.reader()
    if old is None or (old[1], old[2]) == (edited.width, edited.height):
        writer.set_canvas_preview(edited.merged_image(), edited.width, edited.height)
    else:
        require_pillow()
        from PIL import Image

        writer.set_canvas_preview(edited.merged_pil().resize((old[1], old[2]), Image.Resampling.BOX), old[1], old[2])
    print(f"refreshed the preview ({old[1] if old else edited.width}x{old[2] if old else edited.height})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", help="the .orvel file to edit")
    parser.add_argument("output", help="where to write the edited document (may be the input)")
    parser.add_argument("--rename", type=rename_pair, action="append", default=[], metavar="OLD=NEW")
    parser.add_argument("--hide", action="append", default=[], metavar="LAYER")
    parser.add_argument("--show", action="append", default=[], metavar="LAYER")
    parser.add_argument("--opacity", type=pair, action="append", default=[], metavar="LAYER=PERCENT",
                        help="0 to 100; stored on the document's 0..256 scale")
    parser.add_argument("--replace", type=pair, action="append", default=[], metavar="LAYER=PNG",
                        help="replace the layer's full-size pixels with a PNG of the same size")
    parser.add_argument("--no-preview", action="store_true", help="leave the stored preview as it is")
    args = parser.parse_args()

    doc = load_or_exit(args.input)
    old_preview = doc.preview_png()
    writer = orvelparse.OrvelWriter()
    try:
        writer.load(args.input)
        edit(doc, writer, args)
        if not args.no_preview:
            refresh_preview(writer, old_preview)
        writer.save(args.output)
    except RuntimeError as e:
        sys.exit(f"{args.input}: {e}")
    print(f"wrote {args.output}")

    problems = orvelparse.validate(args.output)
    for line in problems:
        print(f"{args.output}: {line}", file=sys.stderr)
    if problems:
        return 1
    print(f"{args.output}: validates")
    return 0


if __name__ == "__main__":
    sys.exit(main())
