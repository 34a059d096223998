"""Writer speed against its floors, measured side by side in one run.

  * set_pixels of a 4000x3000 layer (painting-like content) against compressing the same
    blocks' four-channel layouts with libdeflate level 9 alone (writer_floor compress).
  * save of a document of about 200 MB over the file it was loaded from, against writing
    the same number of bytes with one write() and the same fsync (writer_floor write), once
    to a new file and once truncating an existing file of that size, as saving in place
    would.
Targets: both within 1.3x of their floor.

usage: PYTHONPATH=build-writer python bench/bench_writer.py [--repeats N] [--floor PATH] [--dir DIR]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from pathlib import Path

from benchutil import find_harness, load_or_exit  # noqa: E402

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

WIDTH, HEIGHT = 4000, 3000
SAVE_LAYERS = 5  # five layers of incompressible pixels: about 200 MB of chunks


def floor_once(harness: Path, *args: object, mode: Sequence[str] = ()) -> tuple[float, dict[str, str]]:
    """One timed run of the harness: (milliseconds, reported fields)."""
    out = subprocess.run([str(harness), *map(str, args), "1", *mode], check=True, capture_output=True,
                         text=True).stdout
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out))
    return float(fields["min_ms"]), fields


# (min, median) milliseconds of repeated runs
Times = tuple[float, float]


def side_by_side(ours_fn: Callable[[], object], harness: Path, args: Sequence[object], repeats: int,
                 mode: Sequence[str] = ()) -> tuple[Times, Times, dict[str, str]]:
    """Alternates one floor run and one of ours, so load from elsewhere on the machine hits
    both alike; returns ((min, median) ours, (min, median) floor, floor fields)."""
    ours: list[float] = []
    base: list[float] = []
    fields: dict[str, str] = {}
    for _ in range(repeats):
        ms, fields = floor_once(harness, *args, mode=mode)
        base.append(ms)
        t0 = time.perf_counter()
        ours_fn()
        ours.append((time.perf_counter() - t0) * 1000.0)
    return (min(ours), statistics.median(ours)), (min(base), statistics.median(base)), fields




def line(label: str, ours: Times, base: Times) -> None:
    print(f"{label}: ours min {ours[0]:.1f} ms (median {ours[1]:.1f}), floor min {base[0]:.1f} ms "
          f"(median {base[1]:.1f}), ratio {ours[0] / base[0]:.2f}x (medians {ours[1] / base[1]:.2f}x)")


def bench_set_pixels(harness: Path, tmp: str, repeats: int) -> None:
    old = ob.painting(WIDTH, HEIGHT, seed=1, coverage=0.3)
    new = ob.painting(WIDTH, HEIGHT, seed=4000, coverage=0.3)
    built = ob.build(ob.Doc(WIDTH, HEIGHT, layers=[ob.Raster("Paint", old)]))
    path = os.path.join(tmp, "pixels.orvel")
    built.write(path)
    w = orvelparse.OrvelWriter()
    w.load(path)
    layer = built.ids["Paint"].layer
    bgra = new.to_bgra()
    raw = os.path.join(tmp, "pixels.rgba")
    Path(raw).write_bytes(bytes(new.data))

    ours, base, fields = side_by_side(lambda: w.set_pixels(layer, bgra, WIDTH, HEIGHT), harness,
                                      ("compress", raw, WIDTH, HEIGHT), repeats)
    print(f"set_pixels {WIDTH}x{HEIGHT}: {fields['blocks']} blocks with data, "
          f"{int(fields['compressed_bytes']) / 1e6:.1f} MB compressed; the library's encoder alone took "
          f"{float(fields['payload_ms']):.1f} ms in the harness")
    line("set_pixels vs libdeflate level 9 alone", ours, base)


def bench_save(harness: Path, tmp: str, repeats: int) -> None:
    noise = bytearray(os.urandom(WIDTH * HEIGHT * 4))
    noise[3::4] = b"\xff" * (WIDTH * HEIGHT)
    px = ob.Pixels(WIDTH, HEIGHT, noise)
    t0 = time.perf_counter()
    built = ob.build(ob.Doc(WIDTH, HEIGHT, layers=[ob.Raster(f"N{i}", px) for i in range(SAVE_LAYERS)]))
    path = os.path.join(tmp, "big.orvel")
    built.write(path)
    print(f"save: built a {len(built.data) / 1e6:.1f} MB document in {time.perf_counter() - t0:.1f} s")
    del built
    w = orvelparse.OrvelWriter()
    w.load(path)
    size = w.save(path)

    floor_file = os.path.join(tmp, "floor.bin")
    ours, base, _ = side_by_side(lambda: w.save(path), harness, ("write", floor_file, size), repeats)
    line(f"save of {size / 1e6:.1f} MB vs one write() + fsync to a new file", ours, base)
    # Saving replaces the old file, whose blocks the file system frees on the way; writing
    # in place over it (truncating) pays for that too.
    ours, base, _ = side_by_side(lambda: w.save(path), harness, ("write", floor_file, size), repeats,
                                 mode=("over",))
    line(f"save of {size / 1e6:.1f} MB vs one write() + fsync over an existing file", ours, base)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--floor", help="path of the writer_floor executable")
    ap.add_argument("--dir", help="directory for the files (default: a temporary one)")
    args = ap.parse_args()
    harness = find_harness("writer_floor", args.floor, "--floor")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        bench_set_pixels(harness, tmp, args.repeats)
        bench_save(harness, tmp, args.repeats)


if __name__ == "__main__":
    main()
