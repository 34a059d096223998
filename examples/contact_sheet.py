"""Draw a contact sheet of a document: its composite, then every layer that has pixels, each
placed on the canvas, scaled down and shown over a checkerboard, labelled with its index, name,
blend mode, opacity and folder. Layers run bottom to top, row by row.

    python3 examples/contact_sheet.py examples/sample.orvel docs/sample-sheet.png

Prints where each tile went (x, y, width, height of its picture). Needs Pillow.
"""

from __future__ import annotations

import argparse
import math
import sys

from exampleutil import PILLOW_MISSING, load_or_exit

try:
    from PIL import Image, ImageDraw, ImageFont
except ImportError:
    sys.exit(PILLOW_MISSING)

import orvelparse

# Blend modes by their stored numbers; 30 on a folder is pass-through.
BLEND_NAMES = {
    0: "normal", 1: "darken", 2: "multiply", 3: "color burn", 4: "linear burn", 5: "subtract",
    6: "darker color", 7: "lighten", 8: "screen", 9: "color dodge", 10: "glow dodge", 11: "add",
    12: "add glow", 13: "lighter color", 14: "overlay", 15: "soft light", 16: "hard light",
    17: "vivid light", 18: "linear light", 19: "pin light", 20: "hard mix", 21: "difference",
    22: "exclusion", 23: "hue", 24: "saturation", 25: "color", 26: "luminosity", 30: "pass-through",
    36: "divide",
}
PAD = 8
LABEL = 30
SQUARE = 8


def checkerboard(width: int, height: int) -> Image.Image:
    """Light grey and white squares, the usual ground for transparent pixels."""
    board = Image.new("RGBA", (width, height), (255, 255, 255, 255))
    draw = ImageDraw.Draw(board)
    for y in range(0, height, SQUARE):
        for x in range((y // SQUARE) % 2 * SQUARE, width, 2 * SQUARE):
            draw.rectangle((x, y, x + SQUARE - 1, y + SQUARE - 1), fill=(214, 214, 214, 255))
    return board


def tile(picture: Image.Image, width: int, height: int) -> Image.Image:
    """The picture scaled to width x height over a checkerboard."""
    if picture.size != (width, height):
        picture = picture.resize((width, height), Image.Resampling.BOX)
    return Image.alpha_composite(checkerboard(width, height), picture)


def caption(doc: orvelparse.OrvelFile, layer: orvelparse.LayerInfo) -> tuple[str, str]:
    mode = BLEND_NAMES.get(layer.composite_raw, f"mode {layer.composite_raw}")
    details = [mode, f"{round(layer.opacity * 100 / 255)}%"]
    if layer.clipping:
        details.append("clipped")
    if layer.has_mask:
        details.append("mask")
    if not layer.visible:
        details.append("hidden")
    title = f"{layer.index} {layer.name}"
    if layer.parent_index >= 0:
        title += f" in {doc.layers[layer.parent_index].name}"
    return title, ", ".join(details)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("document", help="the .orvel file")
    parser.add_argument("out", help="PNG file to write")
    parser.add_argument("--thumb", type=int, default=128, help="width of a layer tile in pixels (default 128)")
    parser.add_argument("--composite-width", type=int, default=0,
                        help="width of the composite tile (default: twice --thumb)")
    parser.add_argument("--columns", type=int, default=4, help="layer tiles per row (default 4)")
    args = parser.parse_args()
    if args.thumb < 1 or args.columns < 1 or args.composite_width < 0:
        parser.error("--thumb and --columns must be at least 1, --composite-width at least 0")

    doc = load_or_exit(args.document)
    if doc.width <= 0 or doc.height <= 0:
        sys.exit(f"{args.document}: the canvas is empty")
    layers = [layer for layer in doc.layers
              if not layer.is_group and not layer.is_filter and layer.width > 0 and layer.height > 0]

    def height_for(width: int) -> int:
        return max(1, round(width * doc.height / doc.width))

    tw, th = args.thumb, height_for(args.thumb)
    cw = args.composite_width or 2 * args.thumb
    ch = height_for(cw)
    columns = min(args.columns, max(1, len(layers)))
    rows = math.ceil(len(layers) / columns)
    grid_x = PAD + cw + 2 * PAD
    width = grid_x + columns * (tw + PAD)
    height = PAD + max(ch + LABEL, rows * (th + LABEL + PAD))
    sheet = Image.new("RGBA", (width, height), (250, 250, 247, 255))
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default()

    def place(picture: Image.Image, x: int, y: int, w: int, h: int, lines: tuple[str, str], name: str) -> None:
        sheet.paste(tile(picture, w, h), (x, y))
        draw.rectangle((x - 1, y - 1, x + w, y + h), outline=(160, 160, 160, 255))
        draw.text((x, y + h + 3), lines[0], fill=(20, 20, 20, 255), font=font)
        draw.text((x, y + h + 15), lines[1], fill=(110, 110, 110, 255), font=font)
        print(f"{name}: {x},{y} {w}x{h}")

    composite = doc.merged_pil()
    place(composite, PAD, PAD, cw, ch, ("composite", f"{doc.width}x{doc.height}, {len(doc)} layers"),
          "composite")
    for n, layer in enumerate(layers):
        on_canvas = Image.new("RGBA", (doc.width, doc.height), (0, 0, 0, 0))
        on_canvas.paste(doc.layer_pil(layer.index), (layer.left, layer.top))
        x = grid_x + (n % columns) * (tw + PAD)
        y = PAD + (n // columns) * (th + LABEL + PAD)
        place(on_canvas, x, y, tw, th, caption(doc, layer), f"layer {layer.index}")

    sheet.convert("RGB").save(args.out, optimize=True)
    print(f"wrote {args.out} ({width}x{height})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
