"""The progress bar of a run on a terminal: documents done of all, failures so far, rate,
elapsed time and time left. It is drawn by rich, imported only when a bar is shown, so that the
command runs without rich in a pipe or with --quiet."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from rich.console import Console
    from rich.progress import Progress, TaskID

RICH_MISSING = ("the progress bar needs rich: pip install 'orvelparse[cli]' (or pip install rich); "
                "--quiet runs without it")


def require_rich() -> None:
    """ImportError naming the package and how to do without it, when rich is missing."""
    try:
        import rich  # noqa: F401
    except ImportError as e:
        raise ImportError(RICH_MISSING) from e


class Bar:
    """One bar over `total` documents, on standard error (or on `console`)."""

    def __init__(self, description: str, total: int, console: Console | None = None,
                 redirect_stdout: bool = True) -> None:
        require_rich()
        from rich.console import Console
        from rich.progress import (BarColumn, MofNCompleteColumn, Progress, ProgressColumn, Task, TextColumn,
                                   TimeElapsedColumn, TimeRemainingColumn)
        from rich.text import Text

        class RateColumn(ProgressColumn):
            """Documents per second over the last half minute."""

            def render(self, task: Task) -> Text:
                speed = task.finished_speed or task.speed
                return Text("-- docs/s" if speed is None else f"{speed:.1f} docs/s", style="progress.data.speed")

        self._progress: Progress = Progress(
            TextColumn("[progress.description]{task.description}"), BarColumn(), MofNCompleteColumn(),
            TextColumn("{task.fields[failed]}", style="red"), RateColumn(), TimeElapsedColumn(),
            TextColumn("left"), TimeRemainingColumn(),
            console=console or Console(stderr=True), redirect_stdout=redirect_stdout, redirect_stderr=True)
        self._task: TaskID = self._progress.add_task(description, total=total, failed="")

    def start(self) -> None:
        self._progress.start()

    def stop(self) -> None:
        self._progress.stop()

    def advance(self, failed: int) -> None:
        fields: dict[str, Any] = {"failed": f"{failed} failed" if failed else ""}
        self._progress.update(self._task, advance=1, **fields)
