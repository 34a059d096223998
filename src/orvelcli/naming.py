"""File names for what a run writes: layer paths and document names made safe for the file system
and unique (a second "Layer 1" in the same folder becomes "Layer 1-2")."""

from __future__ import annotations

import re
from collections.abc import Sequence

import orvelparse

# Path separators, control characters and what other systems' file names cannot hold.
_UNSAFE = re.compile(r'[\x00-\x1f\x7f<>:"/\\|?*]+')
# Most file systems allow 255 bytes per name; room is left for a "-N" and the extension.
_MAX_NAME_BYTES = 200
_UNNAMED = "unnamed"


def safe_name(name: str) -> str:
    """One path component: unsafe characters become '_', no leading dot (no hidden file, no
    '..'), no trailing dot or space, at most _MAX_NAME_BYTES bytes of UTF-8, never empty."""
    text = _UNSAFE.sub("_", name).strip(" .")
    text = text.encode("utf-8")[:_MAX_NAME_BYTES].decode("utf-8", errors="ignore").rstrip(" .")
    return text or _UNNAMED


def layer_path(doc: orvelparse.OrvelFile, index: int) -> list[str]:
    """The names of the folders that hold layers[index], outermost first, then its own name."""
    # LayerInfo.path will give this as "Folder/Layer".
    layers = doc.layers
    names: list[str] = []
    i = index
    # A folder always comes after its contents, so a parent index is larger than its child's;
    # the bound keeps a damaged tree from looping.
    while 0 <= i < len(layers) and len(names) <= len(layers):
        names.append(layers[i].name)
        i = layers[i].parent_index
    return names[::-1]


class UniqueNames:
    """Hands out relative paths that differ from every path handed out before, ignoring case (so
    that they stay apart on case-insensitive file systems too)."""

    def __init__(self) -> None:
        self._used: set[str] = set()

    def claim(self, parts: Sequence[str], suffix: str = "") -> str:
        """'/'.join(parts) + suffix, or with "-2", "-3", ... before the suffix when taken."""
        base = "/".join(parts)
        candidate, n = base + suffix, 2
        while candidate.casefold() in self._used:
            candidate, n = f"{base}-{n}{suffix}", n + 1
        self._used.add(candidate.casefold())
        return candidate


def layer_file_parts(path: Sequence[str], extension: str) -> list[str]:
    """Safe components for a layer's file: one directory per enclosing folder, then its name. A
    directory never ends in the image extension, so it cannot meet a file of the same name."""
    parts = [safe_name(p) for p in path]
    for i in range(len(parts) - 1):
        if parts[i].casefold().endswith(extension.casefold()):
            parts[i] += "_"
    return parts
