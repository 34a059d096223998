"""The errors a caller can catch: OrvelError for every runtime failure, FormatError and
OSError from orvelparse.open, TypeError naming a parameter; close() and the context managers."""

import errno
import os
from collections.abc import Callable
from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteBytes, WriteDoc
from orvelbuild import Doc, Folder, Pixels, Raster


def small() -> Doc:
    return Doc(32, 24, layers=[Raster("a", Pixels.fill(32, 24, (200, 10, 10, 255))),
                               Folder("f", [Raster("b", Pixels.fill(32, 24, (1, 2, 3, 128)))])])


def test_the_classes() -> None:
    assert issubclass(orvelparse.OrvelError, RuntimeError)
    assert issubclass(orvelparse.FormatError, orvelparse.OrvelError)
    assert issubclass(orvelparse.FormatError, ValueError)
    assert orvelparse.OrvelError.__module__ == "orvelparse"


def test_runtime_failures_are_orvel_errors_with_their_texts(write_doc: WriteDoc, tmp_path: Path) -> None:
    with pytest.raises(orvelparse.OrvelError, match="^save failed: not loaded$"):
        orvelparse.OrvelWriter().save(tmp_path / "x.orvel")
    with pytest.raises(orvelparse.OrvelError, match="^load failed: cannot read file$"):
        orvelparse.OrvelWriter().load(tmp_path / "missing.orvel")
    path, built = write_doc(small())
    w = orvelparse.OrvelWriter()
    w.load(path)
    with pytest.raises(orvelparse.OrvelError) as e:
        w.delete_layer(999999)
    assert type(e.value) is orvelparse.OrvelError and str(e.value)
    # Failures that pybind11 translates keep their classes.
    with pytest.raises(IndexError, match="^$"):
        orvelparse.OrvelFile().layer_image(0)
    with pytest.raises(ValueError, match="^pixel buffer size mismatch$") as v:
        w.set_pixels(built.ids["a"].layer, bytes(10), 2, 2)
    assert not isinstance(v.value, orvelparse.OrvelError)


def test_a_changed_file_raises_orvel_error(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small())
    doc = orvelparse.open(path)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 1)
    with pytest.raises(orvelparse.OrvelError, match="^merged_array failed: document changed on disk"):
        doc.merged_array()
    with pytest.raises(orvelparse.OrvelError, match="^layer_image failed: document changed on disk"):
        doc.layer_image(0)


def test_wrong_argument_types_name_the_parameter(write_doc: WriteDoc) -> None:
    path, built = write_doc(small())
    w = orvelparse.OrvelWriter()
    w.load(path)
    layer = built.ids["a"].layer
    for bad, kind in [(123, "int"), (1.5, "float"), (["x"], "list")]:
        with pytest.raises(TypeError, match=rf"^set_layer_attr\(\): name must be str or bytes, not {kind}$"):
            w.set_layer_attr(layer, name=bad)  # type: ignore[arg-type]  # refused
    doc = orvelparse.open(path)
    with pytest.raises(TypeError, match=r"^find\(\): name must be str or bytes, not int$"):
        doc.find(3)  # type: ignore[arg-type]  # refused
    with pytest.raises(UnicodeEncodeError):
        w.set_layer_attr(layer, name="\udc80")


def test_open_returns_a_loaded_document(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small())
    for given in (path, str(path), os.fsencode(path)):
        doc = orvelparse.open(given)
        assert doc.is_loaded and [layer.name for layer in doc] == ["a", "b", "f"]


def test_open_raises_os_errors_for_the_file_system(tmp_path: Path) -> None:
    missing = tmp_path / "missing.orvel"
    with pytest.raises(FileNotFoundError) as e:
        orvelparse.open(missing)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(missing))
    with pytest.raises(IsADirectoryError) as d:
        orvelparse.open(tmp_path)
    assert (d.value.errno, d.value.filename) == (errno.EISDIR, str(tmp_path))
    with pytest.raises(NotADirectoryError):
        orvelparse.open(Path(__file__) / "x.orvel")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_open_raises_permission_error(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small())
    path.chmod(0)
    with pytest.raises(PermissionError) as e:
        orvelparse.open(path)
    assert e.value.errno == errno.EACCES


def test_open_raises_format_error_with_the_load_text(write_bytes: WriteBytes, write_doc: WriteDoc) -> None:
    good, _ = write_doc(small())
    data = good.read_bytes()
    cases = [(b"", "cannot open/map file"), (b"nonsense" * 10, "not a .orvel file")]
    for content, text in cases:
        path = write_bytes(content)
        doc = orvelparse.OrvelFile()
        assert not doc.load(path) and doc.error == text  # load keeps returning False
        with pytest.raises(orvelparse.FormatError, match=f"^{text}$"):
            orvelparse.open(path)
    assert orvelparse.open(write_bytes(data)).is_loaded


FileCalls = list[tuple[str, Callable[[orvelparse.OrvelFile], object]]]
FILE_CALLS: FileCalls = [
    ("width", lambda d: d.width), ("layers", lambda d: d.layers), ("len", len), ("iter", list),
    ("children", lambda d: d.children(-1)), ("layer_image", lambda d: d.layer_image(0)),
    ("merged_image", lambda d: d.merged_image()), ("merged_array", lambda d: d.merged_array()),
    ("preview_png", lambda d: d.preview_png()), ("check", lambda d: d.check()), ("find", lambda d: d.find("a")),
    ("top_offscreen", lambda d: d.top_offscreen(1)), ("attribute", lambda d: d.attribute(1)),
    ("with", lambda d: d.__enter__()),
]


@pytest.mark.parametrize("name,call", FILE_CALLS, ids=[c[0] for c in FILE_CALLS])
def test_a_closed_document_refuses_every_call(write_doc: WriteDoc, name: str,
                                               call: Callable[[orvelparse.OrvelFile], object]) -> None:
    path, _ = write_doc(small())
    doc = orvelparse.open(path)
    layer = doc.layers[0]
    call(doc)
    doc.close()
    doc.close()  # twice is fine
    assert doc.closed and repr(doc) == "<orvelparse.OrvelFile closed>"
    with pytest.raises(orvelparse.OrvelError, match="^document is closed$"):
        call(doc)
    with pytest.raises(orvelparse.OrvelError, match="^document is closed$"):
        layer.name
    # load() opens the object again.
    assert doc.load(path) and not doc.closed and layer.name == "a"


def test_close_releases_the_descriptor(write_doc: WriteDoc) -> None:
    path, _ = write_doc(small())

    def open_files() -> int:
        return len(os.listdir("/proc/self/fd"))

    before = open_files()
    docs = [orvelparse.open(path) for _ in range(20)]
    assert open_files() >= before + 20
    for doc in docs:
        doc.close()
    assert open_files() == before


def test_context_managers(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, built = write_doc(small())
    with orvelparse.open(path) as doc:
        assert doc.layers[0].name == "a"
    assert doc.closed
    with pytest.raises(KeyError):  # exceptions propagate, and the document is closed
        with orvelparse.open(path) as other:
            raise KeyError("x")
    assert other.closed
    with orvelparse.OrvelWriter() as w:
        w.load(path)
        w.set_layer_attr(built.ids["a"].layer, name="renamed")
        w.save(tmp_path / "out.orvel")
    assert w.closed and repr(w) == "<orvelparse.OrvelWriter closed>"
    for call in (lambda: w.save(tmp_path / "again.orvel"), lambda: w.delete_layer(1), w.layers, w.reader,
                 lambda: w.set_pixels(1, b"", 0, 0), lambda: w.set_external_id_seed(1), w.__enter__):
        with pytest.raises(orvelparse.OrvelError, match="^document is closed$"):
            call()
    assert w.load(tmp_path / "out.orvel") and w.find("renamed") == built.ids["a"].layer
