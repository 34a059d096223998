"""One unit of work: a job (what to do, the same for every document of a run) applied to one
document, and its outcome. Tasks and outcomes are plain picklable data, so that they travel to
worker processes and to Dask workers unchanged."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import ClassVar, Literal, Protocol

import orvelparse

from .documents import Document

Status = Literal["done", "skipped", "failed"]


class DocumentError(Exception):
    """A document could not be worked on; the message says why, for the user."""


@dataclass
class Outcome:
    """What a task gives back: its status, the lines of its report (for standard output) and,
    when it failed, why (for standard error)."""

    status: Status
    lines: list[str] = field(default_factory=list)
    error: str = ""

    @classmethod
    def failed(cls, error: str, lines: list[str] | None = None) -> Outcome:
        return cls("failed", lines or [], error)


@dataclass(frozen=True)
class Leftovers:
    """Where the temporary files of a task killed mid-write can be: a glob pattern in a directory."""

    directory: Path
    pattern: str
    recursive: bool = False


class Job(Protocol):
    """What a subcommand does to each document."""

    # The past participle the summary uses for the documents done: "exported", "checked", ...
    verb: ClassVar[str]

    def run(self, document: Document) -> Outcome: ...

    def leftovers(self, document: Document) -> list[Leftovers]: ...


@dataclass(frozen=True)
class Task:
    """Job `job` on the document `document`, the `index`-th of the run."""

    index: int
    document: Document
    job: Job


def run_task(task: Task) -> Outcome:
    """Runs one task; every failure of the document becomes a failed outcome, so that one bad
    document never stops a run. KeyboardInterrupt and SystemExit still stop it."""
    try:
        return task.job.run(task.document)
    # The module's failures are RuntimeError (orvelparse.OrvelError will be one too).
    except (DocumentError, RuntimeError, OSError, ValueError) as e:
        return Outcome.failed(str(e) or type(e).__name__)
    except Exception as e:  # noqa: BLE001 - any other fault of one document is still that document's
        return Outcome.failed(f"{type(e).__name__}: {e}")


def open_document(path: Path) -> orvelparse.OrvelFile:
    """The loaded document at `path`, or DocumentError with the reason."""
    # orvelparse.open() with FileNotFoundError and FormatError will replace these lines.
    if not path.exists():
        raise DocumentError("no such file")
    if path.is_dir():
        raise DocumentError("is a directory")
    doc = orvelparse.OrvelFile()
    if not doc.load(path):
        raise DocumentError(f"cannot load: {doc.error}")
    return doc


def up_to_date(document: Path, outputs: Iterable[Path]) -> bool:
    """True when every output exists and was modified after the document (--resume)."""
    try:
        source = document.stat().st_mtime_ns
        return all(p.stat().st_mtime_ns > source for p in outputs)
    except FileNotFoundError:
        return False
