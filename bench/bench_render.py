"""merged_image against the plain compositing loop.

Builds a 4000x3000 document of 20 raster layers, each painting-like over about 30% of the
canvas; some are clipped, masked, inside isolated and pass-through folders, and use
non-normal blend modes, and one filter layer sits in a folder. Then, in one run:
  * merged_image from Python (median of the repeats);
  * the C++ harness render_reference on the same file: the plain algorithm pixel by pixel
    (fresh canvas-sized layer image per layer, compositePixel on every pixel, no shortcut)
    and mergedImage, with a byte comparison of the two results.
Target: merged_image at least 5x faster than the plain loop.

usage: PYTHONPATH=build-render python bench/bench_render.py [--repeats N] [--reference PATH]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchutil import find_harness, load_or_exit  # noqa: E402

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

WIDTH, HEIGHT = 4000, 3000




def document() -> ob.Doc:
    arts = [ob.painting(WIDTH, HEIGHT, seed=7000 + i, coverage=0.3) for i in range(20)]
    mask = ob.painting(WIDTH, HEIGHT, seed=99, coverage=0.6)

    def r(i: int, *, clip: int = 0, composite: int = 0, opacity: int = 256, mask: ob.Pixels | None = None) -> ob.Raster:
        return ob.Raster(f"layer {i}", arts[i], levels=1, clip=clip, composite=composite, opacity=opacity, mask=mask)

    layers: list[ob.Raster | ob.Folder] = [
        r(0), r(1), r(2, clip=1), r(3, composite=2), r(4, mask=mask),
        ob.Folder("isolated", [r(5), r(6, composite=8), r(7, clip=1, opacity=180), r(8)], opacity=230),
        r(9, composite=14), r(10), r(11, clip=1, composite=23),
        ob.Folder("pass-through", [r(12), r(13, composite=11),
                                   ob.Folder("inner", [r(14), r(15, composite=36),
                                                       ob.Raster("curve", filter=ob.tone_curve_record(
                                                           [(0, 0), (32768, 49152), (65535, 65535)]))])],
                  composite=30),
        r(16, opacity=128), r(17, composite=12), r(18, mask=mask, clip=1), r(19, composite=21),
    ]
    return ob.Doc(WIDTH, HEIGHT, layers=layers)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--reference", help="path of the render_reference executable")
    args = ap.parse_args()
    exe = find_harness("render_reference", args.reference, "--reference")

    t0 = time.perf_counter()
    built = ob.build(document())
    print(f"built {WIDTH}x{HEIGHT} document with 20 raster layers in {time.perf_counter() - t0:.1f} s, "
          f"{len(built.data) / 1e6:.1f} MB", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.orvel")
        built.write(path)
        f = load_or_exit(path)
        times = []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            data = f.merged_image()
            times.append((time.perf_counter() - t0) * 1000.0)
        if len(data) != WIDTH * HEIGHT * 4:
            sys.exit("merged_image returned the wrong size")
        out = subprocess.run([str(exe), path, "1"], capture_output=True, text=True)
        if out.returncode not in (0, 3):
            sys.exit(f"render_reference failed: {out.stderr}")
        fields = dict(re.findall(r"(\w+)=([\d.]+)", out.stdout))

    merged = statistics.median(times)
    plain = float(fields["plain_ms"])
    print(f"merged_image (Python, median of {args.repeats}): {merged:9.1f} ms")
    print(f"mergedImage (C++ harness):                {float(fields['merged_ms']):9.1f} ms")
    print(f"plain reference loop (C++ harness):       {plain:9.1f} ms")
    print(f"identical bytes: {'yes' if fields['identical'] == '1' else 'NO'}")
    print(f"plain / merged_image: {plain / merged:.1f}x  (target >= 5x)")


if __name__ == "__main__":
    main()
