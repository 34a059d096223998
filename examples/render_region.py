"""Render a rectangle of a document to a PNG file.

Without --layer the rectangle is cut from the composite of the whole document (merged_image()
renders the full canvas; parts of the rectangle outside the canvas are transparent). With
--layer it comes from one layer through layer_region(), which decompresses only the 256x256
blocks under the rectangle: the way to look at a small part of a very large layer. X and Y are
canvas pixels, the top-left corner of the rectangle.

    python3 examples/render_region.py examples/sample.orvel 100 220 200 200 house.png
    python3 examples/render_region.py examples/sample.orvel 100 220 200 200 roof.png --layer Roof

Needs Pillow (python3 -m pip install pillow).
"""

from __future__ import annotations

import argparse
import sys

from exampleutil import PILLOW_MISSING, bgra_to_image, find_layer, load_or_exit

try:
    from PIL import Image
except ImportError:
    sys.exit(PILLOW_MISSING)


def positive(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("document", help="the .orvel file")
    parser.add_argument("x", type=int, help="left edge, canvas pixels")
    parser.add_argument("y", type=int, help="top edge, canvas pixels")
    parser.add_argument("width", type=positive)
    parser.add_argument("height", type=positive)
    parser.add_argument("out", help="PNG file to write")
    parser.add_argument("--layer", metavar="NAME_OR_INDEX",
                        help="read this layer's pixels instead of the composite")
    parser.add_argument("--mode", choices=("masked", "image"), default="masked",
                        help="with --layer: apply the layer mask (masked, the default) or not (image)")
    args = parser.parse_args()

    doc = load_or_exit(args.document)
    if args.layer is None:
        composite = doc.merged_pil()
        # crop() fills what lies outside the canvas with transparent pixels.
        image = composite.crop((args.x, args.y, args.x + args.width, args.y + args.height))
        what = "composite"
    else:
        layer = find_layer(doc, args.layer)
        bgra = doc.layer_region(layer.index, args.x, args.y, args.width, args.height, args.mode)
        if not bgra:
            # Folders and filter layers have no pixels of their own.
            image = Image.new("RGBA", (args.width, args.height), (0, 0, 0, 0))
        else:
            image = bgra_to_image(bgra, args.width, args.height)
        what = f"layer {layer.index} {layer.name!r}"
    image.save(args.out)
    print(f"{args.out}: {what}, {args.width}x{args.height} at ({args.x}, {args.y})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
