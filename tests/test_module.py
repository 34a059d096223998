"""The module as the interpreter sees it."""

import sys

import pytest

import orvelparse


def test_registration_order_and_docs() -> None:
    names = [n for n in vars(orvelparse) if not n.startswith("_")]
    # The original five first, in order; the additions after them.
    assert names[:5] == ["LayerInfo", "OffscreenAttr", "OrvelFile", "OrvelWriter", "validate"]
    assert sorted(names[5:]) == ["BlendMode", "FormatError", "OrvelError", "get_threads", "open", "set_threads"]
    assert orvelparse.__doc__ == "Orvel (.orvel) lazy reader."
    assert orvelparse.LayerInfo.__doc__ == "Read-only view of one layer."
    load_doc = orvelparse.OrvelFile.load.__doc__
    assert load_doc is not None
    assert load_doc.splitlines()[-1] == (
        "Memory-map and parse. Only metadata (the embedded SQLite) is touched; pixels are decompressed per "
        "256x256 block on demand.")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters declare module support from 3.12")
def test_import_in_a_subinterpreter_fails() -> None:
    try:
        import _interpreters as interpreters  # type: ignore[import-not-found]  # 3.13+, private, no stubs
    except ImportError:
        import _xxsubinterpreters as interpreters  # type: ignore[import-not-found]  # private, no stubs
    interp = interpreters.create()
    try:
        result = interpreters.run_string(interp, "import orvelparse")
        # 3.13+ report the exception instead of raising it.
        assert result is not None
    except interpreters.RunFailedError:
        pass
    finally:
        interpreters.destroy(interp)
