"""Shared fixtures: builder functions that write test documents into tmp_path."""

import itertools
import signal
from pathlib import Path
from typing import TYPE_CHECKING, Unpack

import pytest

import orvelbuild as ob
from fixture_types import BuildHooks, OpenDoc, WriteBytes, WriteDoc
from orvelbuild.binary import BytesLike

if TYPE_CHECKING:
    import orvelparse

# A test run started in the background of a script ignores SIGINT, and so would every process the
# tests start; the tests of Ctrl-C need it delivered. A handler of our own is reset to the default
# in a started program, where an ignored signal would stay ignored.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def write_doc(tmp_path: Path) -> WriteDoc:
    """write_doc(doc, **hooks) -> (path, built): builds a document and writes it to a fresh file."""
    counter = itertools.count()

    def write(doc: ob.Doc, name: str | None = None, **hooks: Unpack[BuildHooks]) -> tuple[Path, ob.Built]:
        built = ob.build(doc, **hooks)
        path = tmp_path / (name or f"doc{next(counter)}.orvel")
        built.write(path)
        return path, built

    return write


@pytest.fixture
def write_bytes(tmp_path: Path) -> WriteBytes:
    """write_bytes(data) -> path of a fresh file holding data."""
    counter = itertools.count()

    def write(data: BytesLike, name: str | None = None) -> Path:
        path = tmp_path / (name or f"raw{next(counter)}.orvel")
        path.write_bytes(bytes(data))
        return path

    return write


@pytest.fixture
def open_doc(write_doc: WriteDoc) -> OpenDoc:
    """open_doc(doc, **hooks) -> (OrvelFile, built), asserting that it loads."""
    import orvelparse

    def open_(doc: ob.Doc, **hooks: Unpack[BuildHooks]) -> tuple[orvelparse.OrvelFile, ob.Built]:
        path, built = write_doc(doc, **hooks)
        f = orvelparse.OrvelFile()
        assert f.load(str(path)), f.error
        return f, built

    return open_
