"""`orvel validate` and `orvel check`: is each document sound? A report per document; a document
that is not sound counts as failed, so that the exit status is 0 only when all are."""

from __future__ import annotations

from dataclasses import dataclass
from typing import ClassVar

import orvelparse

from .documents import Document
from .task import DocumentError, Leftovers, Outcome, open_document

SOUND = "sound"


@dataclass(frozen=True)
class ValidateJob:
    """orvelparse.validate: every broken reference between the document's records and chunks."""

    verb: ClassVar[str] = "validated"

    def run(self, document: Document) -> Outcome:
        if not document.path.is_file():
            raise DocumentError("no such file" if not document.path.exists() else "not a file")
        problems = orvelparse.validate(document.path)
        if not problems:
            return Outcome("done", [f"{document.shown}: {SOUND}"])
        count = f"{len(problems)} problem{'s' if len(problems) != 1 else ''}"
        return Outcome("failed", [f"{document.shown}: {count}", *(f"  {p}" for p in problems)])

    def leftovers(self, document: Document) -> list[Leftovers]:
        return []


@dataclass(frozen=True)
class CheckJob:
    """OrvelFile.check: every pixel block decoded and its structure checked; the report as the
    module gives it."""

    verb: ClassVar[str] = "checked"

    def run(self, document: Document) -> Outcome:
        ok, report = open_document(document.path).check()
        lines = [f"{document.shown}: {SOUND if ok else 'damaged'}", *report.splitlines()]
        return Outcome("done" if ok else "failed", lines)

    def leftovers(self, document: Document) -> list[Leftovers]:
        return []
