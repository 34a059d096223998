"""add_layer: positions in the tree, cloned rows and their overrides, pixels, chunks,
refusals that change nothing, and roll-back of failures found while writing."""

import re
import sqlite3
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Protocol, TypedDict, TypeVar, Unpack, cast

import pytest

import orvelbuild as ob
from fixture_types import BuildHooks, WriteDoc
from orvelbuild.saved import Saved

if TYPE_CHECKING:
    import orvelparse
else:
    orvelparse = pytest.importorskip("orvelparse")

W, H = 300, 200  # three mipmap levels
RED = (255, 0, 0, 255)
REFRESH = ("ThumbnailNeedRefresh", "NeedRefreshMask")

V = TypeVar("V")


class AddLayerArgs(TypedDict, total=False):
    """add_layer's keyword arguments as these tests pass them."""
    bgra: bytes
    width: int
    height: int
    after: int
    parent: int


class WriterFor(Protocol):
    """writer_for(doc, **hooks) -> (writer, built, out_path)."""

    def __call__(self, doc: ob.Doc, **hooks: Unpack[BuildHooks]) -> tuple["orvelparse.OrvelWriter", ob.Built, Path]: ...


def tree_doc(**kw: Unpack[ob.DocOptions]) -> ob.Doc:
    """Root: A (mask, thumbnails), folder F (B, C), empty folder E, D (no thumbnail)."""
    return ob.Doc(W, H, layers=[
        ob.Raster("A", ob.Pixels.fill(W, H, RED), thumbnail=True, opacity=200, composite=3, clip=1,
                  mask=ob.Pixels.fill(W, H, (0, 0, 0, 128)), mask_thumbnail=True),
        ob.Folder("F", [ob.Raster("B", ob.Pixels.fill(W, H, (0, 255, 0, 255))), ob.Raster("C")]),
        ob.Folder("E", []),
        ob.Raster("D"),
    ], **kw)


@pytest.fixture
def writer_for(write_doc: WriteDoc, tmp_path: Path) -> WriterFor:
    """writer_for(doc, **hooks) -> (writer, built, out_path): a loaded writer with a fixed id seed."""

    def make(doc: ob.Doc, **hooks: Unpack[BuildHooks]) -> tuple["orvelparse.OrvelWriter", ob.Built, Path]:
        path, built = write_doc(doc, **hooks)
        w = orvelparse.OrvelWriter()
        assert w.load(str(path))
        w.set_external_id_seed(12345)
        return w, built, tmp_path / "out.orvel"

    return make


def saved(w: "orvelparse.OrvelWriter", path: Path) -> Saved:
    w.save(str(path))
    return Saved(path)


def painting(seed: int = 1) -> ob.Pixels:
    return ob.painting(W, H, seed)


POSITIONS = [
    # (case, after, parent, folder whose children are read, expected order)
    ("default: last child of the root", None, None, "root", ["A", "F", "E", "D", "new"]),
    ("after 0: first child of the root", 0, None, "root", ["new", "A", "F", "E", "D"]),
    ("after a middle sibling", "A", None, "root", ["A", "new", "F", "E", "D"]),
    ("after the last sibling", "D", None, "root", ["A", "F", "E", "D", "new"]),
    ("last child of a folder", None, "F", "F", ["B", "C", "new"]),
    ("first child of a folder", 0, "F", "F", ["new", "B", "C"]),
    ("after a sibling inside a folder, parent not given", "B", None, "F", ["B", "new", "C"]),
    ("after a sibling with its own folder as parent", "C", "F", "F", ["B", "C", "new"]),
    ("only child of an empty folder", None, "E", "E", ["new"]),
    ("first child of an empty folder", 0, "E", "E", ["new"]),
]


@pytest.mark.parametrize("case, after, parent, folder, expected", POSITIONS, ids=[p[0] for p in POSITIONS])
def test_position_rules(writer_for: WriterFor, case: str, after: int | str | None, parent: str | None, folder: str,
                        expected: list[str]) -> None:
    w, built, out = writer_for(tree_doc())
    ids = built.ids
    kw: AddLayerArgs = {}
    if after is not None:
        kw["after"] = after if isinstance(after, int) else ids[after].layer
    if parent is not None:
        kw["parent"] = ids[parent].layer
    new = w.add_layer(ids["D"].layer, "new", **kw)
    names = {ids[n].layer: n for n in "ABCDEF"}
    names[new] = "new"
    folder_id = ids.root_folder if folder == "root" else ids[folder].layer
    with saved(w, out) as s:
        assert [names[c] for c in s.children(folder_id)] == expected
        assert s.value("SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", new) == 0
    assert orvelparse.validate(str(out)) == []
    f = orvelparse.OrvelFile()
    assert f.load(str(out))
    assert sum(1 for layer in f.layers if layer.main_id == new) == 1


def test_empty_root_folder_gets_the_new_layer_as_only_child(writer_for: WriterFor) -> None:
    # The template hangs outside the tree: the root folder is empty.
    w, built, out = writer_for(ob.Doc(W, H, layers=[ob.Raster("T")]), damage_db=lambda conn, ids: conn.execute(
        "UPDATE Layer SET LayerFirstChildIndex=0 WHERE MainId=?", (ids.root_folder,)))
    new = w.add_layer(built.ids["T"].layer, "only")
    with saved(w, out) as s:
        assert s.children(built.ids.root_folder) == [new]
        assert s.value("SELECT LayerNextIndex FROM Layer WHERE MainId=?", new) == 0


def _without(row: Mapping[str, V], *columns: str) -> dict[str, V]:
    return {k: v for k, v in row.items() if k not in columns}


def test_cloned_rows_carry_the_template_with_their_overrides(writer_for: WriterFor) -> None:
    w, built, out = writer_for(tree_doc())
    a = built.ids["A"]
    with Saved(built.data) as before:
        old = {t: before.rows(t) for t in ("Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail")}
    px = painting()
    new = w.add_layer(a.layer, "Clone \u00e9", bgra=px.to_bgra(), width=W, height=H)
    assert new not in old["Layer"]
    with saved(w, out) as s:
        canvas = s.value("SELECT MainId FROM Canvas")
        layer = s.row("Layer", new)
        assert layer is not None
        tmpl = old["Layer"][a.layer]
        mipmap, thumbnail = cast(int, layer["LayerRenderMipmap"]), cast(int, layer["LayerRenderThumbnail"])
        assert mipmap not in old["Mipmap"] and thumbnail not in old["LayerThumbnail"]
        # No mask rows, and so no mask flag either (LayerType bit 1); every other bit stays.
        assert cast(int, tmpl["LayerType"]) & 2
        assert layer == dict(tmpl, MainId=new, CanvasId=canvas, LayerName="Clone \u00e9", LayerFirstChildIndex=0,
                             LayerNextIndex=0, LayerRenderMipmap=mipmap, LayerRenderThumbnail=thumbnail,
                             LayerLayerMaskMipmap=0, LayerLayerMaskThumbnail=0, LayerSelect=0, LayerVisibility=1,
                             LightTableInfo=None, _PW_ID=0, LayerType=cast(int, tmpl["LayerType"]) & ~2)

        levels = s.chain(mipmap)
        assert len(levels) == len(a.levels) == 3
        assert s.row("Mipmap", mipmap) == dict(old["Mipmap"][a.mipmap], MainId=mipmap, LayerId=new, CanvasId=canvas,
                                               BaseMipmapInfo=levels[0], MipmapCount=3, _PW_ID=0)
        new_offscreens: list[int] = []
        for i, (level, tmpl_level) in enumerate(zip(levels, a.levels)):
            info = s.row("MipmapInfo", level)
            assert info is not None
            off = cast(int, info["Offscreen"])
            new_offscreens.append(off)
            assert level not in old["MipmapInfo"] and off not in old["Offscreen"]
            assert info == dict(old["MipmapInfo"][tmpl_level], MainId=level, LayerId=new, CanvasId=canvas,
                                Offscreen=off, NextIndex=levels[i + 1] if i + 1 < 3 else 0, _PW_ID=0)
            row = s.row("Offscreen", off)
            assert row is not None
            tmpl_off = old["Offscreen"][a.level_offscreens[i]]
            assert re.fullmatch(r"extrnlid[0-9A-F]{32}", cast(bytes, row["BlockData"]).decode("ascii"))
            assert _without(row, "Attribute") == dict(_without(tmpl_off, "Attribute"), MainId=off, LayerId=new,
                                                      CanvasId=canvas, BlockData=row["BlockData"], _PW_ID=0)
            if i > 0:
                assert row["Attribute"] == tmpl_off["Attribute"]
        assert len(set(new_offscreens)) == 3

        # Level 0: the template's attribute with the new block sizes.
        attr = s.attribute(new_offscreens[0])
        tmpl_attr = ob.parse_attribute(cast(bytes, old["Offscreen"][a.offscreen]["Attribute"]))
        assert _without(attr, "block_sizes", "block_offsets", "blocksize_raw") == \
            _without(tmpl_attr, "block_sizes", "block_offsets", "blocksize_raw")
        assert ob.layer_pixels(s.container, s.conn, new) == px

        thumb = s.row("LayerThumbnail", thumbnail)
        assert thumb is not None
        toff = cast(int, thumb["ThumbnailOffscreen"])
        assert thumb == dict(old["LayerThumbnail"][a.thumbnail], MainId=thumbnail, LayerId=new, CanvasId=canvas,
                             ThumbnailOffscreen=toff, _PW_ID=0, **{c: 50 for c in REFRESH})
        trow = s.row("Offscreen", toff)
        assert trow is not None
        assert toff not in old["Offscreen"] and toff not in new_offscreens
        assert trow == dict(old["Offscreen"][a.thumbnail_offscreen], MainId=toff, LayerId=new, CanvasId=canvas,
                            BlockData=trow["BlockData"], _PW_ID=0)
        assert s.value("SELECT COUNT(*) FROM Offscreen WHERE typeof(BlockData) != 'blob'") == 0
        # Only the 100% level has a chunk.
        assert s.block_data(new_offscreens[0]) in s.chunk_ids()
        for o in new_offscreens[1:] + [toff]:
            assert s.block_data(o) not in s.chunk_ids()
        # The template and every other row are untouched, but for the link to the new layer.
        for table, rows in old.items():
            for main_id, row in rows.items():
                if (table, main_id) == ("Layer", built.ids["D"].layer):
                    row = dict(row, LayerNextIndex=new)
                assert s.row(table, main_id) == row
    assert orvelparse.validate(str(out)) == []


def test_chunk_list_grows_by_exactly_one(writer_for: WriterFor) -> None:
    w, built, out = writer_for(tree_doc())
    before = [c.ext_id for c in built.container().exta()]
    new = w.add_layer(built.ids["A"].layer, "n", bgra=painting(3).to_bgra(), width=W, height=H)
    with saved(w, out) as s:
        after = s.chunk_ids()
        assert after[:len(before)] == before
        assert len(after) == len(before) + 1
        assert after[-1] == s.block_data(s.value(
            "SELECT Offscreen FROM MipmapInfo WHERE MainId=(SELECT BaseMipmapInfo FROM Mipmap WHERE MainId="
            "(SELECT LayerRenderMipmap FROM Layer WHERE MainId=?))", new))


def test_four_level_template_gives_four_levels(writer_for: WriterFor) -> None:
    w, built, out = writer_for(ob.Doc(1000, 800, layers=[ob.Raster("P", ob.Pixels.fill(1000, 800, RED))]))
    new = w.add_layer(built.ids["P"].layer, "n")
    with saved(w, out) as s:
        m = s.value("SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", new)
        levels = s.chain(m)
        assert len(levels) == 4
        assert s.value("SELECT MipmapCount FROM Mipmap WHERE MainId=?", m) == 4
        assert s.value("SELECT NextIndex FROM MipmapInfo WHERE MainId=?", levels[-1]) == 0
        assert s.value("SELECT COUNT(*) FROM Offscreen WHERE LayerId=?", new) == 4
    assert orvelparse.validate(str(out)) == []


def test_without_pixels_the_level_is_transparent_at_the_template_size(writer_for: WriterFor) -> None:
    w, built, out = writer_for(tree_doc())
    new = w.add_layer(built.ids["A"].layer, "clear")
    with saved(w, out) as s:
        px = ob.layer_pixels(s.container, s.conn, new)
        assert (px.width, px.height) == (W, H)
        assert px == ob.Pixels(W, H)
        off = ob.top_offscreen(s.conn, new)
        assert s.attribute(off)["block_sizes"] == [104] * 2
    f = orvelparse.OrvelFile()
    assert f.load(str(out))
    index = next(i for i, layer in enumerate(f.layers) if layer.main_id == new)
    assert f.layer_image(index, "image") == bytes(W * H * 4)


def test_template_without_thumbnail_still_advances_the_thumbnail_counter(writer_for: WriterFor) -> None:
    w, built, out = writer_for(tree_doc())
    with Saved(built.data) as before:
        counter = before.value("SELECT MaxIndex FROM ElemScheme WHERE TableName='LayerThumbnail'")
        thumbs = before.ids("LayerThumbnail")
    new = w.add_layer(built.ids["D"].layer, "n")
    with saved(w, out) as s:
        assert s.value("SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?", new) == 0
        assert s.ids("LayerThumbnail") == thumbs
        assert s.value("SELECT MaxIndex FROM ElemScheme WHERE TableName='LayerThumbnail'") == counter + 1
    assert orvelparse.validate(str(out)) == []


def test_ids_stay_distinct_and_unused_without_counters(writer_for: WriterFor) -> None:
    w, built, out = writer_for(tree_doc(elem_scheme=False))
    with Saved(built.data) as before:
        old = {t: before.ids(t) for t in ("Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail")}
    first = w.add_layer(built.ids["A"].layer, "one")
    second = w.add_layer(built.ids["A"].layer, "two", after=0)
    with saved(w, out) as s:
        for new in (first, second):
            m = s.value("SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", new)
            levels = s.chain(m)
            offs = [s.value("SELECT Offscreen FROM MipmapInfo WHERE MainId=?", lv) for lv in levels]
            assert len(set(levels)) == len(set(offs)) == 3
            assert not set(levels) & old["MipmapInfo"] and not set(offs) & old["Offscreen"]
            assert m not in old["Mipmap"] and new not in old["Layer"]
        assert first != second
        assert s.value("SELECT COUNT(*) FROM ElemScheme") == 0
    assert orvelparse.validate(str(out)) == []


REFUSALS = [
    # (case, template, kwargs as names, message with {name} for ids)
    ("template is a folder", "F", {}, "template layer not found"),
    ("template does not exist", 999, {}, "template layer not found"),
    ("template is the root folder", "root", {}, "template layer not found"),
    ("after names no layer", "A", {"after": 999}, "after #999 names no layer in the tree"),
    ("after names the root folder", "A", {"after": "root"}, "after #{root} names no layer in the tree"),
    ("parent is no folder", "A", {"parent": "D"}, "parent #{D} names no folder in the tree"),
    ("parent does not exist", "A", {"parent": 999, "after": 0}, "parent #999 names no folder in the tree"),
    ("after is not a child of the parent", "A", {"after": "B", "parent": "E"}, "after #{B} is not a child of parent #{E}"),
    ("pixels of another size", "A", {"bgra": b"\0" * 16, "width": 2, "height": 2},
     "pixel size does not match the 100% mipmap"),
]


@pytest.mark.parametrize("case, template, kwargs, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_change_nothing(writer_for: WriterFor, tmp_path: Path, case: str, template: str | int,
                                 kwargs: dict[str, str | int | bytes], message: str) -> None:
    w, built, out = writer_for(tree_doc())
    ids = built.ids
    resolve: Callable[[object], object] = \
        lambda v: ids.root_folder if v == "root" else ids[v].layer if isinstance(v, str) and len(v) == 1 else v
    # Once the names are ids, the values are of the types add_layer takes.
    kw = cast(AddLayerArgs, {k: resolve(v) for k, v in kwargs.items()})
    names = {n: ids[n].layer for n in "ABCDEF"}
    with saved(w, tmp_path / "before.orvel") as s:
        before = s.dump()
    with pytest.raises(RuntimeError) as e:
        w.add_layer(cast(int, resolve(template)), "x", **kw)
    assert str(e.value) == message.format(root=ids.root_folder, **names)
    with saved(w, out) as s:
        assert s.dump() == before


def test_failure_while_writing_rolls_back_rows_and_counters(writer_for: WriterFor, tmp_path: Path) -> None:
    def freeze(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("CREATE TRIGGER frozen BEFORE INSERT ON Layer BEGIN SELECT RAISE(ABORT, 'layers are frozen'); END")

    w, built, out = writer_for(tree_doc(), damage_db=freeze)
    with saved(w, tmp_path / "before.orvel") as s:
        before = s.dump()
    with pytest.raises(RuntimeError, match="^layers are frozen$"):
        w.add_layer(built.ids["A"].layer, "x", bgra=painting().to_bgra(), width=W, height=H)
    with saved(w, out) as s:
        assert s.dump() == before
    assert orvelparse.validate(str(out)) == []


def test_looping_template_chain_is_refused(writer_for: WriterFor, tmp_path: Path) -> None:
    def loop(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("UPDATE MipmapInfo SET NextIndex=? WHERE MainId=?", (ids["A"].levels[0], ids["A"].levels[-1]))

    w, built, out = writer_for(tree_doc(), damage_db=loop)
    with pytest.raises(RuntimeError, match="^template mipmap chain does not terminate$"):
        w.add_layer(built.ids["A"].layer, "x")


def test_template_without_levels_is_refused(writer_for: WriterFor) -> None:
    def no_levels(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("UPDATE Mipmap SET BaseMipmapInfo=0 WHERE MainId=?", (ids["A"].mipmap,))

    w, built, out = writer_for(tree_doc(), damage_db=no_levels)
    with pytest.raises(RuntimeError, match="^template layer has no mipmap levels$"):
        w.add_layer(built.ids["A"].layer, "x")


def test_clone_of_a_masked_template_has_no_mask_for_either_reader(writer_for: WriterFor) -> None:
    # The template's mask hides it entirely; LayerType has other bits besides the mask flag.
    doc = ob.Doc(W, H, layers=[ob.Raster("A", ob.Pixels.fill(W, H, RED), mask=ob.Pixels.fill(W, H, (0, 0, 0, 0)),
                                         layer_type=1 | 8)])
    w, built, out = writer_for(doc)
    red = ob.Pixels.fill(W, H, RED).to_bgra()
    new = w.add_layer(built.ids["A"].layer, "clone", bgra=red, width=W, height=H)
    w.save(str(out))
    assert orvelparse.validate(str(out)) == []

    f = orvelparse.OrvelFile()
    assert f.load(str(out)), f.error
    index = [layer.main_id for layer in f.layers].index(new)
    assert [layer.has_mask for layer in f.layers] == [True, False]
    assert f.layer_image(index, "masked") == f.layer_image(index, "image") == red
    assert f.merged_image() == red  # the template is hidden by its mask, the clone is not

    data = out.read_bytes()
    conn = ob.open_db(data)
    try:
        layer_type = ob.reader.scalar(conn, "SELECT LayerType FROM Layer WHERE MainId=?", new)
        assert layer_type == (1 | 8 | 2) & ~2
        assert ob.reader.top_offscreen(conn, new, mask=True) == 0
        assert ob.reader.layer_pixels(data, conn, new) == ob.Pixels.fill(W, H, RED)
        with pytest.raises(ValueError, match="has no mask mipmap level"):
            ob.reader.layer_pixels(data, conn, new, mask=True)
    finally:
        conn.close()
