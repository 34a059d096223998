"""How the costs of reading, writing, validating and editing grow with the number of layers.

Documents of 1,000, 5,000 and 10,000 layers over a 16x16 canvas (so nearly all the work is
in the database and the chunk list, not in pixels), built by the test builder:
  * flat: every raster layer (with a thumbnail) inside one folder;
  * nested: that many folders, each the only child of the one before, a raster innermost.
Measured per size: OrvelFile.load and OrvelWriter.load of the flat document, save and
validate of it, 500 add_layer calls appending to the big folder, delete_layer of that folder
(all its layers go with it), and delete_layer of the outermost nested folder; validate of
the nested document too. Every timed call starts from a freshly loaded writer (loading is
not timed except where it is the figure).

Target: each figure at 10,000 layers at most 15x its figure at 1,000 layers (linear growth
gives 10x; quadratic 100x).

usage: PYTHONPATH=<build dir> python3 bench/bench_scale.py [--repeats N] [--sizes 1000,5000,10000] [--dir DIR]
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

from benchutil import fresh_writer, load_or_exit, timed_on_fresh_writers  # noqa: E402

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

SIDE = 16
ADD_CALLS = 500
LIMIT = 15.0
BIG_FOLDER = "all"


def flat(n: int) -> ob.Doc:
    rasters: list[ob.Raster | ob.Folder] = [ob.Raster(f"layer {i}", thumbnail=True) for i in range(n)]
    return ob.Doc(SIDE, SIDE, layers=[ob.Folder(BIG_FOLDER, rasters)])


def nested(n: int) -> ob.Doc:
    node: ob.Raster | ob.Folder = ob.Raster("leaf")
    for i in reversed(range(n)):
        node = ob.Folder(f"folder {i}", [node])
    return ob.Doc(SIDE, SIDE, layers=[node])


def timed(call: Callable[[], object], repeats: int) -> float:
    """Median seconds of call()."""
    times: list[float] = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def measure(n: int, tmp: pathlib.Path, repeats: int) -> dict[str, float]:
    flat_path, nested_path, out = tmp / f"flat{n}.orvel", tmp / f"nested{n}.orvel", tmp / "out.orvel"
    built = ob.build(flat(n))
    built.write(flat_path)
    big = built.ids[BIG_FOLDER].layer
    template = built.ids["layer 0"].layer
    deep = ob.build(nested(n))
    deep.write(nested_path)
    outermost = deep.ids["folder 0"].layer

    def add_many(w: orvelparse.OrvelWriter) -> None:
        for i in range(ADD_CALLS):
            w.add_layer(template, f"added {i}", parent=big)

    return {
        "OrvelFile.load": timed(lambda: load_or_exit(flat_path), repeats),
        "OrvelWriter.load": timed(lambda: fresh_writer(flat_path), repeats),
        "save": timed_on_fresh_writers(flat_path, lambda w: w.save(str(out)), repeats),
        "validate": timed(lambda: orvelparse.validate(str(flat_path)), repeats),
        "validate (nested)": timed(lambda: orvelparse.validate(str(nested_path)), repeats),
        f"add_layer x{ADD_CALLS}": timed_on_fresh_writers(flat_path, add_many, repeats),
        "delete_layer (full folder)": timed_on_fresh_writers(flat_path, lambda w: w.delete_layer(big), repeats),
        "delete_layer (outermost nested)": timed_on_fresh_writers(nested_path, lambda w: w.delete_layer(outermost),
                                                                  repeats),
    }


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--sizes", default="1000,5000,10000")
    ap.add_argument("--dir", help="where the documents are written and saved (default: a temporary directory)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    # The builder and the nested document's construction recurse once per folder level.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * max(sizes) + 1000))

    results: dict[int, dict[str, float]] = {}
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        for n in sizes:
            print(f"{n} layers ...", flush=True)
            results[n] = measure(n, pathlib.Path(tmp), args.repeats)

    names = list(results[sizes[0]])
    print(f"{'':34}" + "".join(f"{n:>12}" for n in sizes) + f"   ratio {sizes[-1]}/{sizes[0]}")
    worst = 0.0
    for name in names:
        ratio = results[sizes[-1]][name] / results[sizes[0]][name]
        worst = max(worst, ratio)
        row = "".join(f"{results[n][name] * 1e3:9.1f} ms" for n in sizes)
        print(f"{name:34}{row}   {ratio:6.1f}x")
    print(f"largest ratio {worst:.1f}x (limit {LIMIT:.0f}x): {'ok' if worst <= LIMIT else 'TOO SLOW'}")


if __name__ == "__main__":
    main()
