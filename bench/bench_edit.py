"""Editing costs, measured side by side in one run:
  * resize_canvas of a 100-layer 4000x3000 document (every chain rebuilt, chunks dropped);
  * add_layer with a 4000x3000 image against set_pixels of the same image into an existing
    layer of the same size. Both encode the same blocks; add_layer also clones the template's
    rows. Target: add_layer no more than 1.3x set_pixels.

Each timed call runs on a freshly loaded writer (loading is not timed).

usage: PYTHONPATH=<build dir> python3 bench/bench_edit.py [--repeats N]
"""

import argparse
import pathlib
import tempfile

from benchutil import timed_on_fresh_writers  # noqa: E402

from orvelbuild import Doc, Folder, Pixels, Raster, build, painting  # noqa: E402

W, H, LAYERS = 4000, 3000, 100


def tree(art: Pixels) -> Doc:
    layers: list[Raster | Folder] = []
    folder: list[Raster | Folder] = []
    for i in range(LAYERS):
        folder.append(Raster(f"layer {i}", art if i % 10 == 0 else None, thumbnail=True))
        if len(folder) == 10:
            layers.append(Folder(f"group {len(layers)}", folder))
            folder = []
    return Doc(W, H, layers=layers + folder)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    print(f"building a {LAYERS}-layer {W}x{H} document ...", flush=True)
    art = painting(W, H, 1, coverage=0.3)
    image = painting(W, H, 2, coverage=0.3).to_bgra()
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "doc.orvel"
        built = build(tree(art))
        built.write(path)
        template = built.ids["layer 5"].layer
        target = built.ids["layer 6"].layer

        t_resize = timed_on_fresh_writers(path, lambda w: w.resize_canvas(W + 96, H + 64), args.repeats)
        t_set = timed_on_fresh_writers(path, lambda w: w.set_pixels(target, image, W, H), args.repeats)
        t_add = timed_on_fresh_writers(path, lambda w: w.add_layer(template, "new", bgra=image, width=W, height=H), args.repeats)
        t_add_empty = timed_on_fresh_writers(path, lambda w: w.add_layer(template, "new"), args.repeats)

    print(f"resize_canvas, {LAYERS} layers -> {W + 96}x{H + 64}: {t_resize * 1e3:9.2f} ms")
    print(f"set_pixels {W}x{H}:                      {t_set * 1e3:9.2f} ms")
    print(f"add_layer {W}x{H} with the same image:   {t_add * 1e3:9.2f} ms")
    print(f"add_layer {W}x{H} without pixels:        {t_add_empty * 1e3:9.2f} ms")
    print(f"add_layer / set_pixels = {t_add / t_set:.3f} (target <= 1.3)")


if __name__ == "__main__":
    main()
