"""Shared fixtures: builder functions that write test documents into tmp_path."""

import itertools

import pytest

import orvelbuild as ob


@pytest.fixture
def write_doc(tmp_path):
    """write_doc(doc, **hooks) -> (path, built): builds a document and writes it to a fresh file."""
    counter = itertools.count()

    def write(doc, name=None, **hooks):
        built = ob.build(doc, **hooks)
        path = tmp_path / (name or f"doc{next(counter)}.orvel")
        built.write(path)
        return path, built

    return write


@pytest.fixture
def write_bytes(tmp_path):
    """write_bytes(data) -> path of a fresh file holding data."""
    counter = itertools.count()

    def write(data, name=None):
        path = tmp_path / (name or f"raw{next(counter)}.orvel")
        path.write_bytes(bytes(data))
        return path

    return write


@pytest.fixture
def open_doc(write_doc):
    """open_doc(doc, **hooks) -> (OrvelFile, built), asserting that it loads."""
    import orvelparse

    def open_(doc, **hooks):
        path, built = write_doc(doc, **hooks)
        f = orvelparse.OrvelFile()
        assert f.load(str(path)), f.error
        return f, built

    return open_
