"""Compare the composite that orvelparse renders with the preview stored in the document.

The stored preview (preview_png()) is what the painting application showed when it last saved
the file; merged_image() is this module's own rendering of the layers. The script prints, for
red, green, blue and alpha, the mean and the largest absolute difference between the two on the
0..255 scale, and how many pixels differ at all. A preview smaller than the canvas is compared
with the composite scaled down to its size (Pillow's box filter), which adds its own small
differences. A preview is stale when layers were edited after it was made: refresh it with
OrvelWriter.set_canvas_preview (see batch_edit.py).

    python3 examples/compare_preview.py painting.orvel

Exit status: 0 after printing the figures; 1 when the document cannot be loaded or has no stored
preview. Needs Pillow and numpy (python3 -m pip install pillow numpy).
"""

from __future__ import annotations

import argparse
import io
import sys

from exampleutil import NUMPY_MISSING, PILLOW_MISSING, load_or_exit

try:
    from PIL import Image
except ImportError:
    sys.exit(PILLOW_MISSING)
try:
    import numpy as np
except ImportError:
    sys.exit(NUMPY_MISSING)

CHANNELS = ("red", "green", "blue", "alpha")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("document", help="the .orvel file")
    args = parser.parse_args()

    doc = load_or_exit(args.document)
    stored = doc.preview_png()
    if stored is None:
        sys.exit(f"{args.document}: no stored preview to compare with")
    png, pw, ph = stored
    preview = np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))

    w, h = doc.width, doc.height
    composite = doc.merged_array()  # (height, width, 4), R, G, B, A like the preview
    print(f"composite {w}x{h}, stored preview {pw}x{ph}")
    if preview.shape[:2] != composite.shape[:2]:
        scaled = Image.fromarray(composite, "RGBA").resize((preview.shape[1], preview.shape[0]),
                                                            Image.Resampling.BOX)
        composite = np.asarray(scaled)
        print(f"composite scaled to {preview.shape[1]}x{preview.shape[0]} (box filter) before comparing")

    diff = np.abs(composite.astype(np.int16) - preview.astype(np.int16))
    print(f"{'channel':<8} {'mean':>8} {'max':>4}")
    for c, name in enumerate(CHANNELS):
        print(f"{name:<8} {diff[:, :, c].mean():8.3f} {int(diff[:, :, c].max()):4d}")
    differing = int(np.count_nonzero(diff.any(axis=2)))
    total = diff.shape[0] * diff.shape[1]
    print(f"pixels that differ: {differing} of {total} ({100.0 * differing / max(total, 1):.2f}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
