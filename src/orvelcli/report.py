"""What a run tells the user: each document's report in the order the documents were given
(however the workers finish), errors on standard error, the progress bar, and the summary."""

from __future__ import annotations

import sys
import time
from collections import Counter
from types import TracebackType
from typing import TYPE_CHECKING

from .task import Outcome, Status, Task

if TYPE_CHECKING:
    from rich.console import Console

    from .progress import Bar

# The summary names at most this many failed documents; the report of each was printed already.
FAILED_LISTED = 10


class Reporter:
    """Collects the outcomes of a run of `total` documents and prints them."""

    def __init__(self, command: str, verb: str, total: int, *, bar: bool, quiet: bool, log_lines: bool,
                 console: Console | None = None) -> None:
        self.command, self.verb, self.total = command, verb, total
        # When the reports of documents done are a log of work rather than the product (export,
        # thumbnail, edit), --quiet leaves them out, and so does the progress bar, which shows the same.
        self._print_done = not log_lines or not (quiet or bar)
        self.counts: Counter[Status] = Counter()
        self.failed: list[tuple[str, str]] = []
        self._waiting: dict[int, tuple[Task, Outcome]] = {}
        self._next = 0
        self._started = time.monotonic()
        self._bar: Bar | None = None
        if bar:
            from .progress import Bar

            self._bar = Bar(command, total, console, redirect_stdout=console is not None or sys.stdout.isatty())

    def __enter__(self) -> Reporter:
        self._started = time.monotonic()
        if self._bar is not None:
            self._bar.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.flush_all()
        if self._bar is not None:
            self._bar.stop()

    @property
    def finished(self) -> int:
        return sum(self.counts.values())

    def note(self, text: str) -> None:
        """A message about the run itself, on standard error."""
        print(f"orvel {self.command}: {text}", file=sys.stderr, flush=True)

    def record(self, task: Task, outcome: Outcome) -> None:
        """One document finished: count it, move the bar, print its report when its turn comes."""
        self.counts[outcome.status] += 1
        if outcome.status == "failed":
            self.failed.append((task.document.shown, outcome.error or "not sound"))
        if self._bar is not None:
            self._bar.advance(self.counts["failed"])
        self._waiting[task.index] = (task, outcome)
        while self._next in self._waiting:
            self._print(*self._waiting.pop(self._next))
            self._next += 1

    def flush_all(self) -> None:
        """Prints every report still waiting for an earlier document (one that never finished)."""
        for index in sorted(self._waiting):
            self._print(*self._waiting.pop(index))

    def _print(self, task: Task, outcome: Outcome) -> None:
        if outcome.lines and (self._print_done or outcome.status == "failed"):
            print("\n".join(outcome.lines), flush=True)
        if outcome.error:
            print(f"{task.document.shown}: {outcome.error}", file=sys.stderr, flush=True)

    def summary(self, stopped: bool, resumable: bool) -> list[str]:
        """The closing lines: how many documents were done, skipped and failed, and in how long."""
        seconds = time.monotonic() - self._started
        parts = [f"{self.counts['done']} {self.verb}"]
        if self.counts["skipped"]:
            parts.append(f"{self.counts['skipped']} up to date (skipped)")
        parts.append(f"{self.counts['failed']} failed")
        how_many = (f"interrupted after {self.finished} of {self.total} documents" if stopped
                    else f"{self.total} document{'s' if self.total != 1 else ''}")
        lines = [f"orvel {self.command}: {how_many} in {seconds:.1f} s: {', '.join(parts)}"]
        if stopped and resumable:
            lines.append("  every file written is complete; run again with --resume to go on from here")
        for shown, error in self.failed[:FAILED_LISTED]:
            lines.append(f"  failed: {shown}: {error}")
        if len(self.failed) > FAILED_LISTED:
            lines.append(f"  and {len(self.failed) - FAILED_LISTED} more")
        return lines
