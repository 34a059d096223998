"""The layer model and its Python views."""

import gc
import sqlite3
from collections.abc import Callable
from typing import TypeAlias, Unpack

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import OpenDoc, WriteDoc
from orvelbuild import Doc, Folder, Pixels, Raster

W, H = 300, 200

DamageDb: TypeAlias = Callable[[sqlite3.Connection, ob.DocIds], None]


def tree_doc(**kw: Unpack[ob.DocOptions]) -> Doc:
    return Doc(W, H, layers=[Raster("A", Pixels.fill(W, H, (10, 20, 30, 255))),
                             Folder("F", [Raster("B"), Raster("C")])], **kw)


def names(f: orvelparse.OrvelFile) -> list[str]:
    return [l.name for l in f.layers]


def test_tree_order_roots_children_and_parents(open_doc: OpenDoc) -> None:
    f, _ = open_doc(tree_doc())
    assert names(f) == ["A", "B", "C", "F"]
    assert f.roots == [0, 3]
    assert f.children(-1) == [0, 3] and f.children(-7) == [0, 3]
    assert f.children(3) == [1, 2]
    assert f.children(0) == []
    assert [l.parent_index for l in f.layers] == [-1, 3, 3, -1]
    assert f.layers[3].children == [1, 2]
    assert [l.index for l in f.layers] == [0, 1, 2, 3]
    with pytest.raises(IndexError) as e:
        f.children(4)
    assert str(e.value) == ""
    with pytest.raises(TypeError):
        f.children(2 ** 31)


def test_views_are_fresh_objects_and_reflect_ids(open_doc: OpenDoc) -> None:
    f, built = open_doc(tree_doc())
    a1, a2 = f.layers[0], f.layers[0]
    assert a1 is not a2
    for layer in f.layers:
        assert layer.layer_id == layer.main_id == built.ids[layer.name].layer
        assert layer.fill_opacity == 255 and layer.transparency_protected is False
        assert layer.name_unicode == layer.name


def test_kinds_and_bounds(open_doc: OpenDoc) -> None:
    f, _ = open_doc(tree_doc())
    a, folder = f.layers[0], f.layers[3]
    assert (a.left, a.top, a.width, a.height, a.right, a.bottom) == (0, 0, W, H, W, H)
    assert folder.is_group and not a.is_group
    assert (folder.left, folder.top, folder.width, folder.height) == (0, 0, 0, 0)
    assert folder.right == folder.left + folder.width
    assert (f.width, f.height) == (W, H)


@pytest.mark.parametrize("raw, normalised", [
    (256, 255), (257, 255), (300, 255), (255, 254), (200, 199), (128, 127), (1, 0), (0, 0), (-256, -255)])
def test_opacity_normalisation(open_doc: OpenDoc, raw: int, normalised: int) -> None:
    f, _ = open_doc(Doc(16, 16, layers=[Raster("A", opacity=raw)]))
    assert f.layers[0].opacity_raw == raw
    assert f.layers[0].opacity == normalised


def test_raw_flags(open_doc: OpenDoc) -> None:
    doc = Doc(16, 16, layers=[
        Raster("clip", clip=5, composite=14, visible=False),
        Raster("types", extra={"LayerType": 4098}),
        Folder("folder3", [], folder_flag=3),
    ])
    f, _ = open_doc(doc)
    clip, types, folder = f.layers
    assert clip.clipping == 1 and type(clip.clipping) is int
    assert clip.composite_raw == 14 and clip.visible is False
    assert types.is_filter and types.has_mask
    assert folder.is_group


def test_repr_keeps_quotes(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(120, 80, layers=[Raster("it's \"here\"")]))
    assert repr(f.layers[0]) == "<orvelparse.LayerInfo 0 'it's \"here\"' 120x80>"


def test_layerinfo_cannot_be_constructed() -> None:
    with pytest.raises(TypeError):
        orvelparse.LayerInfo()  # type: ignore[call-arg]  # no constructor, refused


# Names as a document from elsewhere may hold them: not UTF-8, cut short, with a NUL.
FOREIGN_NAMES = [b"\xff\xfeA", b"Ink \xe3\x81", b"\xed\xa0\x80x", b"\xc0\xaf", b"A\x00B", b"ok \xe2\x9c\x8f"]


def test_name_null_and_utf8(open_doc: OpenDoc, write_doc: WriteDoc) -> None:
    def names_(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("UPDATE Layer SET LayerName=NULL WHERE MainId=?", (ids["A"].layer,))
        conn.execute("UPDATE Layer SET LayerName=? WHERE MainId=?", ("Ébauche ✏", ids["B"].layer))
        conn.execute("UPDATE Layer SET LayerName=CAST(X'FFFE41' AS TEXT) WHERE MainId=?", (ids["C"].layer,))
    f, _ = open_doc(tree_doc(), damage_db=names_)
    assert f.layers[0].name == ""
    assert f.layers[1].name == "Ébauche ✏"
    assert f.layers[2].name == "\ufffd\ufffdA"


@pytest.mark.parametrize("stored", FOREIGN_NAMES)
def test_names_that_are_not_utf8_read_with_replacement_characters(open_doc: OpenDoc, stored: bytes) -> None:
    """Reading never raises: every property and repr decode as Python's "replace" does, and the
    repr keeps its format around the name."""
    def name_it(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("UPDATE Layer SET LayerName=CAST(? AS TEXT) WHERE MainId=?", (stored, ids["A"].layer))
    f, _ = open_doc(tree_doc(), damage_db=name_it)
    shown = stored.decode("utf-8", "replace")
    layer = f.layers[0]
    assert layer.name == layer.name_unicode == shown
    assert repr(layer) == f"<orvelparse.LayerInfo 0 '{shown}' {W}x{H}>"
    assert [l.name for l in f.layers[1:]] == ["B", "C", "F"]


def set_link(column: str, layer: str | Callable[[ob.DocIds], int],
             value: str | int | Callable[[ob.DocIds], int]) -> DamageDb:
    def hook(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        lid = ids[layer].layer if isinstance(layer, str) else layer(ids)
        v = ids[value].layer if isinstance(value, str) else (value(ids) if callable(value) else value)
        conn.execute(f"UPDATE Layer SET {column}=? WHERE MainId=?", (v, lid))
    return hook


def test_unreachable_row_is_not_listed(open_doc: OpenDoc) -> None:
    doc = Doc(16, 16, layers=[Raster("A"), Raster("B"), Raster("C")])
    f, built = open_doc(doc, damage_db=set_link("LayerNextIndex", "A", "C"))
    assert names(f) == ["A", "C"]


def test_chain_to_missing_row_ends_there(open_doc: OpenDoc) -> None:
    doc = Doc(16, 16, layers=[Raster("A"), Raster("B"), Raster("C")])
    f, _ = open_doc(doc, damage_db=set_link("LayerNextIndex", "B", 99999))
    assert names(f) == ["A", "B"]


def test_row_reached_by_two_chains_is_listed_twice(open_doc: OpenDoc) -> None:
    doc = Doc(16, 16, layers=[Folder("F1", [Raster("X")]), Folder("F2", [Raster("Y")])])
    f, built = open_doc(doc, damage_db=set_link("LayerFirstChildIndex", "F2", "X"))
    assert names(f) == ["X", "F1", "X", "F2"]
    assert f.children(1) == [0] and f.children(3) == [2]


@pytest.mark.parametrize("hook, expected", [
    (set_link("LayerNextIndex", "B", "A"), ["A", "B", "A", "F"]),
    (set_link("LayerNextIndex", "C", "B"), ["A", "B", "C", "F"]),
    (set_link("LayerFirstChildIndex", "F", "F"), ["A", "F"]),
    (set_link("LayerNextIndex", "C", "F"), ["A", "B", "C", "F"]),
    (set_link("LayerNextIndex", "A", lambda ids: ids.root_folder), ["A"]),
], ids=["sibling-loop-to-start", "self-loop", "folder-contains-itself", "child-links-to-ancestor",
        "link-to-root"])
def test_looping_chains_terminate(open_doc: OpenDoc, hook: DamageDb, expected: list[str]) -> None:
    def tree(**kw: Unpack[ob.DocOptions]) -> Doc:
        return Doc(W, H, layers=[Raster("A"), Folder("F", [Raster("B"), Raster("C")])], **kw)
    f, _ = open_doc(tree(), damage_db=hook)
    assert names(f)[:len(expected)] == expected


def test_empty_root_and_zero_root(open_doc: OpenDoc, write_doc: WriteDoc) -> None:
    f, _ = open_doc(Doc(32, 32, layers=[]))
    assert f.layers == [] and f.roots == [] and not f.is_loaded
    path, _ = write_doc(tree_doc(), damage_db=lambda conn, ids: conn.execute("UPDATE Canvas SET CanvasRootFolder=0"))
    g = orvelparse.OrvelFile()
    assert g.load(str(path)) is True
    assert not g.is_loaded and g.layers == []


def test_pixel_size_from_root_mipmap_not_canvas_units(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(W, H, canvas_size=(105.83, 70.55), unit=1, layers=[Raster("A")]))
    assert (f.width, f.height) == (W, H)
    g, _ = open_doc(Doc(W, H, root_mipmap=False, layers=[Raster("A")]))
    assert (g.width, g.height) == (W, H)


def test_text_layer_bounds_from_object_raster(open_doc: OpenDoc) -> None:
    obj = Pixels.fill(120, 40, (0, 0, 0, 255))
    doc = Doc(W, H, layers=[
        Raster("T", text="Hello", text_bbox=(10, 20, 129, 59), object_raster=obj, with_chunk=False),
        Raster("T2", text="Hi", text_bbox=(10, 20, 130, 59), object_raster=obj, with_chunk=False),
        Raster("plain"),
    ])
    f, _ = open_doc(doc)
    t, t2, plain = f.layers
    assert (t.left, t.top, t.width, t.height) == (10, 20, 120, 40)
    assert (t.right, t.bottom) == (130, 60)
    assert (t2.left, t2.top, t2.width, t2.height) == (0, 0, W, H)
    assert t.is_text and t2.is_text and not plain.is_text


def test_no_text_column(open_doc: OpenDoc) -> None:
    f, _ = open_doc(Doc(16, 16, text_column=False, layers=[Raster("A", text="x")]))
    assert f.layers[0].is_text is False


def test_deep_nesting_loads(open_doc: OpenDoc) -> None:
    depth = 10000

    def nest(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        folders = [ids[f"f{i}"].layer for i in range(depth)]
        inner = [ids["leaf"].layer] + folders[:-1]
        conn.executemany("UPDATE Layer SET LayerFirstChildIndex=?, LayerNextIndex=0 WHERE MainId=?",
                         list(zip(inner, folders)))
        conn.execute("UPDATE Layer SET LayerNextIndex=0 WHERE MainId=?", (ids["leaf"].layer,))
        conn.execute("UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=?", (folders[-1], ids.root_folder))

    layers = [Raster("leaf", levels=1)] + [Folder(f"f{i}", [], levels=1) for i in range(depth)]
    f, _ = open_doc(Doc(8, 8, layers=layers), damage_db=nest)
    assert len(f.layers) == depth + 1
    assert f.layers[0].name == "leaf" and f.layers[-1].name == f"f{depth - 1}"
    assert f.layers[0].parent_index == 1


def test_view_keeps_document_alive(write_doc: WriteDoc) -> None:
    path, _ = write_doc(tree_doc())
    f = orvelparse.OrvelFile()
    assert f.load(str(path))
    layers = f.layers
    del f
    gc.collect()
    assert [l.name for l in layers] == ["A", "B", "C", "F"]


def test_view_after_reload_with_fewer_layers(write_doc: WriteDoc) -> None:
    p1, _ = write_doc(tree_doc())
    p2, _ = write_doc(Doc(16, 16, layers=[Raster("only")]))
    f = orvelparse.OrvelFile()
    assert f.load(str(p1))
    views = f.layers
    assert f.load(str(p2))
    assert views[0].name == "only"
    for v in views[1:]:
        with pytest.raises(IndexError):
            v.name
        with pytest.raises(IndexError):
            repr(v)
