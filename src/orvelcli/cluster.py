"""Running the tasks of a run on an existing Dask distributed cluster: one Dask task per document,
outcomes gathered as they finish, exactly as on this machine. The workers need this package
(orvelparse) installed, and the documents and the output directory must be at the same paths on
every worker (shared storage)."""

from __future__ import annotations

import time
import uuid
from typing import TYPE_CHECKING

from .report import Reporter
from .runner import POLL_SECONDS, StopRequest
from .task import Outcome, Task, run_task

if TYPE_CHECKING:
    from distributed import Client

DASK_MISSING = "--dask needs dask.distributed: pip install 'orvelparse[dask]'"


class ClusterError(Exception):
    """The cluster cannot run the job at all (unreachable, or its workers lack this package)."""


def _check_workers(client: Client) -> int:
    """The number of workers, after making sure each can import this package."""

    def probe() -> str:
        import orvelparse

        import orvelcli.task  # noqa: F401

        return orvelparse.__version__

    answers = client.run(probe, on_error="return")
    if not answers:
        raise ClusterError("the cluster has no workers")
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            raise ClusterError(f"worker {worker} cannot run orvel: {type(answer).__name__}: {answer} "
                               f"(install orvelparse on every worker)")
    return len(answers)


def dashboard(client: Client) -> str:
    services = client.scheduler_info().get("services", {})
    if "dashboard" not in services:
        return "the scheduler serves no dashboard (it needs bokeh)"
    return f"dashboard {client.dashboard_link}"


def run_on_dask(address: str, tasks: list[Task], reporter: Reporter, stop: StopRequest) -> None:
    """Runs `tasks` on the cluster whose scheduler is at `address`. On a stop request the tasks not
    yet finished are cancelled (a task already running on a worker still completes its outputs)."""
    try:
        from distributed import Client, as_completed
    except ImportError as e:
        raise ImportError(DASK_MISSING) from e

    try:
        client = Client(address)
    except OSError as e:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: {e}") from e
    with client:
        workers = _check_workers(client)
        plural = "s" if workers != 1 else ""
        reporter.note(f"Dask cluster at {address}, {workers} worker{plural}; {dashboard(client)}")
        run = uuid.uuid4().hex[:8]
        futures = {client.submit(run_task, task, key=f"orvel-{reporter.command}-{run}-{task.index}",
                                 pure=False): task for task in tasks}
        finished = as_completed(futures)
        while not finished.is_empty():
            if stop.stopping(reporter, 0):
                client.cancel([f for f in futures if not f.done()])
                return
            if not finished.has_ready():
                time.sleep(POLL_SECONDS)
                continue
            for future in finished.next_batch(block=False):
                try:
                    outcome = future.result()
                except Exception as e:  # noqa: BLE001 - a worker lost, a task that would not run
                    outcome = Outcome.failed(f"on the cluster: {type(e).__name__}: {e}")
                reporter.record(futures[future], outcome)
