"""Running the tasks of a run on this machine: in this process with one job, else in a pool of
worker processes, a bounded number of documents in flight. Ctrl-C asks the run to stop after the
documents in progress; a second Ctrl-C stops at once. A worker that dies (a crash, the kernel's
out-of-memory killer) fails only the document it was working on."""

from __future__ import annotations

import multiprocessing
import signal
from collections import deque
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from types import FrameType

import orvelparse

from .atomic import remove_leftovers
from .report import Reporter
from .task import Outcome, Task, run_task

# Documents handed to the pool per worker: enough to keep each busy while the results of others
# are printed, few enough that a stop request leaves little to wait for.
IN_FLIGHT_PER_WORKER = 2
# How often (seconds) the loop looks at a stop request while documents are in progress.
POLL_SECONDS = 0.2
WORKER_DIED = "the worker process died while working on this document"


class StopRequest:
    """SIGINT handling for a run: the first Ctrl-C sets `requested`; the next one stops the run at
    once. It raises KeyboardInterrupt from the handler only inside `interruptible()`, where the
    main thread does the work itself; elsewhere it sets `forced`, and the run's loop raises at its
    next look (within POLL_SECONDS). An exception raised at any bytecode could land in a finalizer
    of the pool's queues and semaphores, which would print a traceback and leak the semaphore."""

    def __init__(self) -> None:
        self.requested = False
        self.forced = False
        self._announced = False
        self._interruptible = False
        self._previous: signal.Handlers | object = signal.SIG_DFL

    def stopping(self, reporter: Reporter, in_progress: int) -> bool:
        """True once a stop was requested; says so (once) with what is left to wait for. Raises
        KeyboardInterrupt once a second Ctrl-C asked to stop at once."""
        self.check()
        if self.requested and not self._announced:
            self._announced = True
            reporter.note(f"stopping: waiting for the {in_progress} documents in progress (Ctrl-C again to "
                          f"stop at once)" if in_progress else "stopping")
        return self.requested

    def check(self) -> None:
        """Raises KeyboardInterrupt if a second Ctrl-C asked to stop at once."""
        if self.forced:
            raise KeyboardInterrupt

    @contextmanager
    def interruptible(self) -> Iterator[None]:
        """Work in the main thread that a second Ctrl-C interrupts where it is."""
        self._interruptible = True
        try:
            self.check()
            yield
        finally:
            self._interruptible = False

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self.requested:
            self.forced = True
            if self._interruptible:
                raise KeyboardInterrupt
        self.requested = True

    def __enter__(self) -> StopRequest:
        # A run started where SIGINT is ignored (in the background of a script) keeps ignoring it,
        # as Python itself does: Ctrl-C in that terminal is not meant for it.
        self._previous = signal.getsignal(signal.SIGINT)
        if self._previous is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        signal.signal(signal.SIGINT, self._previous)  # type: ignore[arg-type]


def start_worker(workers: int) -> None:
    """Worker processes leave Ctrl-C to the main process, which lets them finish their document,
    and share the cores: with one document per worker at a time, each call of a worker uses its
    share of the threads rather than all of them."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    orvelparse.set_threads(max(1, orvelparse.get_threads() // workers))


def worker_context() -> multiprocessing.context.BaseContext:
    """Workers are forked from a server process that has imported the module and the jobs once:
    cheap to start, and safe while this process runs threads (the progress bar's)."""
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["orvelcli.task"])
    return context


def clean_up_after(tasks: Iterable[Task]) -> None:
    """Removes the temporary files that workers killed while working on `tasks` left behind."""
    for task in tasks:
        for place in task.job.leftovers(task.document):
            remove_leftovers(place.directory, place.pattern, place.recursive)


def run_in_process(tasks: list[Task], reporter: Reporter, stop: StopRequest) -> None:
    for task in tasks:
        if stop.stopping(reporter, 0):
            return
        with stop.interruptible():
            outcome = run_task(task)
        reporter.record(task, outcome)


def _harvest(in_flight: dict[Future[Outcome], Task], reporter: Reporter) -> list[Task]:
    """After a worker died: records the tasks that finished all the same, returns the others."""
    lost = []
    for future, task in in_flight.items():
        if future.done() and future.exception() is None:
            reporter.record(task, future.result())
        else:
            lost.append(task)
    return lost


def _pool_round(queue: deque[Task], workers: int, reporter: Reporter, stop: StopRequest) -> list[Task]:
    """Runs tasks from `queue` in a fresh pool until it is empty or a stop is requested. Returns
    the tasks in flight when a worker died (the pool is then unusable), else []."""
    pool = ProcessPoolExecutor(max_workers=workers, mp_context=worker_context(), initializer=start_worker,
                               initargs=(workers,))
    in_flight: dict[Future[Outcome], Task] = {}
    try:
        while True:
            while (queue and len(in_flight) < workers * IN_FLIGHT_PER_WORKER
                   and not stop.stopping(reporter, len(in_flight))):
                task = queue.popleft()
                try:
                    in_flight[pool.submit(run_task, task)] = task
                except BrokenProcessPool:
                    # A worker died between two submissions: this task never ran.
                    queue.appendleft(task)
                    return _harvest(in_flight, reporter)
            if not in_flight:
                return []
            done, _ = wait(in_flight, timeout=POLL_SECONDS, return_when=FIRST_COMPLETED)
            stop.check()
            if any(isinstance(future.exception(), BrokenProcessPool) for future in done):
                return _harvest(in_flight, reporter)
            for future in done:
                error = future.exception()
                # run_task returns every failure of a document; this is one of the pool itself.
                outcome = future.result() if error is None else Outcome.failed(f"{type(error).__name__}: {error}")
                reporter.record(in_flight.pop(future), outcome)
    except KeyboardInterrupt:
        # Stop at once: the workers are killed, and what they were writing is removed.
        for process in list((pool._processes or {}).values()):
            process.kill()
        pool.shutdown(wait=True, cancel_futures=True)
        clean_up_after(in_flight.values())
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def run_in_pool(tasks: list[Task], workers: int, reporter: Reporter, stop: StopRequest) -> None:
    queue = deque(tasks)
    while queue and not stop.requested:
        suspects = _pool_round(queue, workers, reporter, stop)
        # One of these killed its worker: run each alone to find which.
        for task in suspects:
            if stop.requested:
                return
            if _pool_round(deque([task]), 1, reporter, stop):
                clean_up_after([task])
                reporter.record(task, Outcome.failed(WORKER_DIED))


def run_local(tasks: list[Task], jobs: int, reporter: Reporter, stop: StopRequest) -> None:
    """Runs `tasks` with up to `jobs` worker processes (none for one job or one document)."""
    workers = min(jobs, len(tasks))
    if workers <= 1:
        run_in_process(tasks, reporter, stop)
    else:
        run_in_pool(tasks, workers, reporter, stop)
