"""delete_layer: the tree and the current layer stay consistent, everything a layer owns
(image and mask mipmaps, thumbnails, other rasters, chunks) goes with it, a folder goes
with its whole contents, and refusals change nothing."""

import sqlite3
from collections.abc import Container, Iterable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Literal, Protocol, Unpack

import pytest

import orvelbuild as ob
from fixture_types import BuildHooks, WriteDoc
from orvelbuild.saved import Saved

if TYPE_CHECKING:
    import orvelparse
else:
    orvelparse = pytest.importorskip("orvelparse")

W, H = 300, 200
OWNED = ("Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail")


class Delete(Protocol):
    """delete(doc, *names, **hooks) -> (Saved of the written result, built)."""

    def __call__(self, doc: ob.Doc, *names: str, **hooks: Unpack[BuildHooks]) -> tuple[Saved, ob.Built]: ...


def full(rgba: ob.Rgba) -> ob.Pixels:
    return ob.Pixels.fill(W, H, rgba)


def tree_doc(current: str | None = None) -> ob.Doc:
    """Root: A (mask, both thumbnails), B (text layer with an object raster), C, folder F
    holding G and folder H (holding I)."""
    return ob.Doc(W, H, current_layer=current, layers=[
        ob.Raster("A", full((255, 0, 0, 255)), thumbnail=True, mask=full((0, 0, 0, 99)), mask_thumbnail=True),
        ob.Raster("B", text="hello", text_bbox=(10, 20, 49, 29), object_raster=ob.Pixels.fill(40, 10, (9, 9, 9, 255))),
        ob.Raster("C", full((0, 0, 255, 255)), thumbnail=True),
        ob.Folder("F", [ob.Raster("G", full((1, 2, 3, 255))), ob.Folder("H", [ob.Raster("I", thumbnail=True)])]),
    ])


@pytest.fixture
def delete(write_doc: WriteDoc, tmp_path: Path) -> Iterator[Delete]:
    """delete(doc, *names, **hooks) -> (Saved of the written result, built): deletes layers in order."""
    opened: list[Saved] = []

    def run(doc: ob.Doc, *names: str, **hooks: Unpack[BuildHooks]) -> tuple[Saved, ob.Built]:
        path, built = write_doc(doc, **hooks)
        w = orvelparse.OrvelWriter()
        assert w.load(str(path))
        for n in names:
            assert w.delete_layer(built.ids[n].layer) is True
        out = tmp_path / "out.orvel"
        w.save(str(out))
        assert orvelparse.validate(str(out)) == []
        s = Saved(out)
        opened.append(s)
        return s, built

    yield run
    for s in opened:
        s.close()


def names_of(built: ob.Built, ids: Iterable[int]) -> list[str]:
    by_id = {lid.layer: n for n, lid in built.ids.layers.items()}
    return [by_id[i] for i in ids]


def owned_chunks(built: ob.Built, names: Container[str | None]) -> set[str | None]:
    return {c.ext_id for c in built.chunks if isinstance(c, ob.ExtaChunk) and c.owner and c.owner[0] in names}


CASES = [
    # (case, deleted, folder read, its children afterwards, layers gone)
    ("first of the root", "A", "root", ["B", "C", "F"], ["A"]),
    ("middle of the root", "B", "root", ["A", "C", "F"], ["B"]),
    ("last of the root, a folder with contents", "F", "root", ["A", "B", "C"], ["F", "G", "H", "I"]),
    ("first of a folder", "G", "F", ["H"], ["G"]),
    ("last of a folder", "H", "F", ["G"], ["H", "I"]),
    ("only child of a folder", "I", "H", [], ["I"]),
]


@pytest.mark.parametrize("case, victim, folder, expected, gone", CASES, ids=[c[0] for c in CASES])
def test_deletion_keeps_the_tree_and_removes_what_the_layer_owns(delete: Delete, case: str, victim: str, folder: str,
                                                                 expected: list[str], gone: list[str]) -> None:
    s, built = delete(tree_doc(), victim)
    ids = built.ids
    folder_id = ids.root_folder if folder == "root" else ids[folder].layer
    assert names_of(built, s.children(folder_id)) == expected
    if not expected:
        assert s.value("SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", folder_id) == 0
    gone_ids = {ids[n].layer for n in gone}
    assert not s.ids("Layer") & gone_ids
    for table in OWNED:
        assert s.value(f"SELECT COUNT(*) FROM {table} WHERE LayerId IN ({','.join(map(str, gone_ids))})") == 0
    kept = set(ids.layers) - set(gone)
    assert not set(s.chunk_ids()) & owned_chunks(built, gone)
    assert set(s.chunk_ids()) == {c.ext_id for c in built.container().exta()} - owned_chunks(built, gone)
    for n in kept:
        assert ids[n].layer in s.ids("Layer")
        assert set(ids[n].all_offscreens()) <= s.ids("Offscreen")


def test_layer_with_mask_thumbnails_and_object_raster_leaves_no_rows_behind(delete: Delete) -> None:
    s, built = delete(tree_doc(), "A", "B")
    a, b = built.ids["A"], built.ids["B"]
    assert a.mask_mipmap and a.mask_thumbnail and b.object_offscreen
    assert not s.ids("Offscreen") & set(a.all_offscreens() + b.all_offscreens())
    assert not s.ids("Mipmap") & {a.mipmap, a.mask_mipmap, b.mipmap}
    assert not s.ids("MipmapInfo") & set(a.levels + a.mask_levels + b.levels)
    assert not s.ids("LayerThumbnail") & {a.thumbnail, a.mask_thumbnail}
    assert not set(s.chunk_ids()) & owned_chunks(built, {"A", "B"})


CURRENT = [
    # (case, current layer, deleted, current afterwards)
    ("the current layer: the last top-level layer becomes current", "A", ["A"], "F"),
    ("the last top-level layer while current", "F", ["F"], "C"),
    ("a layer inside a deleted folder was current", "I", ["F"], "C"),
    ("another layer: the current one stays", "A", ["B"], "A"),
    ("every top-level layer: the root folder becomes current", "C", ["A", "B", "F", "C"], "root"),
]


@pytest.mark.parametrize("case, current, deleted, expected", CURRENT, ids=[c[0] for c in CURRENT])
def test_current_layer(delete: Delete, case: str, current: str, deleted: list[str], expected: str) -> None:
    s, built = delete(tree_doc(current=current), *deleted)
    want = built.ids.root_folder if expected == "root" else built.ids[expected].layer
    assert s.value("SELECT CanvasCurrentLayer FROM Canvas") == want


def test_deleting_everything_leaves_an_empty_root(delete: Delete) -> None:
    s, built = delete(tree_doc(), "A", "B", "C", "F")
    assert s.children(built.ids.root_folder) == []
    assert s.ids("Layer") == {built.ids.root_folder}
    assert set(s.chunk_ids()) == {c.ext_id for c in built.container().exta()} - owned_chunks(
        built, set(built.ids.layers))


def test_deleted_layers_are_gone_for_the_reader(delete: Delete, tmp_path: Path) -> None:
    s, built = delete(tree_doc(), "B", "H")
    path = tmp_path / "read.orvel"
    path.write_bytes(s.data)
    f = orvelparse.OrvelFile()
    assert f.load(str(path))
    assert [layer.name for layer in f.layers] == ["A", "C", "G", "F"]
    assert f.layer_image(1, "image") == full((0, 0, 255, 255)).to_bgra()


REFUSALS = [
    ("the root folder", "root", "cannot delete the root folder"),
    ("an id that names no layer", 999, "no such layer"),
    ("a negative id", -1, "no such layer"),
    ("id 0", 0, "no such layer"),
]


@pytest.mark.parametrize("case, target, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_change_nothing(write_doc: WriteDoc, tmp_path: Path, case: str, target: Literal["root"] | int,
                                 message: str) -> None:
    path, built = write_doc(tree_doc())
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    w.save(str(tmp_path / "before.orvel"))
    with pytest.raises(RuntimeError) as e:
        w.delete_layer(built.ids.root_folder if target == "root" else target)
    assert str(e.value) == message
    w.save(str(tmp_path / "after.orvel"))
    with Saved(tmp_path / "before.orvel") as before, Saved(tmp_path / "after.orvel") as after:
        assert after.dump() == before.dump()


def test_folder_whose_contents_loop_is_refused(write_doc: WriteDoc, tmp_path: Path) -> None:
    def loop(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", (ids["G"].layer, ids["H"].layer))

    path, built = write_doc(tree_doc(), damage_db=loop)
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    w.save(str(tmp_path / "before.orvel"))
    with pytest.raises(RuntimeError) as e:
        w.delete_layer(built.ids["F"].layer)
    assert str(e.value) == f"layers below #{built.ids['F'].layer} do not form a tree; nothing deleted"
    w.save(str(tmp_path / "after.orvel"))
    with Saved(tmp_path / "before.orvel") as before, Saved(tmp_path / "after.orvel") as after:
        assert after.dump() == before.dump()


def test_failure_while_deleting_rolls_back_rows_and_chunks(write_doc: WriteDoc, tmp_path: Path) -> None:
    def keep(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("CREATE TRIGGER keep BEFORE DELETE ON Layer BEGIN SELECT RAISE(ABORT, 'keep layers'); END")

    path, built = write_doc(tree_doc(), damage_db=keep)
    w = orvelparse.OrvelWriter()
    assert w.load(str(path))
    w.save(str(tmp_path / "before.orvel"))
    with pytest.raises(RuntimeError, match="^keep layers$"):
        w.delete_layer(built.ids["A"].layer)
    w.save(str(tmp_path / "after.orvel"))
    with Saved(tmp_path / "before.orvel") as before, Saved(tmp_path / "after.orvel") as after:
        assert after.dump() == before.dump()
