"""layer_array(out=...) against layer_image + numpy.frombuffer + the RGBA copy.

Builds a 4000x3000 document of several full-canvas layers (painting-like content over
about 30% of each), then, in alternating rounds, reads every layer as an (h, w, 4) RGBA
uint8 array both ways:
  * layer_array(i, out=buffer): decoded straight into one reused array in RGBA order;
  * layer_image(i), then np.frombuffer(...).reshape(h, w, 4)[..., [2, 1, 0, 3]]: BGRA
    bytes, then a new array holding the RGBA copy (what a numpy user wrote before).
Target: layer_array(out=) at least 1.5x faster (median of a whole pass over the layers).

usage: PYTHONPATH=build-dev python bench/bench_arrays.py [--layers N] [--rounds N]
"""

import argparse
import os
import statistics
import tempfile
import time
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
from benchutil import load_or_exit  # noqa: E402

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

WIDTH, HEIGHT = 4000, 3000


def timed(fn: Callable[[], object]) -> float:
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1000.0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--layers", type=int, default=4, help="full-canvas layers in the document")
    ap.add_argument("--rounds", type=int, default=5, help="passes over every layer, each way, alternating")
    args = ap.parse_args()

    t0 = time.perf_counter()
    layers = [ob.Raster(f"Paint {k}", ob.painting(WIDTH, HEIGHT, seed=4100 + k, coverage=0.3))
              for k in range(args.layers)]
    built = ob.build(ob.Doc(WIDTH, HEIGHT, layers=layers))
    print(f"built {WIDTH}x{HEIGHT} document of {args.layers} layers in {time.perf_counter() - t0:.1f} s, "
          f"{len(built.data) / 1e6:.1f} MB")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.orvel")
        built.write(path)
        doc: orvelparse.OrvelFile = load_or_exit(path)
        indices = [layer.index for layer in doc if not layer.is_group]
        buffer: npt.NDArray[np.uint8] = np.empty((HEIGHT, WIDTH, 4), np.uint8)

        def arrays() -> None:
            for i in indices:
                doc.layer_array(i, out=buffer)

        def bytes_then_copy() -> None:
            for i in indices:
                layer = doc.layers[i]
                a = np.frombuffer(doc.layer_image(i), np.uint8).reshape(layer.height, layer.width, 4)
                a[..., [2, 1, 0, 3]]

        # Same pixels both ways.
        first = np.frombuffer(doc.layer_image(indices[0]), np.uint8).reshape(HEIGHT, WIDTH, 4)[..., [2, 1, 0, 3]]
        if not np.array_equal(doc.layer_array(indices[0], out=buffer), first):
            raise SystemExit("layer_array differs from layer_image")

        fast, slow = [], []
        for _ in range(args.rounds):
            fast.append(timed(arrays))
            slow.append(timed(bytes_then_copy))

    per = len(indices)
    fast_med, slow_med = statistics.median(fast), statistics.median(slow)
    print(f"layer_array(out=) over {per} layers:            min {min(fast):.1f} ms, median {fast_med:.1f} ms")
    print(f"layer_image + frombuffer + RGBA copy:         min {min(slow):.1f} ms, median {slow_med:.1f} ms")
    print(f"speed-up (median): {slow_med / fast_med:.2f}x  (target >= 1.5x)")
    print(f"speed-up (min):    {min(slow) / min(fast):.2f}x")


if __name__ == "__main__":
    main()
