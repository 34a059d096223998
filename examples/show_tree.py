"""Print the layer tree of an .orvel document: names, kinds, bounds and opacity.

    python3 examples/show_tree.py examples/sample.orvel
"""

import sys

import orvelparse


def kind(layer):
    if layer.is_group:
        return "folder"
    if layer.is_filter:
        return "filter"
    if layer.is_text:
        return "text"
    return "raster"


def show(doc, indices, depth):
    # Top of the stack first, as a painting application lists layers.
    for i in reversed(indices):
        layer = doc.layers[i]
        flags = []
        if not layer.visible:
            flags.append("hidden")
        if layer.clipping:
            flags.append("clipped")
        if layer.has_mask:
            flags.append("mask")
        if layer.composite_raw:
            flags.append(f"blend {layer.composite_raw}")
        extra = f"  [{', '.join(flags)}]" if flags else ""
        bounds = f"{layer.width}x{layer.height}+{layer.left}+{layer.top}"
        print(f"{'  ' * depth}{layer.name:<{24 - 2 * depth}} {kind(layer):<7} {bounds:<16} opacity {layer.opacity}/255{extra}")
        if layer.is_group:
            show(doc, doc.children(i), depth + 1)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    doc = orvelparse.OrvelFile()
    if not doc.load(argv[1]):
        print(f"{argv[1]}: {doc.error}", file=sys.stderr)
        return 1
    print(f"{argv[1]}: {doc.width}x{doc.height} px at {doc.resolution:g} dpi, {len(doc.layers)} layers")
    show(doc, doc.roots, 1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
