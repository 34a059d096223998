"""Walking a document: len, iteration, find and find_all, LayerInfo.path, blend_mode,
opacity_percent, equality and hash, and the reprs."""

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import OpenDoc, WriteDoc
from orvelbuild import Doc, Folder, Pixels, Raster

PIXELS = Pixels.fill(16, 16, (9, 9, 9, 255))


def house() -> Doc:
    return Doc(16, 16, layers=[
        Raster("Sky", PIXELS),
        Folder("House", [Raster("Walls", PIXELS), Folder("Shadow", [Raster("Shadow", PIXELS, composite=2)])],
               composite=30),
        Raster("Sky", PIXELS, composite=99),
    ])


def test_len_and_iteration_follow_layers(open_doc: OpenDoc) -> None:
    doc, _ = open_doc(house())
    assert len(doc) == len(doc.layers) == 6
    assert list(doc) == doc.layers
    assert [layer.path for layer in doc] == ["Sky", "House/Walls", "House/Shadow/Shadow", "House/Shadow", "House",
                                             "Sky"]
    assert len(orvelparse.OrvelFile()) == 0 and list(orvelparse.OrvelFile()) == []


def test_find_and_find_all(open_doc: OpenDoc) -> None:
    doc, built = open_doc(house())
    first = doc.find("Sky")
    assert first is not None and first.index == 0
    assert [layer.index for layer in doc.find_all("Sky")] == [0, 5]
    assert [layer.index for layer in doc.find_all(b"Shadow")] == [2, 3]
    assert doc.find("sky") is None and doc.find_all("Nothing") == []
    found = doc.find("Walls")
    assert found is not None and found.main_id == built.ids["Walls"].layer


def test_equality_and_hash_are_by_document_and_index(open_doc: OpenDoc) -> None:
    doc, _ = open_doc(house())
    other, _ = open_doc(house())
    assert doc.layers[2] == doc.layers[2] and doc.find("House") == doc.layers[4]
    assert doc.layers[0] != doc.layers[5] and doc.layers[0] != other.layers[0]
    assert doc.layers[0] != "Sky"
    assert len({*doc.layers, *doc.layers, *other.layers}) == 12
    assert {doc.layers[1]: "x"}[doc.find_all("Walls")[0]] == "x"


def test_blend_mode_names_every_mode_of_the_renderer(write_doc: WriteDoc) -> None:
    numbers = [mode.value for mode in orvelparse.BlendMode]
    assert numbers == sorted(numbers) and len(numbers) == 29
    assert (orvelparse.BlendMode.MULTIPLY, orvelparse.BlendMode.SCREEN, orvelparse.BlendMode.PASS_THROUGH) == (2, 8, 30)
    unknown = [7777, -1]
    path, _ = write_doc(Doc(4, 4, layers=[Raster(f"m{n}", Pixels.fill(4, 4, (1, 1, 1, 1)), composite=n)
                                          for n in numbers + unknown]))
    doc = orvelparse.open(path)
    for layer in doc:
        assert layer.blend_mode == (orvelparse.BlendMode(layer.composite_raw) if layer.composite_raw in numbers
                                    else None)
        assert layer.composite_raw == int(layer.name[1:])
    mode = doc.layers[2].blend_mode
    assert isinstance(mode, orvelparse.BlendMode) and isinstance(mode, int) and mode.name == "MULTIPLY"


@pytest.mark.parametrize("raw", [0, 1, 2, 127, 128, 129, 200, 255, 256])
def test_opacity_percent_round_trips_without_drift(write_doc: WriteDoc, raw: int) -> None:
    path, built = write_doc(Doc(4, 4, layers=[Raster("a", Pixels.fill(4, 4, (1, 1, 1, 1)), opacity=raw)]))
    layer = orvelparse.open(path).layers[0]
    assert layer.opacity_raw == raw and layer.opacity_percent == raw * 100 / 256
    w = orvelparse.OrvelWriter()
    w.load(path)
    for _ in range(3):
        w.set_layer_attr(built.ids["a"].layer, opacity_percent=w.reader().layers[0].opacity_percent)
    assert w.reader().layers[0].opacity_raw == raw


def test_opacity_percent_values(write_doc: WriteDoc) -> None:
    path, built = write_doc(Doc(4, 4, layers=[Raster("a", Pixels.fill(4, 4, (1, 1, 1, 1)))]))
    w = orvelparse.OrvelWriter()
    w.load(path)
    layer = built.ids["a"].layer
    for percent, raw in [(50, 128), (0.0, 0), (100, 256), (33.3, 85), (0.2, 1), (0.19, 0)]:
        w.set_layer_attr(layer, opacity_percent=percent)
        assert w.reader().layers[0].opacity_raw == raw, percent
    for bad in (-0.1, 100.5, float("nan"), float("inf")):
        with pytest.raises(ValueError, match=r"^set_layer_attr\(\): opacity_percent must be between 0.0 and 100.0$"):
            w.set_layer_attr(layer, opacity_percent=bad)
    with pytest.raises(ValueError, match=r"^set_layer_attr\(\): give opacity or opacity_percent, not both$"):
        w.set_layer_attr(layer, opacity=10, opacity_percent=10)
    assert w.reader().layers[0].opacity_raw == 0


def test_reprs(write_doc: WriteDoc) -> None:
    path, _ = write_doc(house())
    doc = orvelparse.OrvelFile()
    assert repr(doc) == "<orvelparse.OrvelFile not loaded>"
    doc.load(path)
    assert repr(doc) == f"<orvelparse.OrvelFile {str(path)!r} 16x16, 6 layers>"
    assert not doc.load(path.parent / "missing.orvel")
    assert repr(doc) == "<orvelparse.OrvelFile not loaded>"
    w = orvelparse.OrvelWriter()
    assert repr(w) == "<orvelparse.OrvelWriter not loaded>"
    w.load(path)
    assert repr(w) == f"<orvelparse.OrvelWriter {str(path)!r}>"
    assert repr(w.reader()) == "<orvelparse.OrvelFile (in memory) 16x16, 6 layers>"
    attr = orvelparse.open(path).attribute(ob.build(house()).ids["Walls"].level_offscreens[0])
    assert repr(attr) == "<orvelparse.OffscreenAttr 16x16, 1x1 blocks of 256x256, 4 channels, 8 bit>"
