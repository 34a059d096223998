"""Export every layer that has pixels, and the composite of the whole document, to PNG files.

Writes into OUTDIR:
  composite.png          merged_image(): every visible layer composited, canvas size
  NN-<name>.png          layer_image(NN) for each layer with pixels, NN its index in `layers`
                         (bottom to top); the image covers the layer's bounds, which for a raster
                         layer is the whole canvas; --canvas places every layer on the canvas
  preview.png            the stored preview exactly as the document holds it, when it has one
Folders and filter layers have no pixels of their own and are skipped.

    python3 examples/export_png.py examples/sample.orvel out/

Needs Pillow (python3 -m pip install pillow).
"""

from __future__ import annotations

import argparse
import pathlib
import sys

from exampleutil import PILLOW_MISSING, file_stem, load_or_exit

try:
    from PIL import Image
except ImportError:
    sys.exit(PILLOW_MISSING)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("document", help="the .orvel file")
    parser.add_argument("outdir", type=pathlib.Path, help="directory for the PNG files (created if missing)")
    parser.add_argument("--mode", choices=("masked", "image", "mask"), default="masked",
                        help="masked: pixels with the layer mask applied (default); image: without "
                             "it; mask: the layer mask as grey")
    parser.add_argument("--canvas", action="store_true",
                        help="place each layer at its position on a transparent canvas-sized image")
    args = parser.parse_args()

    doc = load_or_exit(args.document)
    args.outdir.mkdir(parents=True, exist_ok=True)

    def save(image: Image.Image, name: str) -> None:
        path = args.outdir / name
        image.save(path)
        print(f"{path}  {image.width}x{image.height}")

    save(doc.merged_pil(), "composite.png")
    for layer in doc:
        if layer.is_filter or layer.width <= 0 or layer.height <= 0:
            continue
        image = doc.layer_pil(layer.index, args.mode)
        if args.canvas:
            canvas = Image.new("RGBA", (doc.width, doc.height), (0, 0, 0, 0))
            canvas.paste(image, (layer.left, layer.top))
            image = canvas
        save(image, f"{layer.index:02d}-{file_stem(layer.name)}.png")

    preview = doc.preview_png()
    if preview is not None:
        png, width, height = preview
        path = args.outdir / "preview.png"
        path.write_bytes(png)
        print(f"{path}  {width}x{height}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
