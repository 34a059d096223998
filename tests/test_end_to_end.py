"""A whole editing session: load, add, edit and delete layers, resize, put pixels back,
set the preview to the merged image, save over the source, reload and compare."""

import io

import pytest

import orvelbuild as ob

orvelparse = pytest.importorskip("orvelparse")
Image = pytest.importorskip("PIL.Image")

W, H = 640, 480
NEW_W, NEW_H = 1100, 700


def source_doc():
    return ob.Doc(W, H, preview=ob.Pixels.fill(32, 24, (0, 0, 0, 255)), layers=[
        ob.Raster("Paper", ob.Pixels.fill(W, H, (250, 250, 240, 255)), thumbnail=True),
        ob.Folder("Ink", [ob.Raster("Lines", ob.painting(W, H, 1), thumbnail=True,
                                    mask=ob.Pixels.fill(W, H, (0, 0, 0, 255))),
                          ob.Raster("Shade", ob.painting(W, H, 2), opacity=128)]),
        ob.Raster("Scrap", ob.painting(W, H, 3)),
    ], current_layer="Scrap")


def layer_index(f, main_id):
    return next(i for i, layer in enumerate(f.layers) if layer.main_id == main_id)


def test_edit_session_round_trip(write_doc):
    path, built = write_doc(source_doc())
    ids = built.ids
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))

    # Add two layers from the paper template, edit one, delete another layer.
    sky = w.add_layer(ids["Paper"].layer, "Sky", bgra=ob.painting(W, H, 4).to_bgra(), width=W, height=H,
                      after=ids["Paper"].layer)
    note = w.add_layer(ids["Lines"].layer, "Note", parent=ids["Ink"].layer, after=0)
    assert w.set_layer_attr(sky, name="Sky 2", opacity=200, visible=1)
    assert w.set_pixels(sky, ob.painting(W, H, 5).to_bgra(), W, H)
    assert w.delete_layer(ids["Scrap"].layer)

    # Resize, then put every raster's pixels back at the new size.
    assert w.resize_canvas(NEW_W, NEW_H, dpi=300.0)
    pictures = {}
    for k, main_id in enumerate((ids["Paper"].layer, sky, note, ids["Lines"].layer, ids["Shade"].layer)):
        px = ob.painting(NEW_W, NEW_H, 10 + k)
        assert w.set_pixels(main_id, px.to_bgra(), NEW_W, NEW_H)
        pictures[main_id] = px

    # The preview is the merged image of the document as it now stands.
    staging = path.with_name("staging.orvel")
    assert w.save(str(staging)) > 0
    f = orvelparse.OrvelFile()
    assert f.load(str(staging))
    merged = f.merged_image()
    assert w.set_canvas_preview(merged, NEW_W, NEW_H)
    written = w.save(str(path))
    assert written == path.stat().st_size

    assert orvelparse.validate(str(path)) == []
    g = orvelparse.OrvelFile()
    assert g.load(str(path))
    assert (g.width, g.height) == (NEW_W, NEW_H)
    assert [layer.name for layer in g.layers] == ["Paper", "Sky 2", "Note", "Lines", "Shade", "Ink"]
    for main_id, px in pictures.items():
        assert g.layer_image(layer_index(g, main_id), "image") == px.to_bgra()
    assert g.merged_image() == merged
    png, pw, ph = g.preview_png()
    im = Image.open(io.BytesIO(png))
    assert (pw, ph) == im.size == (NEW_W, NEW_H)
    assert ob.Pixels(NEW_W, NEW_H, im.tobytes()) == ob.Pixels.from_bgra(NEW_W, NEW_H, merged)
    assert g.resolution == 300.0

    # The builder's own reader agrees.
    data = path.read_bytes()
    assert ob.check_references(data) == []
    for main_id, px in pictures.items():
        assert ob.layer_pixels(data, None, main_id) == px
