"""What an install puts into site-packages: the module, and its stub where type checkers look.

Installs the build tree the module was imported from into a scratch directory with CMake's
own install rules (the ones the wheel is made from) and type-checks a script against it."""

import importlib
import json
import os
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import orvelparse

SOURCE_STUB = Path(__file__).resolve().parent.parent / "src" / "python" / "orvelparse.pyi"
SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.orvel"
SOURCE_CLI = Path(__file__).resolve().parent.parent / "src" / "orvelcli"

USE = """\
import pathlib
import orvelparse

reveal_type(orvelparse.OrvelFile().preview_png())
orvelparse.validate(pathlib.Path("a.orvel"))
orvelparse.validate(3)
"""


def clean_environment(**extra: str) -> dict[str, str]:
    """Ours without a preloaded sanitizer runtime or search paths of its own."""
    dropped = {"LD_PRELOAD", "PYTHONPATH", "MYPYPATH", "PYTHONMALLOC"}
    return {**{k: v for k, v in os.environ.items() if k not in dropped}, **extra}


@pytest.fixture
def installed(tmp_path: Path) -> Path:
    build = Path(orvelparse.__file__).parent
    cmake = shutil.which("cmake")
    if cmake is None or not (build / "cmake_install.cmake").is_file():
        pytest.skip("the module was not imported from a CMake build tree")
    prefix = tmp_path / "site-packages"
    subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix)],
                   check=True, capture_output=True, env=clean_environment())
    return prefix


def test_the_stub_is_installed_beside_the_module_and_as_a_stub_only_package(installed: Path) -> None:
    assert (installed / Path(orvelparse.__file__).name).is_file()
    assert (installed / "orvelparse-stubs" / "__init__.pyi").read_bytes() == SOURCE_STUB.read_bytes()
    assert not (installed / "orvelparse-stubs" / "py.typed").exists()
    assert (installed / "orvelparse.pyi").read_bytes() == SOURCE_STUB.read_bytes()


def test_mypy_finds_the_installed_stub(installed: Path, tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    script = tmp_path / "use.py"
    script.write_text(USE)
    # Outside the source tree and without its configuration: only the installed layout counts.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file=", "--no-incremental",
         "--python-executable", sys.executable, script.name],
        cwd=tmp_path, capture_output=True, text=True, env=clean_environment(PYTHONPATH=str(installed)))
    lines = [line.split(": ", 1)[1] for line in result.stdout.splitlines() if line.startswith(f"{script.name}:")]
    assert lines == [
        'note: Revealed type is "tuple[bytes, int, int] | None"',
        'error: Argument 1 to "validate" has incompatible type "int"; expected '
        '"str | bytes | bytearray | PathLike[str] | PathLike[bytes]"  [arg-type]',
    ]


def test_the_command_line_package_is_installed_and_runs(installed: Path, tmp_path: Path) -> None:
    sources = sorted(p.name for p in SOURCE_CLI.iterdir() if p.suffix == ".py" or p.name == "py.typed")
    assert sorted(p.name for p in (installed / "orvelcli").iterdir()) == sources
    for name in sources:
        assert (installed / "orvelcli" / name).read_bytes() == (SOURCE_CLI / name).read_bytes()
    # From the installed tree alone, outside the source tree. A module built with sanitizers
    # still needs their runtime loaded first, as the test run itself has it.
    runtime = {k: os.environ[k] for k in ("LD_PRELOAD", "PYTHONMALLOC") if k in os.environ}
    result = subprocess.run([sys.executable, "-m", "orvelcli", "info", "--json", str(SAMPLE)], cwd=tmp_path,
                            capture_output=True, text=True,
                            env=clean_environment(PYTHONPATH=str(installed), **runtime))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["layer_count"] == 14


def test_the_console_script_names_the_command_line_entry_point() -> None:
    project = tomllib.loads((SOURCE_CLI.parent.parent / "pyproject.toml").read_text())
    module, _, function = project["project"]["scripts"]["orvel"].partition(":")
    assert callable(getattr(importlib.import_module(module), function))
