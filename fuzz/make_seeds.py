"""Writes seed inputs for the fuzz targets from the test builder's documents:
python fuzz/make_seeds.py OUT_DIR -> OUT_DIR/reader/*, OUT_DIR/writer/*, OUT_DIR/decoders/*."""

import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import orvelbuild as ob  # noqa: E402


def documents():
    w, h = 96, 64
    yield ob.Doc(w, h, layers=[ob.Raster("A", ob.painting(w, h, 1))])
    yield ob.Doc(w, h, layers=[ob.Raster("A", ob.painting(w, h, 2), layout="alpha", thumbnail=True),
                               ob.Folder("F", [ob.Raster("B", ob.painting(w, h, 3), layout="bits",
                                                         mask=ob.Pixels.fill(w, h, (0, 0, 0, 128)))])])
    yield ob.Doc(w, h, layers=[ob.Raster("P", ob.painting(w, h, 4)), ob.Raster("F", filter=ob.filter_record(4, [30, 5, 0]))])
    obj = ob.Pixels.fill(20, 10, (1, 2, 3, 255))
    yield ob.Doc(300, 270, layers=[ob.Raster("T", None, object_raster=obj, text="hi", text_bbox=(3, 4, 22, 13)),
                                   ob.Raster("C", ob.painting(300, 270, 5), x=4, y=-3, init_color=(9, 9, 9, 255))])


# Edit steps for the writer target: (op, a, b, c) with op 0 attributes, 1 pixels,
# 2 thumbnail, 3 add, 4 delete, 5 preview, 6 resize.
EDIT_SCRIPTS = [
    [],
    [(0, 0, 0x3F, 77), (2, 0, 0, 0)],
    [(1, 0, 5, 0), (5, 40, 30, 1)],
    [(3, 0, 1, 1), (4, 1, 0, 0)],
    [(3, 1, 0, 6), (6, 20, 11, 0), (1, 1, 2, 0)],
]


def main(out):
    dirs = {name: Path(out) / name for name in ("reader", "writer", "decoders")}
    for d in dirs.values():
        d.mkdir(parents=True, exist_ok=True)
    for i, doc in enumerate(documents()):
        data = ob.build(doc).data
        (dirs["reader"] / f"doc{i}").write_bytes(data)
        for k, steps in enumerate(EDIT_SCRIPTS):
            head = bytes([len(steps)]) + b"".join(bytes(step) for step in steps)
            (dirs["writer"] / f"doc{i}-edit{k}").write_bytes(head + data)
    decoders = dirs["decoders"]
    (decoders / "attribute").write_bytes(b"\0" + ob.attribute_bytes(300, 270, init_color=(1, 2, 3, 4)))
    (decoders / "filter").write_bytes(b"\1" + ob.filter_record(4, [120, 10, -5]))
    (decoders / "curve").write_bytes(b"\1" + ob.tone_curve_record([(0, 0), (30000, 40000), (65535, 65535)]))
    (decoders / "block").write_bytes(b"\2" + ob.encode_layout(ob.painting(256, 256, 7), "rgba"))
    # Block records: selector 3 + 5 * layout (rgba, alpha, bit planes, byte planes).
    tile = ob.painting(256, 256, 8)
    for k, layout in enumerate(("rgba", "alpha")):
        raw = ob.encode_layout(tile, layout)
        (decoders / f"record-{layout}").write_bytes(bytes([3 + 5 * k]) + ob.block_record(0, raw))
    small = ob.painting(40, 30, 9)
    (decoders / "record-small").write_bytes(b"\3" + ob.block_record(0, ob.encode_layout(small, "rgba"),
                                                                     width=40, height=30))
    (decoders / "record-empty").write_bytes(b"\3" + ob.block_record(0))
    (decoders / "textbox").write_bytes(b"\4" + struct.pack(">I", 20) + ob.text_attributes((3, 4, 22, 13)))


if __name__ == "__main__":
    main(sys.argv[1])
