"""Threads: work spread over the cores inside one call, and calls that let other threads run.

Builds the 4000x3000 document of 20 layers of bench_render.py, then measures in one run:
  * merged_image with 2 threads against 1 (target <= 0.55x);
  * merged_image with 1 thread against the same call of a module built from the base commit,
    each in a child process of its own (target: no slower; --base names that build);
  * merged_image with every thread against its floor, the C++ harness pixel_floor inflating
    every block the composite reads (found by compositing once through a source that notes its
    reads) split over as many threads, plus one fresh result buffer backed by huge pages as the
    module's results are (target <= 2x); and, beside it, the floor over every stored block of
    every layer and mask, which the composite does not all read;
  * layer_image of a full-canvas layer with 2 threads against 1 (target <= 0.65x);
  * set_pixels of that layer with 2 threads against 1 (target <= 0.6x);
  * two documents composited in two Python threads (1 thread each) against one after the other
    (target <= 0.6x);
  * the rate of a counting Python thread during a 1-thread merged_image against its rate while
    the main thread sleeps (target >= 0.5);
  * merged_region of a 256x256 tile against merged_image (target >= 50x faster), and of a
    256x256 rectangle off the block grid (four blocks of every layer under it); the tile is also
    timed with 2 threads against merged_image with 2, as on a machine of two cores. A tile takes
    about a millisecond and the first few after a full composite take longer (the memory that
    one gave back is mapped afresh), so each tile figure is the least of 50 calls, as a tile
    server or a viewer asks for tile after tile.
Each figure is the least time of its repeats (the machine's other load only ever adds time), and
calls compared in a ratio take turns (the floor, a process of its own, over three rounds), so a
burst of that load falls on both sides alike. It still shows in every figure: judge targets on a
quiet machine.

usage: PYTHONPATH=build-dev python bench/bench_threads.py [--repeats N] [--base DIR] [--floor PATH]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from collections.abc import Callable
from pathlib import Path

from bench_render import HEIGHT, WIDTH, document
from benchutil import find_harness, fresh_writer, load_or_exit

import orvelbuild as ob
import orvelparse


def side_by_side(calls: list[tuple[int, Callable[[], object]]], repeats: int) -> list[float]:
    """Least ms of each (threads, call), the calls taken in turn (in reverse every other round),
    so that a burst of the machine's other load falls on each of them alike."""
    times: list[list[float]] = [[] for _ in calls]
    for k in range(repeats):
        order = list(range(len(calls)))
        for i in order if k % 2 == 0 else reversed(order):
            n, call = calls[i]
            orvelparse.set_threads(n)
            t0 = time.perf_counter()
            call()
            times[i].append((time.perf_counter() - t0) * 1000.0)
    return [min(t) for t in times]


def with_threads(n: int, call: Callable[[], object], repeats: int) -> float:
    return side_by_side([(n, call)], repeats)[0]


def merged_in_child(module_dir: str, path: str, repeats: int) -> float:
    """merged_image on one thread by the module found first in module_dir, in a fresh process."""
    code = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {module_dir!r})
        import orvelparse
        assert orvelparse.__file__.startswith({module_dir!r}), orvelparse.__file__
        if hasattr(orvelparse, "set_threads"):
            orvelparse.set_threads(1)
        f = orvelparse.OrvelFile()
        assert f.load({path!r})
        times = []
        for _ in range({repeats}):
            t0 = time.perf_counter(); f.merged_image(); times.append((time.perf_counter() - t0) * 1000.0)
        print(min(times))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def counter_rate(during: Callable[[], object]) -> float:
    """Increments per second a Python thread makes while during() runs on this one."""
    count = 0
    stop = threading.Event()

    def run() -> None:
        nonlocal count
        while not stop.is_set():
            count += 1

    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.05)
    start, t0 = count, time.perf_counter()
    during()
    counted, elapsed = count - start, time.perf_counter() - t0
    stop.set()
    t.join()
    return counted / elapsed


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--base", help="build directory of a module built from the base commit (optional)")
    ap.add_argument("--floor", help="path of the pixel_floor executable")
    args = ap.parse_args()
    floor_exe = find_harness("pixel_floor", args.floor, "--floor")
    cpus = len(os.sched_getaffinity(0))
    r = args.repeats

    t0 = time.perf_counter()
    built = ob.build(document())
    print(f"built {WIDTH}x{HEIGHT} document with 20 raster layers in {time.perf_counter() - t0:.1f} s; "
          f"{cpus} CPUs; the machine's other load shows in every figure", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.orvel")
        built.write(path)
        second = os.path.join(tmp, "second.orvel")
        shutil.copyfile(path, second)
        f, g = load_or_exit(path), load_or_exit(second)
        layer = next(i for i, l in enumerate(f.layers) if l.width == WIDTH and l.height == HEIGHT)
        main_id = f.layers[layer].main_id

        merged1, merged2, merged_all = side_by_side([(1, f.merged_image), (2, f.merged_image),
                                                     (cpus, f.merged_image)], r)
        # A tile as a tile server or viewer asks for it (on the 256 grid of the stored blocks), and
        # one that straddles four cells of the grid of every layer.
        tiles = max(r, 50)
        tile = with_threads(cpus, lambda: f.merged_region(7 * 256, 5 * 256, 256, 256), tiles)
        region = with_threads(cpus, lambda: f.merged_region(WIDTH // 2, HEIGHT // 2, 256, 256), tiles)
        tile2 = with_threads(2, lambda: f.merged_region(7 * 256, 5 * 256, 256, 256), tiles)
        # About 10 ms a call, where a burst of other load is as long as the call: ten turns each.
        image1, image2 = side_by_side([(1, lambda: f.layer_image(layer)), (2, lambda: f.layer_image(layer))],
                                      max(r, 10))
        art = f.layer_image(layer)
        w = fresh_writer(path)
        set1, set2 = side_by_side([(1, lambda: w.set_pixels(main_id, art, WIDTH, HEIGHT)),
                                   (2, lambda: w.set_pixels(main_id, art, WIDTH, HEIGHT))], r)

        def both() -> None:
            threads = [threading.Thread(target=d.merged_image) for d in (f, g)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        sequential, parallel = side_by_side([(1, lambda: (f.merged_image(), g.merged_image())), (1, both)], r)
        orvelparse.set_threads(1)
        idle = counter_rate(lambda: time.sleep(0.5))
        busy = counter_rate(f.merged_image)

        # The floors run in a process of their own, so they and the composite take turns over three
        # rounds: inflating the blocks the composite reads (the target's), and every stored block.
        floors: dict[str, list[float]] = {"composite-read": [], "composite": []}
        blocks: dict[str, int] = {}
        beside = []
        for _ in range(3):
            for kind, times in floors.items():
                out = subprocess.run([str(floor_exe), path, kind, str(max(r, 3)), f"--threads={cpus}"],
                                     capture_output=True, text=True, check=True)
                fields = dict(re.findall(r"(\w+)=([\d.]+)", out.stdout))
                times.append(float(fields["min_ms"]))
                blocks[kind] = int(fields["blocks"])
            beside.append(with_threads(cpus, f.merged_image, r))
        floor, floor_all, merged_beside = min(floors["composite-read"]), min(floors["composite"]), min(beside)

        ours_child = merged_in_child(str(Path(orvelparse.__file__).resolve().parent), path, r)
        base_child = merged_in_child(args.base, path, r) if args.base and Path(args.base).is_dir() else None

    print(f"merged_image, 1 thread:             {merged1:9.1f} ms")
    print(f"merged_image, 2 threads:            {merged2:9.1f} ms   ratio {merged2 / merged1:.2f}x  (target <= 0.55x)")
    print(f"merged_image, {cpus} threads:            {merged_all:9.1f} ms")
    print(f"  taking turns with its floor:      {merged_beside:9.1f} ms")
    print(f"  floor (inflate the {blocks['composite-read']} blocks it reads, {cpus} threads, + buffer): "
          f"{floor:9.1f} ms   ratio {merged_beside / floor:.2f}x  (target <= 2x)")
    print(f"  floor over every stored block ({blocks['composite']}): {floor_all:9.1f} ms   "
          f"ratio {merged_beside / floor_all:.2f}x")
    if base_child is not None:
        print(f"merged_image, 1 thread, child process: this build {ours_child:.1f} ms, base {base_child:.1f} ms   "
              f"ratio {ours_child / base_child:.2f}x  (target <= 1.0x)")
    else:
        where = f"no module built at {args.base}" if args.base else "no base build given (--base DIR)"
        print(f"merged_image, 1 thread, child process: this build {ours_child:.1f} ms; {where}")
    print(f"layer_image, 1 thread:              {image1:9.1f} ms")
    print(f"layer_image, 2 threads:             {image2:9.1f} ms   ratio {image2 / image1:.2f}x  (target <= 0.65x)")
    print(f"set_pixels, 1 thread:               {set1:9.1f} ms")
    print(f"set_pixels, 2 threads:              {set2:9.1f} ms   ratio {set2 / set1:.2f}x  (target <= 0.6x)")
    print(f"two documents, one after the other: {sequential:9.1f} ms")
    print(f"two documents in two threads:       {parallel:9.1f} ms   ratio {parallel / sequential:.2f}x  "
          f"(target <= 0.6x)")
    print(f"counter thread: idle {idle / 1e6:.2f} M/s, during merged_image {busy / 1e6:.2f} M/s   "
          f"ratio {busy / idle:.2f}  (target >= 0.5)")
    print(f"merged_region 256x256 tile:         {tile:9.2f} ms   merged_image / merged_region "
          f"{merged_all / tile:.0f}x  (target >= 50x)")
    print(f"merged_region 256x256 off the grid: {region:9.2f} ms   merged_image / merged_region "
          f"{merged_all / region:.0f}x  (reads the 2x2 blocks under it in every layer)")
    print(f"merged_region 256x256 tile, 2 threads: {tile2:6.2f} ms   merged_image / merged_region "
          f"{merged2 / tile2:.0f}x  (both with 2 threads, as on a machine of two cores)")


if __name__ == "__main__":
    main()
