"""`orvel export`: each document's layers and composite as picture files, in one folder per
document, each file named by its layer's path ("House/Shadow.png")."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, ClassVar, Literal

import orvelparse

from .atomic import TEMP_SUFFIX
from .documents import Document
from .naming import UniqueNames, layer_file_parts, layer_path
from .pictures import bgra_image, save_image
from .task import DocumentError, Leftovers, Outcome, open_document, up_to_date

if TYPE_CHECKING:
    from PIL import Image

COMPOSITE = "composite"
# x, y, width, height on the canvas.
Region = tuple[int, int, int, int]


def has_pixels(layer: orvelparse.LayerInfo) -> bool:
    """A layer has pixels of its own unless it is a folder or a filter, or its bounds are empty."""
    return not layer.is_group and not layer.is_filter and layer.width > 0 and layer.height > 0


@dataclass(frozen=True)
class ExportJob:
    """Writes into output/<document name>/: composite.<ext> (every visible layer composited) and,
    for each layer with pixels, <folder>/.../<layer name>.<ext>. With a region only that
    rectangle of the canvas is written, for the composite and for every layer. In mode "mask" only
    the layers with a mask are written."""

    verb: ClassVar[str] = "exported"
    output: Path
    layers: bool = True
    composite: bool = True
    region: Region | None = None
    format: str = "png"
    mode: Literal["masked", "image", "mask"] = "masked"
    resume: bool = False

    def plan(self, doc: orvelparse.OrvelFile) -> list[tuple[str, int | None]]:
        """(relative file name, layer index or None for the composite) of every file to write."""
        extension = f".{self.format}"
        names = UniqueNames()
        plan: list[tuple[str, int | None]] = []
        if self.composite:
            plan.append((names.claim([COMPOSITE], extension), None))
        if self.layers:
            for layer in doc.layers:
                # Only layers that have a mask have one to write.
                if has_pixels(layer) and (self.mode != "mask" or layer.has_mask):
                    parts = layer_file_parts(layer_path(doc, layer.index), extension)
                    plan.append((names.claim(parts, extension), layer.index))
        return plan

    def picture(self, doc: orvelparse.OrvelFile, index: int | None) -> Image.Image:
        if index is None:
            return self.composite_picture(doc)
        if self.region is not None:
            x, y, w, h = self.region
            return bgra_image(doc.layer_region(index, x, y, w, h, self.mode), w, h)
        layer = doc.layers[index]
        return bgra_image(doc.layer_image(index, self.mode), layer.width, layer.height)

    def composite_picture(self, doc: orvelparse.OrvelFile) -> Image.Image:
        if doc.width <= 0 or doc.height <= 0:
            raise DocumentError("the canvas is empty")
        # merged_region() will render only the rectangle instead of cropping the whole canvas.
        image = bgra_image(doc.merged_image(), doc.width, doc.height)
        if self.region is None:
            return image
        x, y, w, h = self.region
        return image.crop((x, y, x + w, y + h))

    def run(self, document: Document) -> Outcome:
        folder = self.output / document.name
        doc = open_document(document.path)
        plan = self.plan(doc)
        targets = [folder / name for name, _ in plan]
        if self.resume and up_to_date(document.path, targets):
            return Outcome("skipped")
        for (name, index), target in zip(plan, targets):
            try:
                save_image(self.picture(doc, index), target, self.format)
            except RuntimeError as e:
                raise DocumentError(f"{name}: {e}") from e
        files = f"{len(plan)} file{'s' if len(plan) != 1 else ''}"
        return Outcome("done", [f"{document.shown}: {files} in {folder}"])

    def leftovers(self, document: Document) -> list[Leftovers]:
        return [Leftovers(self.output / document.name, f".*{TEMP_SUFFIX}", recursive=True)]
