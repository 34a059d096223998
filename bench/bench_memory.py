"""Peak memory of merged_image and layer_region, each call in a child process of its own.

Documents (built with the test builder):
  * chain:       10,000 nested isolated folders over a 256x256 canvas, one painted layer inside;
  * through:     the same with pass-through folders;
  * stacked 256: 256 nested isolated folders, each holding a 256x256 layer beneath the folder
                 inside it (the most levels holding an image at once that are drawn);
  * stacked 10k: the same 10,000 deep (refused, with its reason, before anything is allocated);
  * large:       a 30000x30000 canvas with one empty layer (3.6 GB of result), merged_image and a
                 whole-canvas layer_region (skip with --skip-large).
Each line gives the child's peak resident size (VmHWM), the peak after loading, the time and the
outcome; the large ones also their peak as a ratio to the result's size. With --base BUILD_DIR
the same children run against that build too, side by side.
Targets: chain under 200 MB; large under 1.2x the result.

usage: PYTHONPATH=build-dir python bench/bench_memory.py [--base BUILD_DIR] [--skip-large]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchutil import load_or_exit  # noqa: E402

import orvelbuild as ob  # noqa: E402
import orvelparse  # noqa: E402

LARGE = 30000
MB = 1 << 20


def peak_kb() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def child(op: str, path: str) -> None:
    """Runs one call and prints its figures as JSON."""
    f = load_or_exit(path)
    loaded = peak_kb()
    t0 = time.perf_counter()
    try:
        data = f.merged_image() if op == "merged_image" else f.layer_region(0, 0, 0, f.width, f.height)
        outcome = f"{len(data)} bytes"
    except RuntimeError as e:
        outcome = str(e)
    print(json.dumps({"peak_kb": peak_kb(), "loaded_kb": loaded, "seconds": time.perf_counter() - t0,
                      "outcome": outcome}))


def run_child(build: str, op: str, path: Path) -> dict[str, float | str]:
    here = Path(__file__).resolve().parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([build, str(here), str(here.parent / "tests")]))
    r = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", op, str(path)],
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        return {"peak_kb": 0, "loaded_kb": 0, "seconds": 0.0, "outcome": f"child failed: {r.stderr[-300:]}"}
    result: dict[str, float | str] = json.loads(r.stdout)
    return result


def documents(tmp: Path, small: bool, large: bool) -> list[tuple[str, Path, str, int]]:
    """(name, path, call, result bytes) of each measured call."""
    out: list[tuple[str, Path, str, int]] = []
    art = ob.painting(256, 256, seed=3, coverage=0.9)
    veil = ob.Pixels.from_fn(256, 256, lambda x, y: (x // 64 * 60, y // 64 * 60, 128, 100 + (x // 64 + y // 64) * 20))

    def save(name: str, doc: ob.Doc, hook: ob.LinkHook | None = None) -> Path:
        t0 = time.perf_counter()
        path = tmp / f"{name.replace(' ', '-')}.orvel"
        ob.build(doc, damage_db=hook).write(path)
        print(f"built {name}: {path.stat().st_size / MB:.1f} MB in {time.perf_counter() - t0:.1f} s", flush=True)
        return path

    for name, composite in (("chain", 0), ("through", 30)) if small else ():
        layers, link = ob.nested_folders(10_000, [ob.Raster("art", art, levels=1)], composite=composite)
        out.append((name, save(name, ob.Doc(256, 256, layers=layers), link), "merged_image", 256 * 256 * 4))
    for name, depth in (("stacked 256", 256), ("stacked 10k", 10_000)) if small else ():
        layers, link = ob.nested_folders(depth, [ob.Raster("art", art, levels=1)],
                                         each=lambda i: ob.Raster(f"veil {i}", veil, levels=1))
        out.append((name, save(name, ob.Doc(256, 256, layers=layers), link), "merged_image", 256 * 256 * 4))
    if large:
        path = save("large", ob.Doc(LARGE, LARGE, layers=[ob.Raster("empty", None, levels=1)]))
        for call in ("merged_image", "layer_region"):
            out.append((f"large {call}", path, call, LARGE * LARGE * 4))
    return out


def describe(r: dict[str, float | str], result_bytes: int) -> str:
    peak = float(r["peak_kb"]) * 1024
    ratio = f"  {peak / result_bytes:5.2f}x result" if result_bytes > 100 * MB else ""
    return (f"peak {peak / MB:8.1f} MB (loaded {float(r['loaded_kb']) / 1024:6.1f} MB){ratio}, "
            f"{float(r['seconds']):6.2f} s: {r['outcome']}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", help="build directory of another module to measure side by side")
    ap.add_argument("--skip-large", action="store_true", help="leave out the 30000x30000 canvas (3.6 GB)")
    ap.add_argument("--only-large", action="store_true", help="only the 30000x30000 canvas")
    ap.add_argument("--child", nargs=2, metavar=("CALL", "PATH"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    builds = [("this", str(Path(orvelparse.__file__).resolve().parent))]
    if args.base:
        builds.append(("base", str(Path(args.base).resolve())))
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, call, result_bytes in documents(Path(tmp), not args.only_large, not args.skip_large):
            figures = {label: run_child(build, call, path) for label, build in builds}
            print(f"{name} ({call}):")
            for label, r in figures.items():
                print(f"  {label:5} {describe(r, result_bytes)}")
            if "base" in figures and float(figures["this"]["peak_kb"]) > 0:
                ratio = float(figures["base"]["peak_kb"]) / float(figures["this"]["peak_kb"])
                print(f"  base / this peak: {ratio:.1f}x")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
