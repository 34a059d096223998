"""resize_canvas: every chain gets the levels of the new size (grown or shrunk), scales,
counts, attributes with empty blocks, thumbnails keep their size and are marked stale,
all chunks go; then set_pixels at the new size gives a sound document."""

import sqlite3
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, TypedDict, Unpack, cast

import pytest

import orvelbuild as ob
from fixture_types import BuildHooks, WriteDoc
from orvelbuild.saved import Saved

if TYPE_CHECKING:
    import orvelparse
else:
    orvelparse = pytest.importorskip("orvelparse")

REFRESH = ("ThumbnailNeedRefresh", "NeedRefreshMask")


class MoreDocOptions(TypedDict, total=False):
    """Doc settings doc() passes on; resolution, unit and canvas_size it sets itself."""
    elem_scheme: bool | Mapping[str, int] | None
    pw_id: bool
    id_seed: int
    preview: ob.Pixels | tuple[ob.BytesLike, int, int] | None


def doc(width: int, height: int, **kw: Unpack[MoreDocOptions]) -> ob.Doc:
    """Root: P (thumbnail, mask, mask thumbnail), folder F holding Q (thumbnail) and an empty R."""
    full: Callable[[ob.Rgba], ob.Pixels] = lambda rgba: ob.Pixels.fill(width, height, rgba)
    return ob.Doc(width, height, resolution=144.0, unit=2, canvas_size=(25.4, 20.0), layers=[
        ob.Raster("P", full((200, 10, 10, 255)), thumbnail=True, mask=full((0, 0, 0, 200)), mask_thumbnail=True),
        ob.Folder("F", [ob.Raster("Q", full((10, 200, 10, 128)), thumbnail=True), ob.Raster("R")]),
    ], **kw)


def resized(write_doc: WriteDoc, tmp_path: Path, source: ob.Doc, width: int, height: int, dpi: float | None = None,
            **hooks: Unpack[BuildHooks]) -> tuple["orvelparse.OrvelWriter", ob.Built]:
    path, built = write_doc(source, **hooks)
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    w.set_external_id_seed(99)
    assert (w.resize_canvas(width, height) if dpi is None else w.resize_canvas(width, height, dpi=dpi)) is True
    return w, built


def save(w: "orvelparse.OrvelWriter", tmp_path: Path, name: str = "out.orvel") -> Path:
    out = tmp_path / name
    w.save(str(out))
    return out


SIZES = [
    # (case, old size, new size)
    ("grow 4 to 5 levels", (1000, 800), (2048, 2048)),
    ("shrink 5 to 2 levels", (2048, 2048), (256, 256)),
    ("same size", (1000, 800), (1000, 800)),
    ("grow 2 to 4 levels", (256, 256), (1000, 800)),
    ("shrink 4 to 3 levels, odd sizes", (1000, 800), (257, 100)),
    ("one pixel", (300, 300), (1, 1)),
]


@pytest.mark.parametrize("case, old, new", SIZES, ids=[s[0] for s in SIZES])
def test_every_chain_is_rebuilt_for_the_new_size(write_doc: WriteDoc, tmp_path: Path, case: str, old: tuple[int, int],
                                                 new: tuple[int, int]) -> None:
    w, built = resized(write_doc, tmp_path, doc(*old), *new)
    levels = ob.mip_levels(*new)
    with Saved(save(w, tmp_path)) as s:
        canvas = s.row("Canvas", built.ids.canvas)
        assert canvas is not None
        assert (canvas["CanvasWidth"], canvas["CanvasHeight"], canvas["CanvasUnit"]) == (new[0], new[1], 0)
        assert isinstance(canvas["CanvasWidth"], float)
        assert canvas["CanvasResolution"] == 144.0
        mipmaps = s.rows("Mipmap")
        assert len(mipmaps) == 1 + 3 + 1  # root, P, Q, R and P's mask
        for m, row in mipmaps.items():
            chain = s.chain(m)
            assert len(chain) == len(levels) == row["MipmapCount"]
            assert row["BaseMipmapInfo"] == chain[0]
            owner = row["LayerId"]
            for i, (level, (lw, lh)) in enumerate(zip(chain, levels)):
                info = s.row("MipmapInfo", level)
                assert info is not None
                assert info["ThisScale"] == 100.0 / 2 ** i
                assert (info["LayerId"], info["CanvasId"]) == (owner, built.ids.canvas)
                off = s.row("Offscreen", info["Offscreen"])
                assert off is not None
                assert (off["LayerId"], off["CanvasId"]) == (owner, built.ids.canvas)
                a = s.attribute(cast(int, info["Offscreen"]))
                cols, rows = (lw + 255) // 256, (lh + 255) // 256
                assert (a["width"], a["height"], a["cols"], a["rows"]) == (lw, lh, cols, rows)
                assert a["block_sizes"] == [104] * (cols * rows)
            assert s.value("SELECT NextIndex FROM MipmapInfo WHERE MainId=?", chain[-1]) == 0
        assert s.chunk_ids() == []
        assert s.value("SELECT COUNT(*) FROM MipmapInfo") == 5 * len(levels)
        assert s.value("SELECT COUNT(*) FROM Offscreen") == 5 * len(levels) + 3 + 0  # + three thumbnails
    assert orvelparse.validate(str(tmp_path / "out.orvel")) == []


def test_thumbnails_keep_their_size_and_are_marked_stale(write_doc: WriteDoc, tmp_path: Path) -> None:
    w, built = resized(write_doc, tmp_path, doc(300, 300), 1000, 800)
    with Saved(built.data) as before, Saved(save(w, tmp_path)) as s:
        thumbs = s.rows("LayerThumbnail")
        assert len(thumbs) == 3
        for t, row in thumbs.items():
            old_attr = before.attribute(cast(int, row["ThumbnailOffscreen"]))
            a = s.attribute(cast(int, row["ThumbnailOffscreen"]))
            assert (a["width"], a["height"]) == (old_attr["width"], old_attr["height"]) == (128, 128)
            assert a["block_sizes"] == [104] * len(old_attr["block_sizes"])
            assert a["param_raw"] == old_attr["param_raw"] and a["init_raw"] == old_attr["init_raw"]
            assert all(row[c] == 50 for c in REFRESH)
            assert {k: v for k, v in row.items() if k not in REFRESH} == \
                {k: v for k, v in before.rows("LayerThumbnail")[t].items() if k not in REFRESH}


def test_a_grown_level_copies_the_former_last_level(write_doc: WriteDoc, tmp_path: Path) -> None:
    w, built = resized(write_doc, tmp_path, doc(1000, 800), 2048, 2048)
    p = built.ids["P"]
    with Saved(built.data) as before, Saved(save(w, tmp_path)) as s:
        chain = s.chain(p.mipmap)
        assert chain[:4] == p.levels
        last_old, added = before.row("MipmapInfo", p.levels[-1]), s.row("MipmapInfo", chain[4])
        assert last_old is not None and added is not None
        assert chain[4] not in before.ids("MipmapInfo")
        assert s.value("SELECT NextIndex FROM MipmapInfo WHERE MainId=?", p.levels[-1]) == chain[4]
        assert added == dict(last_old, MainId=chain[4], Offscreen=added["Offscreen"], NextIndex=0, ThisScale=6.25,
                             _PW_ID=0)
        new_off, old_off = s.row("Offscreen", added["Offscreen"]), before.row("Offscreen", last_old["Offscreen"])
        assert new_off is not None and old_off is not None
        assert added["Offscreen"] not in before.ids("Offscreen")
        assert {k: v for k, v in new_off.items() if k not in ("MainId", "BlockData", "Attribute", "_PW_ID")} == \
            {k: v for k, v in old_off.items() if k not in ("MainId", "BlockData", "Attribute", "_PW_ID")}
        assert new_off["BlockData"] != old_off["BlockData"] and len(cast(bytes, new_off["BlockData"])) == 40
        a = s.attribute(cast(int, added["Offscreen"]))
        assert (a["width"], a["height"], a["block_sizes"]) == (128, 128, [104])


def test_shrinking_deletes_the_surplus_levels(write_doc: WriteDoc, tmp_path: Path) -> None:
    w, built = resized(write_doc, tmp_path, doc(2048, 2048), 256, 256)
    q = built.ids["Q"]
    with Saved(save(w, tmp_path)) as s:
        assert s.chain(q.mipmap) == q.levels[:2]
        assert not s.ids("MipmapInfo") & set(q.levels[2:])
        assert not s.ids("Offscreen") & set(q.level_offscreens[2:])
        assert s.value("SELECT MipmapCount FROM Mipmap WHERE MainId=?", q.mipmap) == 2


@pytest.mark.parametrize("dpi, stored", [(None, 144.0), (0.0, 144.0), (-0.0, 144.0), (300.0, 300.0), (300, 300.0),
                                         (1e-300, 1e-300)])
def test_resolution(write_doc: WriteDoc, tmp_path: Path, dpi: float | None, stored: float) -> None:
    w, built = resized(write_doc, tmp_path, doc(300, 300), 300, 300, dpi=dpi)
    with Saved(save(w, tmp_path)) as s:
        assert s.value_raw("SELECT CanvasResolution FROM Canvas") == stored


@pytest.mark.parametrize("dpi", [float("nan"), float("inf"), float("-inf"), -5.0, -1e-300, -1])
def test_resolution_that_is_not_a_finite_number_of_0_or_more_is_refused(write_doc: WriteDoc, tmp_path: Path,
                                                                         dpi: float) -> None:
    path, _ = write_doc(doc(300, 300))
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    before = save(w, tmp_path, "before.orvel").read_bytes()
    with pytest.raises(ValueError) as e:
        w.resize_canvas(600, 600, dpi)
    assert str(e.value) == "resolution must be a finite number of 0 or more (0 keeps the stored one)"
    assert save(w, tmp_path, "after.orvel").read_bytes() == before


@pytest.mark.parametrize("old, new", [((1000, 800), (2048, 2048)), ((2048, 2048), (256, 256)),
                                      ((300, 200), (300, 200))])
def test_pixels_put_back_at_the_new_size(write_doc: WriteDoc, tmp_path: Path, old: tuple[int, int],
                                         new: tuple[int, int]) -> None:
    w, built = resized(write_doc, tmp_path, doc(*old), *new)
    pictures: dict[str, ob.Pixels] = {}
    for i, name in enumerate(("P", "Q", "R")):
        px = ob.painting(*new, seed=i + 1)
        assert w.set_pixels(built.ids[name].layer, px.to_bgra(), *new) is True
        pictures[name] = px
    out = save(w, tmp_path)
    assert orvelparse.validate(str(out)) == []
    with Saved(out) as s:
        for name, px in pictures.items():
            assert ob.layer_pixels(s.container, s.conn, built.ids[name].layer) == px
        assert len(s.chunk_ids()) == 3
    f = orvelparse.OrvelFile()
    assert f.load(str(out))
    assert (f.width, f.height) == new


def test_looping_chain_is_rebuilt_as_a_chain_that_ends(write_doc: WriteDoc, tmp_path: Path) -> None:
    def loop(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("UPDATE MipmapInfo SET NextIndex=? WHERE MainId=?", (ids["P"].levels[1], ids["P"].levels[-1]))

    w, built = resized(write_doc, tmp_path, doc(1000, 800), 1000, 800, damage_db=loop)
    out = save(w, tmp_path)
    assert orvelparse.validate(str(out)) == []
    with Saved(out) as s:
        assert s.chain(built.ids["P"].mipmap) == built.ids["P"].levels


def test_failure_leaves_the_document_as_it_was(write_doc: WriteDoc, tmp_path: Path) -> None:
    def bad_attribute(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        # Header lengths that do not add up to the value's length.
        conn.execute("UPDATE Offscreen SET Attribute=CAST(Attribute || X'00' AS BLOB) WHERE MainId=?",
                     (ids["Q"].level_offscreens[2],))

    path, built = write_doc(doc(1000, 800), damage_db=bad_attribute)
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    before = save(w, tmp_path, "before.orvel")
    with pytest.raises(RuntimeError, match="^retargetAttribute failed$"):
        w.resize_canvas(2048, 2048, 300.0)
    with Saved(before) as b, Saved(save(w, tmp_path)) as a:
        assert a.dump() == b.dump()


@pytest.mark.parametrize("width, height, message", [(0, 100, "canvas size must be at least 1x1"),
                                                    (100, 0, "canvas size must be at least 1x1"),
                                                    (65536, 16385, "canvas size too large")])
def test_unusable_sizes_are_refused(write_doc: WriteDoc, tmp_path: Path, width: int, height: int, message: str) -> None:
    path, built = write_doc(doc(300, 300))
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    with pytest.raises(RuntimeError) as e:
        w.resize_canvas(width, height)
    assert str(e.value) == message
