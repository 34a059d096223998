"""Load cost against pixel data: the same 100-layer tree over a 4000x3000 canvas, once with
almost no pixel data and once with painting-like pixels in every layer. Loading reads only the
chunk heads and the database, so both should load in about the same time.

    PYTHONPATH=<build dir> python3 bench/bench_load.py
"""

import pathlib
import statistics
import sys
import tempfile
import time
from collections.abc import Sequence

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import orvelparse  # noqa: E402
from orvelbuild import Doc, Folder, Pixels, Raster, build, painting  # noqa: E402

W, H, LAYERS = 4000, 3000, 100


def tree(pixels: Sequence[Pixels] | None) -> Doc:
    layers: list[Raster | Folder] = []
    folder: list[Raster | Folder] = []
    for i in range(LAYERS):
        r = Raster(f"layer {i}", pixels[i % len(pixels)] if pixels else None, thumbnail=True)
        folder.append(r)
        if len(folder) == 10:
            layers.append(Folder(f"group {len(layers)}", folder))
            folder = []
    return Doc(W, H, layers=layers + folder)


def time_load(path: str | pathlib.Path, runs: int = 15) -> float:
    times: list[float] = []
    for _ in range(runs):
        f = orvelparse.OrvelFile()
        t0 = time.perf_counter()
        ok = f.load(str(path))
        times.append(time.perf_counter() - t0)
        assert ok, f.error
        assert len(f.layers) == LAYERS + LAYERS // 10
    return statistics.median(times)


def main() -> None:
    print(f"building documents: {LAYERS} layers over {W}x{H} ...", flush=True)
    arts = [painting(W, H, seed, coverage=0.3) for seed in range(4)]
    with tempfile.TemporaryDirectory() as tmp:
        little = pathlib.Path(tmp) / "little.orvel"
        much = pathlib.Path(tmp) / "much.orvel"
        build(tree(None)).write(little)
        build(tree(arts)).write(much)
        t_little, t_much = time_load(little), time_load(much)
        s_little, s_much = little.stat().st_size, much.stat().st_size
    print(f"little pixel data: {s_little / 1e6:8.1f} MB  load {t_little * 1e3:7.2f} ms")
    print(f"much pixel data:   {s_much / 1e6:8.1f} MB  load {t_much * 1e3:7.2f} ms")
    print(f"size ratio {s_much / s_little:.1f}x, load time ratio {t_much / t_little:.2f}x")


if __name__ == "__main__":
    main()
