"""Writes seed inputs for the fuzz targets from the test builder's documents:
python fuzz/make_seeds.py OUT_DIR -> OUT_DIR/reader/*, OUT_DIR/decoders/*."""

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


def main(out):
    reader, decoders = Path(out) / "reader", Path(out) / "decoders"
    reader.mkdir(parents=True, exist_ok=True)
    decoders.mkdir(parents=True, exist_ok=True)
    for i, doc in enumerate(documents()):
        (reader / f"doc{i}").write_bytes(ob.build(doc).data)
    (decoders / "attribute").write_bytes(b"\0" + ob.attribute_bytes(300, 270, init_color=(1, 2, 3, 4)))
    (decoders / "filter").write_bytes(b"\1" + ob.filter_record(4, [120, 10, -5]))
    (decoders / "curve").write_bytes(b"\1" + ob.tone_curve_record([(0, 0), (30000, 40000), (65535, 65535)]))
    (decoders / "block").write_bytes(b"\2" + ob.encode_layout(ob.painting(256, 256, 7), "rgba"))


if __name__ == "__main__":
    main(sys.argv[1])
