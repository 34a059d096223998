"""`orvel edit`: the layer edits of examples/batch_edit.py on one document, or on every document
of a directory into another directory; then the stored preview is refreshed, the result saved
and validated.

Layers are named by name or by index in `layers`; every name refers to the document as it was
read, before any renaming. Edits run in this order: renames, hide, show, opacity, replace."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import ClassVar

import orvelparse

from .atomic import temp_pattern, temporary_beside
from .documents import Document
from .pictures import bgra_image, require_pillow
from .task import DocumentError, Leftovers, Outcome, open_document, up_to_date

# The document's opacity scale: 256 is fully opaque.
FULL_OPACITY = 256


def percent_to_opacity(percent: float) -> int:
    """0..100 percent to the document's 0..256 scale."""
    if not 0.0 <= percent <= 100.0:
        raise ValueError(f"opacity {percent:g} is not between 0 and 100")
    return round(percent * FULL_OPACITY / 100)


def find_layer(doc: orvelparse.OrvelFile, key: str) -> orvelparse.LayerInfo:
    """The layer named `key`, or whose index in `layers` is `key`."""
    # OrvelFile.find() will do the name lookup.
    layers = doc.layers
    named = [layer for layer in layers if layer.name == key]
    if len(named) == 1:
        return named[0]
    if len(named) > 1:
        raise DocumentError(f"{len(named)} layers are named {key!r}; give the index instead "
                            f"({', '.join(str(layer.index) for layer in named)})")
    if key.isdigit() and int(key) < len(layers):
        return layers[int(key)]
    raise DocumentError(f"no layer named {key!r} (and no such index)")


def bgra_of_png(path: Path) -> tuple[bytes, int, int]:
    require_pillow()
    from PIL import Image

    try:
        with Image.open(path) as image:
            return image.convert("RGBA").tobytes("raw", "BGRA"), image.width, image.height
    except OSError as e:
        raise DocumentError(f"cannot read {path}: {e}") from e


@dataclass(frozen=True)
class EditJob:
    """The edits, and where the result goes: `output` itself, or output/<relative path> when
    `into_directory` (the input was a directory)."""

    verb: ClassVar[str] = "edited"
    output: Path
    into_directory: bool = False
    rename: tuple[tuple[str, str], ...] = ()
    hide: tuple[str, ...] = ()
    show: tuple[str, ...] = ()
    opacity: tuple[tuple[str, float], ...] = ()
    replace: tuple[tuple[str, Path], ...] = ()
    preview: bool = True
    resume: bool = False

    def target(self, document: Document) -> Path:
        return self.output / document.relative if self.into_directory else self.output

    def edit(self, doc: orvelparse.OrvelFile, writer: orvelparse.OrvelWriter) -> list[str]:
        """Every edit, on the writer; a line for each."""
        lines = []
        for key, new in self.rename:
            layer = find_layer(doc, key)
            writer.set_layer_attr(layer.main_id, name=new)
            lines.append(f"renamed {layer.name!r} to {new!r}")
        for key, visible in [(k, 0) for k in self.hide] + [(k, 1) for k in self.show]:
            layer = find_layer(doc, key)
            writer.set_layer_attr(layer.main_id, visible=visible)
            lines.append(f"{'showed' if visible else 'hid'} {layer.name!r}")
        for key, percent in self.opacity:
            layer = find_layer(doc, key)
            # set_layer_attr(opacity_percent=) will take the percentage as it is.
            opacity = percent_to_opacity(percent)
            writer.set_layer_attr(layer.main_id, opacity=opacity)
            lines.append(f"set the opacity of {layer.name!r} to {opacity}/{FULL_OPACITY}")
        for key, path in self.replace:
            layer = find_layer(doc, key)
            bgra, width, height = bgra_of_png(path)
            try:
                writer.set_pixels(layer.main_id, bgra, width, height)
            except RuntimeError as e:
                raise DocumentError(f"cannot replace the pixels of {layer.name!r} with {path} "
                                    f"({width}x{height}): {e}") from e
            lines.append(f"replaced the pixels of {layer.name!r} with {path}")
        return lines

    def refresh_preview(self, writer: orvelparse.OrvelWriter, saved: Path,
                        old: tuple[bytes, int, int] | None) -> str:
        """Renders the edited document saved at `saved` and stores its composite as the preview,
        at the old preview's size when there was one."""
        # OrvelWriter.reader() will render the edit without saving it first.
        doc = open_document(saved)
        bgra, width, height = doc.merged_image(), doc.width, doc.height
        if old is not None and (old[1], old[2]) != (width, height):
            require_pillow()
            from PIL import Image

            scaled = bgra_image(bgra, width, height).resize((old[1], old[2]), Image.Resampling.BOX)
            bgra, width, height = scaled.tobytes("raw", "BGRA"), old[1], old[2]
        writer.set_canvas_preview(bgra, width, height)
        return f"refreshed the preview ({width}x{height})"

    def run(self, document: Document) -> Outcome:
        target = self.target(document)
        if self.resume and up_to_date(document.path, [target]):
            return Outcome("skipped")
        doc = open_document(document.path)
        writer = orvelparse.OrvelWriter()
        writer.load(document.path)
        lines = self.edit(doc, writer)
        target.parent.mkdir(parents=True, exist_ok=True)
        if self.preview:
            # The edited document is rendered from a scratch copy, so that nothing appears under
            # the target's name before the final save.
            with temporary_beside(target) as scratch:
                writer.save(scratch)
                lines.append(self.refresh_preview(writer, scratch, doc.preview_png()))
        writer.save(target)
        lines.append(f"wrote {target}")
        problems = orvelparse.validate(target)
        lines = [f"{document.shown}: {line}" for line in lines] + [f"{target}: {p}" for p in problems]
        if problems:
            return Outcome.failed(f"{target} does not validate", lines)
        return Outcome("done", lines)

    def leftovers(self, document: Document) -> list[Leftovers]:
        target = self.target(document)
        return [Leftovers(target.parent, temp_pattern(target))]
