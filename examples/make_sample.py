"""Regenerate examples/sample.orvel with the test suite's document builder."""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from orvelbuild import Doc, Folder, Pixels, Raster, build, filter_record  # noqa: E402

W, H = 640, 480


def gradient(w, h):
    return Pixels.from_fn(w, h, lambda x, y: (200 + x * 55 // w, 190 + y * 40 // h, 170, 255))


def disc(w, h, cx, cy, r, rgba):
    px = Pixels(w, h)
    for y in range(max(0, cy - r), min(h, cy + r + 1)):
        for x in range(max(0, cx - r), min(w, cx + r + 1)):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                px.set(x, y, rgba)
    return px


def main():
    mask = Pixels.fill(W, H, (255, 255, 255, 255))
    for y in range(H):
        for x in range(W // 2, W):
            mask.set(x, y, (255, 255, 255, 96))
    doc = Doc(W, H, resolution=300.0, layers=[
        Raster("Paper", gradient(W, H), thumbnail=True),
        Folder("Figure", [
            Raster("Shape", disc(W, H, 320, 240, 150, (40, 90, 160, 255)), mask=mask),
            Raster("Shade", disc(W, H, 380, 300, 120, (20, 20, 40, 255)), composite=2, opacity=128, clip=1),
        ]),
        Raster("Title", text="Orvel sample", text_bbox=(20, 20, 219, 59),
               object_raster=Pixels.fill(200, 40, (10, 10, 10, 255)), with_chunk=False),
        Raster("Warm up", filter=filter_record(1, (12,))),
    ])
    out = HERE / "sample.orvel"
    build(doc).write(out)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
