"""Layer read speed against its floor, and a one-block region against the whole layer.

Builds a 4000x3000 document (painting-like content over about 30% of the layer),
then measures in one run:
  * layer_image of the full-canvas layer, against the floor measured by the C++
    harness pixel_floor (libdeflate inflate of the same blocks plus one fresh
    allocation and fill of the result's size);
  * layer_region of one 256x256 block, against layer_image.
Targets: layer_image within 1.3x of the floor; the one-block region at least
50x faster than the whole layer.

usage: PYTHONPATH=build-pixels python bench/bench_pixels.py [--repeats N] [--rounds N] [--floor PATH]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from benchutil import find_harness, load_or_exit  # noqa: E402

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

WIDTH, HEIGHT = 4000, 3000


def timed(fn: Callable[[], object], repeats: int) -> list[float]:
    """Milliseconds of each of repeated calls."""
    times: list[float] = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return times


def floor_times(harness: Path, path: str, offscreen: int, repeats: int) -> tuple[list[float], dict[str, str]]:
    """Milliseconds of each repeat of the C++ floor, and its other figures."""
    out = subprocess.run([str(harness), path, str(offscreen), str(repeats), "--each"], check=True,
                         capture_output=True, text=True).stdout
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out))
    return [float(t) for t in re.findall(r"ms=([\d.]+)", out.split("\n", 1)[1])], fields




def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=6, help="calls per round")
    ap.add_argument("--rounds", type=int, default=5,
                    help="rounds alternating the floor and the reads, so a busy machine slows both alike")
    ap.add_argument("--floor", help="path of the pixel_floor executable")
    args = ap.parse_args()
    harness = find_harness("pixel_floor", args.floor, "--floor")

    t0 = time.perf_counter()
    pixels = ob.painting(WIDTH, HEIGHT, seed=4000, coverage=0.3)
    built = ob.build(ob.Doc(WIDTH, HEIGHT, layers=[ob.Raster("Paint", pixels)]))
    print(f"built {WIDTH}x{HEIGHT} document in {time.perf_counter() - t0:.1f} s, {len(built.data) / 1e6:.1f} MB")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.orvel")
        built.write(path)
        f = load_or_exit(path)
        index = 0
        offscreen = built.ids["Paint"].offscreen
        attr = f.attribute(offscreen)
        assert attr is not None  # the layer was just built with its offscreen
        covered = sum(1 for s in attr.block_sizes if s != 104)
        print(f"layer: {attr.cols}x{attr.rows} blocks, {covered} with data")

        expected = WIDTH * HEIGHT * 4
        if len(f.layer_image(index)) != expected:
            sys.exit("layer_image returned the wrong size")
        # The first block from the middle of the canvas on that holds data.
        sizes, mid = attr.block_sizes, (attr.rows // 2) * attr.cols + attr.cols // 2
        block = next((mid + k) % len(sizes) for k in range(len(sizes)) if sizes[(mid + k) % len(sizes)] != 104)
        region_rect = ((block % attr.cols) * 256, (block // attr.cols) * 256, 256, 256)

        image, region, floor = [], [], []
        for _ in range(args.rounds):
            times, fields = floor_times(harness, path, offscreen, args.repeats)
            floor += times
            image += timed(lambda: f.layer_image(index), args.repeats)
            region += timed(lambda: f.layer_region(index, *region_rect), args.repeats * 20)

    image_min, image_med = min(image), statistics.median(image)
    region_min, region_med = min(region), statistics.median(region)
    floor_min, floor_med = min(floor), statistics.median(floor)
    print(f"floor (inflate {fields['blocks']} blocks, {int(fields['inflated_bytes']) / 1e6:.1f} MB, "
          f"+ fresh {int(fields['result_bytes']) / 1e6:.1f} MB): min {floor_min:.2f} ms, median {floor_med:.2f} ms")
    print(f"layer_image:                    min {image_min:.2f} ms, median {image_med:.2f} ms")
    print(f"layer_region one block:         min {region_min:.3f} ms, median {region_med:.3f} ms")
    print(f"layer_image / floor (median):   {image_med / floor_med:.2f}x  (target <= 1.3x)")
    print(f"layer_image / floor (min):      {image_min / floor_min:.2f}x")
    print(f"layer_image / region (median):  {image_med / region_med:.0f}x  (target >= 50x)")


if __name__ == "__main__":
    main()
