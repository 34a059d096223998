"""The same calls timed with two builds of the module, side by side in one run.

For a change that must not cost speed (a restructuring, a new code path that is off by
default): build the code before the change separately (for example a worktree of main,
configured with -DORVEL_BUILD_TESTS=ON), then

    python bench/bench_builds.py --before ../main-before/build/tests --after build/tests

Builds the 4000x3000, 20-layer document of bench_render.py once, then runs rounds in which
each build, in its own process, times: load, layer_image of every layer, a 512x512
layer_region of every layer, merged_image, set_pixels of one layer plus save, and
validate. The rounds alternate the builds so that a busy machine slows both alike. Prints
the median of each call per build and the ratio after/before (below 1.0 is faster).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent


def timed(call: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times)


def worker(path: str, scratch: str, repeats: int) -> dict[str, float]:
    """Timings of one build; only calls every build has."""
    import orvelparse

    f = orvelparse.OrvelFile()

    def load() -> None:
        if not f.load(path):
            raise SystemExit(f"load failed: {f.error}")

    results = {"load": timed(load, repeats * 5)}
    rasters = [i for i, layer in enumerate(f.layers) if not layer.is_group and layer.width > 0]
    results["layer_image (every layer)"] = timed(lambda: [f.layer_image(i) for i in rasters], repeats)
    results["layer_region 512x512 (every layer)"] = timed(
        lambda: [f.layer_region(i, 1700, 1200, 512, 512) for i in rasters], repeats)
    results["merged_image"] = timed(f.merged_image, repeats)

    first = f.layers[rasters[0]]
    pixels = f.layer_image(rasters[0], "image")

    def edit_and_save() -> None:
        w = orvelparse.OrvelWriter()  # raises on any failure
        w.load(path)
        w.set_pixels(first.main_id, pixels, first.width, first.height)
        w.save(scratch)

    results["set_pixels + save"] = timed(edit_and_save, repeats)
    results["validate"] = timed(lambda: orvelparse.validate(path), repeats)
    return results


def run_build(build: str, path: str, scratch: str, repeats: int) -> dict[str, float]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([build, str(HERE.parent / "tests")]))
    done = subprocess.run([sys.executable, __file__, "--worker", path, scratch, str(repeats)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"the build in {build} failed:\n{done.stderr}")
    return dict(json.loads(done.stdout))


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        print(json.dumps(worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True, help="build directory holding the module before the change")
    ap.add_argument("--after", required=True, help="build directory holding the module after the change")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeats", type=int, default=3, help="repeats per call and round (the minimum counts)")
    args = ap.parse_args()

    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(HERE.parent / "tests"))
    import orvelbuild as ob  # noqa: PLC0415
    from bench_render import document  # noqa: PLC0415

    builds = {"before": str(Path(args.before).resolve()), "after": str(Path(args.after).resolve())}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "render.orvel")
        ob.build(document()).write(path)
        seen: dict[str, dict[str, list[float]]] = {name: {} for name in builds}
        for _ in range(args.rounds):
            for name, build in builds.items():
                for call, seconds in run_build(build, path, os.path.join(tmp, f"{name}.orvel"), args.repeats).items():
                    seen[name].setdefault(call, []).append(seconds)
    print(f"{'call':38} {'before ms':>10} {'after ms':>10} {'after/before':>13}")
    for call in seen["before"]:
        before = statistics.median(seen["before"][call]) * 1e3
        after = statistics.median(seen["after"][call]) * 1e3
        print(f"{call:38} {before:10.2f} {after:10.2f} {after / before:13.3f}")


if __name__ == "__main__":
    main()
