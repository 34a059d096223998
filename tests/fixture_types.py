"""Types of the shared fixtures in conftest.py, for annotating the tests that take them."""

from __future__ import annotations

import sqlite3
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import TYPE_CHECKING, Literal, Protocol, TypeAlias, TypedDict, Unpack

import orvelbuild as ob
from orvelbuild.binary import BytesLike

if TYPE_CHECKING:
    import orvelparse

# What the pixel reads take as mode.
Mode: TypeAlias = Literal["masked", "image", "mask"]
# The orders of the four bytes of a pixel the array methods and the writer take.
Order: TypeAlias = Literal["RGBA", "BGRA"]


class BuildHooks(TypedDict, total=False):
    """The damage hooks ob.build takes, passed on by write_doc and open_doc."""
    damage_db: Callable[[sqlite3.Connection, ob.DocIds], object] | None
    damage_chunks: Callable[[list[ob.Chunk]], Iterable[ob.Chunk] | None] | None
    damage_bytes: Callable[[bytearray], BytesLike | None] | None


class WriteDoc(Protocol):
    """write_doc(doc, name=None, **hooks) -> (path, built)."""

    def __call__(self, doc: ob.Doc, name: str | None = None,
                 **hooks: Unpack[BuildHooks]) -> tuple[Path, ob.Built]: ...


class WriteBytes(Protocol):
    """write_bytes(data, name=None) -> path."""

    def __call__(self, data: BytesLike, name: str | None = None) -> Path: ...


class OpenDoc(Protocol):
    """open_doc(doc, **hooks) -> (loaded OrvelFile, built)."""

    def __call__(self, doc: ob.Doc, **hooks: Unpack[BuildHooks]) -> tuple[orvelparse.OrvelFile, ob.Built]: ...
