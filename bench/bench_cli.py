"""`orvel export --composite` over a library: --jobs 1 against --jobs 2 and a Dask cluster.

Builds 200 documents of 1000x750 with 5 painting-like raster layers (a few distinct ones, copied
under 200 names), then times, in one run, the command as a user runs it (a fresh interpreter,
`python -m orvelcli export LIB -o OUT --composite --quiet`):
  * --jobs 1 (every document in the command's own process);
  * --jobs 2 (two worker processes);
  * --dask on a LocalCluster of 2 worker processes of one thread each, started beforehand (the
    cluster's start is not timed: the command joins a running cluster).
Each run writes into a fresh directory; the outputs of the three are compared. Prints the times
(best of --repeats) and their ratios to --jobs 1. Targets on a 2-core machine: --jobs 2 at most
0.6x, Dask within 1.3x of --jobs 2. Needs dask.distributed for the third figure.
Before and after, it also times a busy loop split over two processes against one process: the
share of two cores the runs could get (0.5x when idle); on a shared machine read the ratios
against it.

usage: PYTHONPATH=build-dev python bench/bench_cli.py [--documents N] [--repeats N]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import benchutil  # noqa: F401 - puts the test builder on the path

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

WIDTH, HEIGHT, LAYERS = 1000, 750, 5
DISTINCT = 8
SOURCE = Path(__file__).resolve().parent.parent / "src"


def library(directory: Path, count: int) -> None:
    distinct = []
    for d in range(DISTINCT):
        layers = [ob.Raster(f"layer {k}", ob.painting(WIDTH, HEIGHT, seed=100 * d + k), levels=1,
                            composite=(0, 2, 8, 0, 14)[k], opacity=(256, 256, 200, 256, 180)[k]) for k in range(LAYERS)]
        distinct.append(ob.build(ob.Doc(WIDTH, HEIGHT, layers=layers)).data)
    directory.mkdir()
    for i in range(count):
        (directory / f"doc{i:03d}.orvel").write_bytes(distinct[i % DISTINCT])


def environment() -> dict[str, str]:
    module_dir = str(Path(orvelparse.__file__).resolve().parent)
    path = [str(SOURCE), module_dir] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path)}


def timed(lib: Path, out: Path, *extra: str) -> float:
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "orvelcli", "export", str(lib), "-o", str(out), "--composite",
                             "--quiet", *extra], capture_output=True, text=True, env=environment())
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"orvel export {' '.join(extra)} failed: {result.stderr}")
    return seconds


# A pure-Python busy loop, for measuring how much of two cores this process tree gets right now.
BUSY = "n = 0\nfor i in range({}):\n    n += i * i\n"
BUSY_STEPS = 60_000_000


def parallel_floor() -> float:
    """The time two processes sharing some CPU work take, as a ratio to one process doing it all:
    0.5 on two idle cores, nearer 1 when other work holds the cores. The best --jobs 2 can do."""
    def run(count: int) -> float:
        start = time.perf_counter()
        processes = [subprocess.Popen([sys.executable, "-c", BUSY.format(BUSY_STEPS // count)]) for _ in range(count)]
        for p in processes:
            p.wait()
        return time.perf_counter() - start
    return run(2) / run(1)


def outputs(out: Path) -> dict[str, bytes]:
    return {p.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.rglob("*.png"))}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--documents", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=1)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        lib = Path(tmp) / "lib"
        t0 = time.perf_counter()
        library(lib, args.documents)
        print(f"built {args.documents} documents of {WIDTH}x{HEIGHT} with {LAYERS} layers in "
              f"{time.perf_counter() - t0:.1f} s", flush=True)
        print(f"load average before the runs: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
        floor = parallel_floor()
        print(f"two busy processes against one right now: {floor:.2f}x (0.50x on two idle cores)", flush=True)
        runs: dict[str, float] = {}
        results: dict[str, dict[str, bytes]] = {}
        for name, extra in (("--jobs 1", ("--jobs", "1")), ("--jobs 2", ("--jobs", "2"))):
            out = Path(tmp) / name.replace(" ", "")
            runs[name] = min(timed(lib, out, *extra) for _ in range(args.repeats))
            results[name] = outputs(out)
            print(f"{name:<10} {runs[name]:7.2f} s", flush=True)
        try:
            from distributed import LocalCluster
        except ImportError:
            print("dask.distributed is not installed: no Dask figure (pip install 'orvelparse[dask]')")
        else:
            # The cluster's worker processes import orvelcli and the module as the command does.
            os.environ["PYTHONPATH"] = environment()["PYTHONPATH"]
            sys.path.insert(0, str(SOURCE))
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                              silence_logs=40) as cluster:
                out = Path(tmp) / "dask"
                runs["dask"] = min(timed(lib, out, "--dask", cluster.scheduler_address)
                                   for _ in range(args.repeats))
                results["dask"] = outputs(out)
                print(f"{'dask':<10} {runs['dask']:7.2f} s", flush=True)
        print(f"load average after the runs:  {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"two busy processes against one after: {parallel_floor():.2f}x (before: {floor:.2f}x)")
        reference = results["--jobs 1"]
        if len(reference) != args.documents or any(r != reference for r in results.values()):
            sys.exit("the runs wrote different outputs")
        base = runs["--jobs 1"]
        print(f"--jobs 2 / --jobs 1: {runs['--jobs 2'] / base:.2f}x (target at most 0.6x on 2 cores)")
        if "dask" in runs:
            print(f"dask / --jobs 1:     {runs['dask'] / base:.2f}x")
            print(f"dask / --jobs 2:     {runs['dask'] / runs['--jobs 2']:.2f}x (target at most 1.3x)")


if __name__ == "__main__":
    main()
