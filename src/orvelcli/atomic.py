"""Output files appear under their final name only when complete: each is written to a
temporary file in the same directory and renamed over the final name."""

from __future__ import annotations

import os
import tempfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import BinaryIO

# Temporary files end in this, so that an abandoned run's leftovers can be found and removed.
TEMP_SUFFIX = ".orvel-tmp"
# mkstemp makes 0600 files; finished outputs get the permissions a plain open() would give.
_NEW_FILE_MODE = 0o666


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


_UMASK = _umask()


def temp_pattern(final: Path) -> str:
    """The glob pattern of the temporary files made for `final` (in its directory)."""
    return f".{final.name}.*{TEMP_SUFFIX}"


@contextmanager
def temporary_beside(final: Path) -> Iterator[Path]:
    """A fresh temporary path in `final`'s directory, removed again unless the caller renamed it."""
    final.parent.mkdir(parents=True, exist_ok=True)
    fd, name = tempfile.mkstemp(dir=final.parent, prefix=f".{final.name}.", suffix=TEMP_SUFFIX)
    os.close(fd)
    temp = Path(name)
    try:
        yield temp
    finally:
        temp.unlink(missing_ok=True)


def write_atomically(final: Path, write: Callable[[BinaryIO], object]) -> None:
    """Calls write(file) on a temporary file beside `final`, then renames it to `final`. On any
    failure, and on KeyboardInterrupt, the temporary file is removed and `final` left as it was."""
    with temporary_beside(final) as temp:
        with open(temp, "wb") as f:
            write(f)
            os.fchmod(f.fileno(), _NEW_FILE_MODE & ~_UMASK)
        os.replace(temp, final)


def remove_leftovers(directory: Path, pattern: str, recursive: bool = False) -> int:
    """Removes the temporary files matching `pattern` under `directory` (left by a worker that was
    killed); returns how many."""
    if not directory.is_dir():
        return 0
    found = directory.rglob(pattern) if recursive else directory.glob(pattern)
    count = 0
    for path in found:
        if path.name.endswith(TEMP_SUFFIX):
            path.unlink(missing_ok=True)
            count += 1
    return count
