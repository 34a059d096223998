"""`orvel info`: size, resolution, layer count and the layer tree of each document, as text (top
of the stack first, as a painting application lists layers) or as one JSON object per line."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import ClassVar

import orvelparse

from .documents import Document
from .naming import layer_path
from .task import Leftovers, Outcome, open_document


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
        # LayerInfo.blend_mode will give these numbers their names.
        out.append(f"blend {layer.composite_raw}")
    return out


def tree_lines(doc: orvelparse.OrvelFile, ids: bool) -> list[str]:
    """One line per layer, the top of the stack first, a folder's contents indented under it."""
    layers = doc.layers
    lines: list[str] = []

    def walk(indices: list[int], depth: int) -> None:
        # A damaged tree could nest without end; a document has no deeper nesting than layers.
        if depth > len(layers):
            return
        for i in reversed(indices):
            layer = layers[i]
            extra = f"  [{', '.join(flags(layer))}]" if flags(layer) else ""
            bounds = f"{layer.width}x{layer.height}+{layer.left}+{layer.top}"
            ident = f"  id {layer.main_id}" if ids else ""
            lines.append(f"{'  ' * depth}{layer.name:<{24 - 2 * depth}} {kind(layer):<7} {bounds:<16} "
                         f"opacity {layer.opacity}/255{extra}{ident}")
            if layer.is_group:
                walk(doc.children(i), depth + 1)

    walk(doc.roots, 1)
    return lines


def layer_record(doc: orvelparse.OrvelFile, layer: orvelparse.LayerInfo) -> dict[str, object]:
    return {
        "index": layer.index, "main_id": layer.main_id, "name": layer.name,
        "path": "/".join(layer_path(doc, layer.index)), "kind": kind(layer), "visible": layer.visible,
        "opacity": layer.opacity, "opacity_raw": layer.opacity_raw, "clipping": layer.clipping,
        "composite_raw": layer.composite_raw, "has_mask": layer.has_mask, "left": layer.left,
        "top": layer.top, "width": layer.width, "height": layer.height,
        "parent_index": layer.parent_index, "children": layer.children,
    }


def document_record(path: str, doc: orvelparse.OrvelFile) -> dict[str, object]:
    """Everything `info --json` prints about one document. `layers` is flat, bottom to top, a
    folder after its contents, as OrvelFile.layers; `roots` are the indices of the top level."""
    preview = doc.preview_png()
    return {
        "path": path, "width": doc.width, "height": doc.height, "resolution": doc.resolution,
        "layer_count": len(doc.layers), "preview": None if preview is None else [preview[1], preview[2]],
        "roots": doc.roots, "layers": [layer_record(doc, layer) for layer in doc.layers],
    }


@dataclass(frozen=True)
class InfoJob:
    verb: ClassVar[str] = "described"
    as_json: bool = False
    ids: bool = False

    def run(self, document: Document) -> Outcome:
        doc = open_document(document.path)
        path = document.shown
        if self.as_json:
            return Outcome("done", [json.dumps(document_record(path, doc), ensure_ascii=False)])
        header = (f"{path}: {doc.width}x{doc.height} px at {doc.resolution:g} dpi, "
                  f"{len(doc.layers)} layers")
        return Outcome("done", [header, *tree_lines(doc, self.ids)])

    def leftovers(self, document: Document) -> list[Leftovers]:
        return []
