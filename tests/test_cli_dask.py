"""`orvel --dask`: the same job on a Dask cluster (a LocalCluster of two worker processes started
here) gives the same outputs, reports and failures as on this machine."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest

from cliutil import files_under, orvel, write_library

distributed = pytest.importorskip("distributed",
                                  reason="dask.distributed is not installed (pip install 'orvelparse[dask]')")


@pytest.fixture(scope="module")
def scheduler() -> Iterator[str]:
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        yield str(cluster.scheduler_address)


def test_dask_gives_the_outputs_and_reports_of_a_local_run(scheduler: str, tmp_path: Path) -> None:
    library = tmp_path / "lib"
    paths = write_library(library, 5, damaged=[3])
    local = orvel("export", library, "-o", tmp_path / "local", "--jobs", "2")
    remote = orvel("export", library, "-o", tmp_path / "dask", "--dask", scheduler)
    assert local.returncode == remote.returncode == 1
    assert files_under(tmp_path / "dask") == files_under(tmp_path / "local")
    assert len(files_under(tmp_path / "dask")) == 4 * 7
    assert remote.stdout == local.stdout.replace(str(tmp_path / "local"), str(tmp_path / "dask"))
    lines = remote.stderr.splitlines()
    assert lines[0].startswith(f"orvel export: Dask cluster at {scheduler}, 2 workers; ")
    assert lines[1] == f"{paths[3]}: cannot load: not a .orvel file"
    assert lines[2].endswith(": 4 exported, 1 failed")
    assert local.stderr.splitlines()[0] == lines[1]

    for command in ("info", "check"):
        on_dask, here = orvel(command, library, "--dask", scheduler), orvel(command, library)
        assert (on_dask.returncode, on_dask.stdout) == (here.returncode, here.stdout)


def test_an_unreachable_scheduler_is_reported(tmp_path: Path) -> None:
    library = tmp_path / "lib"
    write_library(library, 1)
    result = orvel("check", library, "--dask", "tcp://127.0.0.1:1", timeout=120,
                   env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
    assert result.returncode == 1
    assert "cannot reach the Dask scheduler at tcp://127.0.0.1:1" in result.stderr
