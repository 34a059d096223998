"""What the writer holds, seen without saving: reader() renders the edits exactly as a
saved and reloaded file does, layers() lists the tree, find() finds by name."""

from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteDoc
from orvelbuild import Doc, Folder, Pixels, Raster


def scene() -> Doc:
    return Doc(64, 48, layers=[
        Raster("Sky", ob.painting(64, 48, seed=41)),
        Folder("House", [Raster("Walls", ob.painting(64, 48, seed=42)),
                         Raster("Shadow", ob.painting(64, 48, seed=43), composite=2, clip=1)]),
        Raster("Glow", ob.painting(64, 48, seed=44), composite=8, opacity=180),
    ])


def edited(path: Path) -> tuple[orvelparse.OrvelWriter, int]:
    w = orvelparse.OrvelWriter()
    w.load(path)
    walls, glow = w.find("Walls"), w.find("Glow")
    assert walls is not None and glow is not None
    w.set_layer_attr(glow, visible=0)
    w.set_layer_attr(walls, name="Brick", opacity_percent=50)
    added = w.add_layer(walls, "Door", Pixels.fill(64, 48, (90, 60, 30, 255)).to_bgra(), 64, 48, after=walls,
                        parent=w.find("House") or 0)
    sky = w.find("Sky")
    assert sky is not None
    w.delete_layer(sky)
    return w, added


def snapshot(doc: orvelparse.OrvelFile) -> list[object]:
    return [doc.merged_image(), doc.width, doc.height,
            [(layer.main_id, layer.name, layer.path, layer.opacity_raw, layer.visible) for layer in doc],
            [doc.layer_image(layer.index) for layer in doc]]


def test_reader_is_what_saving_and_loading_gives(write_doc: WriteDoc, tmp_path: Path,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    path, _ = write_doc(scene())
    w, _ = edited(path)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    reader = w.reader()
    assert list(scratch.iterdir()) == []  # the copy it reads from is already gone
    w.save(tmp_path / "saved.orvel")
    assert snapshot(reader) == snapshot(orvelparse.open(tmp_path / "saved.orvel"))
    # The reader is independent of the writer afterwards.
    before = snapshot(reader)
    w.delete_layer(w.find("Door") or 0)
    w.close()
    assert snapshot(reader) == before


def test_layers_lists_the_tree_in_layers_order(write_doc: WriteDoc) -> None:
    path, built = write_doc(scene())
    w = orvelparse.OrvelWriter()
    w.load(path)
    ids = {name: built.ids[name].layer for name in ("Sky", "House", "Walls", "Shadow", "Glow")}
    assert w.layers() == [(ids["Sky"], "Sky", 0, False), (ids["Walls"], "Walls", ids["House"], False),
                          (ids["Shadow"], "Shadow", ids["House"], False), (ids["House"], "House", 0, True),
                          (ids["Glow"], "Glow", 0, False)]
    w, added = edited(path)
    doc = w.reader()
    assert w.layers() == [(layer.main_id, layer.name, doc.layers[layer.parent_index].main_id
                           if layer.parent_index >= 0 else 0, layer.is_group) for layer in doc]
    assert [entry[1] for entry in w.layers()] == ["Brick", "Door", "Shadow", "House", "Glow"]
    assert w.find("Door") == added and w.find("Sky") is None and w.find(b"Brick") == ids["Walls"]


def test_a_writer_without_a_document(tmp_path: Path) -> None:
    w = orvelparse.OrvelWriter()
    for call in (w.reader, w.layers, lambda: w.find("x")):
        try:
            call()
        except orvelparse.OrvelError as e:
            assert str(e) == "reader failed: not loaded"
        else:
            raise AssertionError("no error")
