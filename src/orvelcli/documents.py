"""Which documents a run works on: the files named on the command line and the *.orvel files in
the directories named there, each with a name for its outputs that no other document of the run
shares."""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

from .naming import UniqueNames, safe_name

EXTENSION = ".orvel"


@dataclass(frozen=True)
class Document:
    """One document of a run: `path` is absolute (workers may run elsewhere, in another
    directory); `name` is where its outputs go under the output directory ("sub/painting" for
    DIR/sub/painting.orvel), without extension; `relative` is its path below the directory it was
    found in (just the file name for a file given directly); `shown` is its path as the user
    wrote it, for reports."""

    path: Path
    name: str
    relative: Path
    shown: str


def _is_document(name: str) -> bool:
    return name.lower().endswith(EXTENSION) and not name.startswith(".")


def _walk(directory: Path, recursive: bool) -> Iterator[Path]:
    """The documents in `directory` (and below it with `recursive`), hidden entries skipped, in
    name order so that every run sees them in the same order."""
    entries = sorted(os.scandir(directory), key=lambda e: e.name)
    for entry in entries:
        if entry.is_file() and _is_document(entry.name):
            yield Path(entry.path)
    if recursive:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False) and not entry.name.startswith("."):
                yield from _walk(Path(entry.path), recursive)


def _stem(relative: Path) -> list[str]:
    parts = list(relative.parts)
    name = parts[-1]
    if name.lower().endswith(EXTENSION):
        name = name[: -len(EXTENSION)]
    return [safe_name(p) for p in parts[:-1]] + [safe_name(name)]


def find_documents(arguments: Sequence[str], recursive: bool) -> list[Document]:
    """The documents named by `arguments`, each once. A directory contributes its *.orvel files;
    anything else is taken as a document, so that a missing or unreadable file is reported as a
    failed document rather than silently skipped."""
    found: list[tuple[Path, Path]] = []
    for argument in arguments:
        given = Path(argument)
        if given.is_dir():
            found.extend((p, p.relative_to(given)) for p in _walk(given, recursive))
        else:
            found.append((given, Path(given.name)))
    names = UniqueNames()
    seen: set[Path] = set()
    documents = []
    for path, relative in found:
        absolute = Path(os.path.abspath(path))
        key = absolute.resolve() if absolute.exists() else absolute
        if key in seen:
            continue
        seen.add(key)
        documents.append(Document(absolute, names.claim(_stem(relative)), relative, str(path)))
    return documents
