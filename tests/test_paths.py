"""Every argument that names a file takes str, bytes or any os.PathLike, and the same path
works the same way in every form."""

import os
from collections.abc import Callable
from pathlib import Path
from typing import AnyStr, Generic

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteDoc

W, H = 40, 30

PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class FsPath(Generic[AnyStr]):
    """A path-like object of our own: neither str, bytes nor pathlib."""

    value: AnyStr

    def __init__(self, value: AnyStr) -> None:
        self.value = value

    def __fspath__(self) -> AnyStr:
        return self.value


class IntPath:
    """Claims to be path-like but hands back a number."""

    def __fspath__(self) -> int:
        return 3


class FailingPath:
    """Raises from __fspath__."""

    def __fspath__(self) -> str:
        raise KeyError("no path today")


# Each form of the same path.
FORMS: dict[str, Callable[[Path], PathArg]] = {
    "str": str,
    "bytes": bytes,
    "pathlib": lambda p: p,
    "pathlike_str": lambda p: FsPath(str(p)),
    "pathlike_bytes": lambda p: FsPath(bytes(p)),
}

# Every call that takes a path, on a fresh object where it needs one.
CALLS: dict[str, tuple[str, Callable[[PathArg], object]]] = {
    "OrvelFile.load": ("load", lambda p: orvelparse.OrvelFile().load(p)),
    "OrvelWriter.load": ("load", lambda p: orvelparse.OrvelWriter().load(p)),
    "OrvelWriter.save": ("save", lambda p: orvelparse.OrvelWriter().save(p)),
    "validate": ("validate", orvelparse.validate),
}


def small_doc() -> ob.Doc:
    return ob.Doc(W, H, layers=[ob.Raster("A", ob.painting(W, H, 1)), ob.Folder("F", [ob.Raster("B")])])


@pytest.fixture(params=list(FORMS), ids=list(FORMS))
def form(request: pytest.FixtureRequest) -> Callable[[Path], PathArg]:
    convert: Callable[[Path], PathArg] = FORMS[request.param]
    return convert


def test_reader_loads_every_form(write_doc: WriteDoc, form: Callable[[Path], PathArg]) -> None:
    path, _ = write_doc(small_doc())
    f = orvelparse.OrvelFile()
    assert f.load(form(path)) is True
    assert [layer.name for layer in f.layers] == ["A", "B", "F"]
    assert f.error == ""


def test_reader_reports_a_missing_file_in_every_form(tmp_path: Path, form: Callable[[Path], PathArg]) -> None:
    f = orvelparse.OrvelFile()
    assert f.load(form(tmp_path / "missing.orvel")) is False
    assert f.error == "cannot open/map file"


def test_writer_round_trip_in_every_form(write_doc: WriteDoc, tmp_path: Path,
                                         form: Callable[[Path], PathArg]) -> None:
    path, built = write_doc(small_doc())
    out = tmp_path / "out.orvel"
    w = orvelparse.OrvelWriter()
    assert w.load(form(path)) is True
    assert w.save(form(out)) == out.stat().st_size
    assert orvelparse.validate(form(out)) == []
    f = orvelparse.OrvelFile()
    assert f.load(out)
    assert f.layer_image(0, "image") == built.layer_pixels("A").to_bgra()


def test_writer_errors_in_every_form(tmp_path: Path, form: Callable[[Path], PathArg]) -> None:
    with pytest.raises(RuntimeError) as load_error:
        orvelparse.OrvelWriter().load(form(tmp_path / "missing.orvel"))
    assert str(load_error.value) == "load failed: cannot read file"
    with pytest.raises(RuntimeError) as save_error:
        orvelparse.OrvelWriter().save(form(tmp_path / "out.orvel"))
    assert str(save_error.value) == "save failed: not loaded"
    assert orvelparse.validate(form(tmp_path / "missing.orvel")) == ["cannot load: cannot read file"]


def test_bytes_paths_are_taken_as_they_are(write_doc: WriteDoc, tmp_path: Path) -> None:
    """A file name that is not UTF-8 can be reached through bytes, plain or path-like."""
    path, _ = write_doc(small_doc())
    odd = os.path.join(bytes(tmp_path), b"\xff\xfe.orvel")
    os.rename(path, odd)
    for given in (odd, bytearray(odd), FsPath(odd)):
        f = orvelparse.OrvelFile()
        assert f.load(given) is True
        assert orvelparse.validate(given) == []


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("bad", [3, None, 1.5, ["a.orvel"]], ids=["int", "None", "float", "list"])
def test_non_paths_are_type_errors(call: str, bad: object) -> None:
    name, function = CALLS[call]
    with pytest.raises(TypeError) as error:
        function(bad)  # type: ignore[arg-type]
    first, signature = str(error.value).splitlines()[:2]
    assert first == f"{name}(): incompatible function arguments. The following argument types are supported:"
    assert "path: os.PathLike | str | bytes" in signature


@pytest.mark.parametrize("call", list(CALLS))
def test_a_pathlike_must_give_str_or_bytes(call: str) -> None:
    with pytest.raises(TypeError) as error:
        CALLS[call][1](IntPath())  # type: ignore[arg-type]
    assert str(error.value) == "expected IntPath.__fspath__() to return str or bytes, not int"


@pytest.mark.parametrize("call", list(CALLS))
def test_errors_from_fspath_propagate(call: str) -> None:
    with pytest.raises(KeyError) as error:
        CALLS[call][1](FailingPath())
    assert error.value.args == ("no path today",)


@pytest.mark.parametrize("call", list(CALLS))
def test_a_nul_in_a_path_is_a_value_error(tmp_path: Path, call: str, form: Callable[[Path], PathArg]) -> None:
    """The path would otherwise end at the NUL and name another file."""
    with pytest.raises(ValueError) as error:
        CALLS[call][1](form(tmp_path / "doc.orvel\0.bak"))
    assert str(error.value) == "embedded null byte"


@pytest.mark.parametrize("call", list(CALLS))
def test_text_paths_must_be_valid_utf8(tmp_path: Path, call: str) -> None:
    """A str is encoded strictly, so a lone surrogate is refused; bytes reach such names."""
    with pytest.raises(TypeError):
        CALLS[call][1](str(tmp_path) + "/\udcff.orvel")
    with pytest.raises(TypeError):
        CALLS[call][1](tmp_path / "\udcff.orvel")
