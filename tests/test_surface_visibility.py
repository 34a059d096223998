"""merged_image, merged_array and merged_pil with hidden= and visible=: the same pixels as
saving that visibility change and rendering the saved file; the document is not changed."""

from pathlib import Path

import numpy as np
import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import WriteDoc
from orvelbuild import Doc, Folder, Raster

W, H = 96, 80


def scene() -> Doc:
    return Doc(W, H, layers=[
        Raster("Sky", ob.painting(W, H, seed=51)),
        Folder("House", [Raster("Walls", ob.painting(W, H, seed=52)),
                         Raster("Shadow", ob.painting(W, H, seed=53), composite=2, clip=1),
                         Raster("Off", ob.painting(W, H, seed=54), visible=False)]),
        Folder("Sun", [Raster("Glow", ob.painting(W, H, seed=55), composite=8)], composite=30, visible=False),
        Raster("Top", ob.painting(W, H, seed=56), composite=14, opacity=150),
    ])


CASES = [([], []), (["Sky"], []), (["House"], ["Off"]), (["Walls", "Top"], ["Sun"]), ([], ["Sun", "Off"]),
         (["Shadow"], ["Sun"])]


@pytest.mark.parametrize("hidden,visible", CASES)
def test_equal_to_saving_the_change(write_doc: WriteDoc, tmp_path: Path, hidden: list[str],
                                    visible: list[str]) -> None:
    path, built = write_doc(scene())
    ids = {name: entry.layer for name, entry in built.ids.layers.items()}
    doc = orvelparse.open(path)
    before = doc.merged_image()
    got = doc.merged_image(hidden=[ids[n] for n in hidden], visible=(ids[n] for n in visible))

    w = orvelparse.OrvelWriter()
    w.load(path)
    for name in hidden:
        w.set_layer_attr(ids[name], visible=0)
    for name in visible:
        w.set_layer_attr(ids[name], visible=1)
    w.save(tmp_path / "changed.orvel")
    assert got == orvelparse.open(tmp_path / "changed.orvel").merged_image()

    hidden_ids, visible_ids = {ids[n] for n in hidden}, {ids[n] for n in visible}
    array = doc.merged_array("BGRA", hidden=hidden_ids, visible=visible_ids)
    assert array.tobytes() == got
    image = doc.merged_pil(hidden=hidden_ids, visible=visible_ids)
    assert image.tobytes() == np.frombuffer(got, np.uint8).reshape(H, W, 4)[..., [2, 1, 0, 3]].tobytes()
    # Only that render: the document draws as before.
    assert doc.merged_image() == before and [layer.visible for layer in doc] == [
        layer.visible for layer in orvelparse.open(path)]


def test_bad_arguments(write_doc: WriteDoc) -> None:
    path, built = write_doc(scene())
    doc = orvelparse.open(path)
    sky = built.ids["Sky"].layer
    with pytest.raises(ValueError, match=rf"^merged_image\(\): hidden: no layer has main_id 987654$"):
        doc.merged_image(hidden=[987654])
    with pytest.raises(ValueError, match=rf"^merged_array\(\): main_id {sky} is both in hidden and in visible$"):
        doc.merged_array(hidden=[sky], visible=[sky])
    with pytest.raises(TypeError, match=r"^merged_pil\(\): visible must hold main ids \(int\), not str$"):
        doc.merged_pil(visible=["Sky"])  # type: ignore[list-item]  # names are not ids
    with pytest.raises(TypeError, match=r"^merged_image\(\): hidden must be an iterable of main ids, not int$"):
        doc.merged_image(hidden=sky)  # type: ignore[arg-type]  # one id is not a list
    assert doc.merged_image(hidden=[], visible=None) == doc.merged_image()
