"""`orvel thumbnail`: each document's composite scaled down to fit a square, for asset browsers."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import ClassVar

from .atomic import temp_pattern
from .documents import Document
from .pictures import bgra_image, require_pillow, save_image
from .task import DocumentError, Leftovers, Outcome, open_document, up_to_date


def fit(width: int, height: int, size: int) -> tuple[int, int]:
    """The size of a width x height picture scaled to fit size x size, never enlarged."""
    longest = max(width, height)
    if longest <= size:
        return width, height
    return max(1, round(width * size / longest)), max(1, round(height * size / longest))


@dataclass(frozen=True)
class ThumbnailJob:
    """Writes output/<document name>.<ext>: the composite, its longer side scaled down to `size`
    with Pillow's Lanczos filter (on premultiplied alpha, as Pillow resizes RGBA)."""

    verb: ClassVar[str] = "made thumbnails of"
    output: Path
    size: int = 256
    format: str = "png"
    resume: bool = False

    def target(self, document: Document) -> Path:
        return self.output / f"{document.name}.{self.format}"

    def run(self, document: Document) -> Outcome:
        target = self.target(document)
        if self.resume and up_to_date(document.path, [target]):
            return Outcome("skipped")
        doc = open_document(document.path)
        if doc.width <= 0 or doc.height <= 0:
            raise DocumentError("the canvas is empty")
        require_pillow()
        from PIL import Image

        # merged_pil() will give this image directly.
        image = bgra_image(doc.merged_image(), doc.width, doc.height)
        size = fit(doc.width, doc.height, self.size)
        if size != image.size:
            image = image.resize(size, Image.Resampling.LANCZOS)
        save_image(image, target, self.format)
        return Outcome("done", [f"{document.shown}: {size[0]}x{size[1]} in {target}"])

    def leftovers(self, document: Document) -> list[Leftovers]:
        target = self.target(document)
        return [Leftovers(target.parent, temp_pattern(target))]
