"""Print the layer tree of an .orvel document: names, kinds, bounds, opacity and flags.

The top of the stack comes first, as a painting application lists layers; a folder's contents
are indented under it. Only metadata is read: no pixel block is decompressed.

    python3 examples/show_tree.py examples/sample.orvel
"""

from __future__ import annotations

import argparse
import sys

import orvelparse
from exampleutil import load_or_exit


def kind(layer: orvelparse.LayerInfo) -> str:
    if layer.is_group:
        return "folder"
    if layer.is_filter:
        return "filter"
    if layer.is_text:
        return "text"
    return "raster"


def flags(layer: orvelparse.LayerInfo) -> list[str]:
    out = []
    if not layer.visible:
        out.append("hidden")
    if layer.clipping:
        out.append("clipped")
    if layer.has_mask:
        out.append("mask")
    if layer.composite_raw:
        out.append(f"blend {layer.composite_raw}")
    return out


def show(doc: orvelparse.OrvelFile, indices: list[int], depth: int, ids: bool) -> None:
    layers = doc.layers
    for i in reversed(indices):
        layer = layers[i]
        extra = f"  [{', '.join(flags(layer))}]" if flags(layer) else ""
        bounds = f"{layer.width}x{layer.height}+{layer.left}+{layer.top}"
        ident = f"  id {layer.main_id}" if ids else ""
        print(f"{'  ' * depth}{layer.name:<{24 - 2 * depth}} {kind(layer):<7} {bounds:<16} "
              f"opacity {layer.opacity}/255{extra}{ident}")
        if layer.is_group:
            show(doc, doc.children(i), depth + 1, ids)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("document", help="the .orvel file")
    parser.add_argument("--ids", action="store_true", help="also print each layer's Layer.MainId")
    args = parser.parse_args()
    doc = load_or_exit(args.document)
    print(f"{args.document}: {doc.width}x{doc.height} px at {doc.resolution:g} dpi, {len(doc.layers)} layers")
    show(doc, doc.roots, 1, args.ids)
    return 0


if __name__ == "__main__":
    sys.exit(main())
