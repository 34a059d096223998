"""The module's version is the one written in pyproject.toml."""

import tomllib
from pathlib import Path

import orvelparse

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_version_is_the_projects() -> None:
    project = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]
    assert "version" not in project.get("dynamic", [])
    assert isinstance(orvelparse.__version__, str)
    assert orvelparse.__version__ == project["version"]
