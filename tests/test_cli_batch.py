"""What `orvel` does over many documents: a bad document is reported and the others done, the
outputs do not depend on --jobs, --resume skips what is up to date, Ctrl-C stops cleanly, a
worker that dies fails only its document, the progress bar shows only on a terminal."""

from __future__ import annotations

import os
import pty
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from cliutil import (SCENE_FILES, DyingJob, cli_environment, composite, decoded, files_under, layer_pixels, load,
                     orvel, scene, write_library)
from orvelcli.documents import find_documents
from orvelcli.report import Reporter
from orvelcli.runner import WORKER_DIED, StopRequest, run_local
from orvelcli.task import Task


def test_a_damaged_document_is_reported_and_the_others_exported(tmp_path: Path) -> None:
    library = tmp_path / "lib"
    paths = write_library(library, 5, damaged=[2])
    out = tmp_path / "out"
    result = orvel("export", library, "-o", out, "--composite", "--jobs", "2")
    assert result.returncode == 1
    error = f"{paths[2]}: cannot load: not a .orvel file"
    lines = result.stderr.splitlines()
    assert lines[0] == error
    assert re.fullmatch(r"orvel export: 5 documents in [0-9.]+ s: 4 exported, 1 failed", lines[1]), lines[1]
    assert lines[2:] == [f"  failed: {error}"]
    assert sorted(p.name for p in out.iterdir()) == ["doc000", "doc001", "doc003", "doc004"]
    for i in (0, 1, 3, 4):
        assert decoded(out / f"doc{i:03d}" / "composite.png") == composite(load(paths[i]))


def test_jobs_do_not_change_the_outputs(tmp_path: Path) -> None:
    library = tmp_path / "lib"
    write_library(library, 3)
    write_library(library / "deeper", 3, seed=10)
    for jobs in ("1", "2"):
        result = orvel("export", library, "-r", "-o", tmp_path / jobs, "--jobs", jobs)
        assert result.returncode == 0, result.stderr
    one, two = files_under(tmp_path / "1"), files_under(tmp_path / "2")
    assert len(one) == 6 * 7 and one == two
    assert orvel("info", library, "-r", "--jobs", "1").stdout == orvel("info", library, "-r", "--jobs", "2").stdout


def mtimes(directory: Path) -> dict[str, int]:
    return {p.relative_to(directory).as_posix(): p.stat().st_mtime_ns for p in directory.rglob("*") if p.is_file()}


@pytest.mark.parametrize("command", ["export", "thumbnail"])
def test_resume_skips_documents_whose_outputs_are_newer(command: str, tmp_path: Path) -> None:
    library = tmp_path / "lib"
    paths = write_library(library, 3)
    out = tmp_path / "out"
    # Documents an hour old, so that the outputs are newer whatever the file system's clock grain.
    for p in paths:
        os.utime(p, (time.time() - 3600, time.time() - 3600))
    assert orvel(command, library, "-o", out, "--jobs", "1").returncode == 0
    first = mtimes(out)

    result = orvel(command, library, "-o", out, "--resume")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert "0 " in result.stderr and "3 up to date (skipped), 0 failed" in result.stderr
    assert mtimes(out) == first

    os.utime(paths[1])  # edited since
    victim = sorted(k for k in first if k.startswith("doc002"))[0]
    (out / victim).unlink()  # an output lost
    result = orvel(command, library, "-o", out, "--resume", "--jobs", "1")
    assert result.returncode == 0, result.stderr
    assert "2 " in result.stderr and "1 up to date (skipped), 0 failed" in result.stderr
    again = mtimes(out)
    assert set(again) == set(first)
    redone = {k for k in first if again[k] != first[k]}
    assert {k.split("/")[0].split(".")[0] for k in redone} == {"doc001", "doc002"}


def interrupted_export(tmp_path: Path, presses: int) -> tuple[Path, subprocess.CompletedProcess[str]]:
    """Exports 40 documents with two workers and presses Ctrl-C (SIGINT to the process group, as a
    terminal sends it) `presses` times once the first file is written."""
    library = tmp_path / "lib"
    library.mkdir()
    data = ob.build(scene()).data
    for i in range(40):
        (library / f"doc{i:03d}.orvel").write_bytes(data)
    out = tmp_path / "out"
    args = [sys.executable, "-m", "orvelcli", "export", str(library), "-o", str(out), "--jobs", "2"]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=cli_environment(), start_new_session=True)
    deadline = time.monotonic() + 120
    while not any(out.glob("*/*.png")) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    for _ in range(presses):
        os.killpg(process.pid, signal.SIGINT)
        time.sleep(0.05)
    stdout, stderr = process.communicate(timeout=120)
    return out, subprocess.CompletedProcess(args, process.returncode, stdout, stderr)


def check_every_picture(out: Path, doc: orvelparse.OrvelFile) -> None:
    """No temporary file is left, and every picture in every document's folder is whole and right."""
    assert [p for p in out.rglob("*") if p.name.startswith(".")] == []
    expected = {name: layer_pixels(doc, i) for i, name in SCENE_FILES.items()}
    expected["composite.png"] = composite(doc)
    for folder in out.iterdir():
        for picture in folder.rglob("*.png"):
            assert decoded(picture) == expected[picture.relative_to(folder).as_posix()], picture


def test_ctrl_c_finishes_the_documents_in_progress_and_leaves_no_partial_file(tmp_path: Path) -> None:
    out, result = interrupted_export(tmp_path, presses=1)
    # Ended as interrupted by SIGINT: a shell reports 130.
    assert result.returncode == -signal.SIGINT, result.stderr
    assert "orvel export: stopping: waiting for the " in result.stderr
    summary = [line for line in result.stderr.splitlines() if line.startswith("orvel export: interrupted after ")]
    assert len(summary) == 1, result.stderr
    done = int(summary[0].split()[4])
    assert 0 < done < 40
    assert "every file written is complete; run again with --resume to go on from here" in result.stderr
    assert "Traceback" not in result.stderr
    finished = sorted(p.name for p in out.iterdir())
    assert len(finished) == done == len(result.stdout.splitlines())
    doc = load(tmp_path / "lib" / "doc000.orvel")
    check_every_picture(out, doc)
    for name in finished:
        assert len(list((out / name).rglob("*.png"))) == 7


def test_a_second_ctrl_c_stops_at_once_and_leaves_no_partial_file(tmp_path: Path) -> None:
    out, result = interrupted_export(tmp_path, presses=2)
    assert result.returncode == -signal.SIGINT, result.stderr
    assert "Traceback" not in result.stderr
    assert any(line.startswith("orvel export: interrupted after ") for line in result.stderr.splitlines())
    check_every_picture(out, load(tmp_path / "lib" / "doc000.orvel"))


def test_a_second_ctrl_c_raises_only_where_the_main_thread_works() -> None:
    """Raised at any bytecode, the interrupt could land in a finalizer of the pool's semaphores (a
    traceback and a leaked semaphore): outside interruptible() it waits for the run's next look."""
    reporter = Reporter("test", DyingJob.verb, 1, bar=False, quiet=True, log_lines=False)
    with StopRequest() as stop:
        os.kill(os.getpid(), signal.SIGINT)
        os.kill(os.getpid(), signal.SIGINT)
        assert stop.requested and stop.forced
        with pytest.raises(KeyboardInterrupt):
            stop.stopping(reporter, 0)
    with StopRequest() as stop:
        os.kill(os.getpid(), signal.SIGINT)
        with pytest.raises(KeyboardInterrupt), stop.interruptible():
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)


def test_a_run_started_with_sigint_ignored_keeps_ignoring_it() -> None:
    """Started in the background of a script, Ctrl-C in that terminal is not meant for the run."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with StopRequest() as stop:
            os.kill(os.getpid(), signal.SIGINT)
            assert not stop.requested
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)


def test_a_worker_that_dies_fails_only_its_document(tmp_path: Path) -> None:
    names = ["a.orvel", "die.orvel", "b.orvel", "c.orvel", "d.orvel"]
    for name in names:
        (tmp_path / name).write_bytes(b"")
    documents = find_documents([str(tmp_path / n) for n in names], recursive=False)
    tasks = [Task(i, d, DyingJob()) for i, d in enumerate(documents)]
    reporter = Reporter("test", DyingJob.verb, len(tasks), bar=False, quiet=True, log_lines=False)
    with StopRequest() as stop:
        run_local(tasks, 2, reporter, stop)
    assert (reporter.counts["done"], reporter.counts["failed"]) == (4, 1)
    assert reporter.failed == [(str(tmp_path / "die.orvel"), WORKER_DIED)]


def run_on_a_terminal(*args: str | Path, first: tuple[Path, ...] = ()) -> tuple[int, str]:
    """Runs orvel with its standard output and error on a pseudo-terminal; (status, what it showed)."""
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "orvelcli", *map(str, args)], stdin=subprocess.DEVNULL,
                               stdout=follower, stderr=follower, env={**cli_environment(*first), "COLUMNS": "120"})
    os.close(follower)
    shown = bytearray()
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    return process.wait(timeout=120), shown.decode("utf-8", errors="replace")


def hide_package(tmp_path: Path, name: str) -> Path:
    """A directory whose package `name` fails to import, to put first on the path."""
    root = tmp_path / "hidden"
    (root / name).mkdir(parents=True)
    (root / name / "__init__.py").write_text(f"raise ImportError('{name} is hidden for this test')\n")
    return root


def test_the_progress_bar_shows_on_a_terminal_only(tmp_path: Path) -> None:
    library = tmp_path / "lib"
    write_library(library, 3, damaged=[1])
    status, shown = run_on_a_terminal("check", library)
    assert status == 1
    assert "━" in shown and "3/3" in shown and "docs/s" in shown and "1 failed" in shown
    assert f"{library / 'doc001.orvel'}: cannot load: not a .orvel file" in shown

    # Without rich: in a pipe all is as usual; on a terminal it says what is missing.
    hidden = hide_package(tmp_path, "rich")
    result = orvel("check", library, first=[hidden])
    assert result.returncode == 1 and "━" not in result.stderr
    assert result.stdout.count(": sound") == 2
    status, shown = run_on_a_terminal("check", library, first=(hidden,))
    assert status == 2
    assert ("orvel check: the progress bar needs rich: pip install 'orvelparse[cli]' (or pip install rich); "
            "--quiet runs without it") in shown.replace("\r", "")
    status, shown = run_on_a_terminal("check", library, "--quiet", first=(hidden,))
    assert status == 1 and shown.count(": sound") == 2


@pytest.mark.parametrize("args, package, message", [
    (["export", "{lib}", "-o", "{out}"], "PIL",
     "orvel export: this needs Pillow: pip install 'orvelparse[cli]' (or pip install pillow)"),
    (["check", "{lib}", "--dask", "tcp://127.0.0.1:1"], "distributed",
     "orvel check: --dask needs dask.distributed: pip install 'orvelparse[dask]'"),
])
def test_a_missing_optional_package_is_named_before_anything_runs(args: list[str], package: str, message: str,
                                                                   tmp_path: Path) -> None:
    library = tmp_path / "lib"
    write_library(library, 1)
    out = tmp_path / "out"
    args = [a.replace("{lib}", str(library)).replace("{out}", str(out)) for a in args]
    result = orvel(*args, first=[hide_package(tmp_path, package)])
    assert (result.returncode, result.stderr, result.stdout) == (2, message + "\n", "")
    assert not out.exists()


def test_no_documents_is_a_failure(tmp_path: Path) -> None:
    result = orvel("check", tmp_path)
    assert (result.returncode, result.stderr) == (1, "orvel check: no documents found\n")


def test_documents_of_the_same_name_get_their_own_folders(tmp_path: Path) -> None:
    for where in ("a", "b"):
        write_library(tmp_path / "lib" / where, 1)
    # Names that differ only in case would share a folder on a case-insensitive file system.
    for name in ("DEEP.orvel", "deep.orvel"):
        ob.build(scene()).write(tmp_path / "lib" / "b" / name)
    out = tmp_path / "out"
    result = orvel("export", tmp_path / "lib" / "a", tmp_path / "lib" / "b", "-r", "-o", out, "--composite")
    assert result.returncode == 0, result.stderr
    assert sorted(p.parent.relative_to(out).as_posix() for p in out.rglob("composite.png")) == [
        "DEEP", "deep-2", "doc000", "doc000-2"]
