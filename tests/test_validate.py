"""validate() on documents damaged in every way it checks: exact lines, in the order of the
checks; the builder's own reference checker is the second opinion where it applies."""

import sqlite3
from collections.abc import Callable
from pathlib import Path
from typing import TypeAlias, Unpack

import pytest

import orvelbuild as ob
import orvelparse
from fixture_types import BuildHooks, WriteBytes, WriteDoc

W, H = 300, 200
CRASH = "(Orvel walks past the end and crashes)"

DamageDb: TypeAlias = Callable[[sqlite3.Connection, ob.DocIds], None]


def sample_doc(**kw: Unpack[ob.DocOptions]) -> ob.Doc:
    return ob.Doc(W, H, layers=[
        ob.Raster("A", ob.painting(W, H, 1), thumbnail=True, mask=ob.painting(W, H, 2), mask_thumbnail=True),
        ob.Folder("F", [ob.Raster("B", ob.painting(W, H, 3)), ob.Raster("C")]),
        ob.Raster("D", ob.painting(W, H, 4), thumbnail=True),
    ], **kw)


def sql(*statements: str) -> DamageDb:
    """A damage_db hook running statements formatted with the layer ids (A, B, ... and root)."""
    def run(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        names = {n: ids[n] for n in "ABCDF"}
        names["root"] = ids.root
        for s in statements:
            conn.execute(s.format(**names))
    return run


def count_line(mipmap: int, declared: int, actual: int) -> str:
    return f"Mipmap #{mipmap}.MipmapCount={declared} != actual levels {actual} {CRASH}"


def every_layer_unreachable(ids: ob.DocIds) -> list[str]:
    every = [ids.root.layer] + [ids[n].layer for n in "AFBCD"]
    return [f"layer #{i} is unreachable from the tree" for i in sorted(every)]


# (name, doc keywords, damage, expected lines from ids, the builder's checker agrees)
Case: TypeAlias = tuple[str, ob.DocOptions, DamageDb | None, Callable[[ob.DocIds, int], list[str]], bool]
CASES: list[Case] = [
    ("sound", {}, None, lambda i, n: [], True),
    ("root_missing", {}, sql("UPDATE Canvas SET CanvasRootFolder=999"),
     lambda i, n: ["Canvas.CanvasRootFolder=999 is not in Layer"] + every_layer_unreachable(i), True),
    ("no_canvas_table", {}, sql("DROP TABLE Canvas"),
     lambda i, n: ["Canvas.CanvasRootFolder=0 is not in Layer"] + every_layer_unreachable(i), True),
    ("current_layer_deleted", {}, sql("UPDATE Canvas SET CanvasCurrentLayer=777"),
     lambda i, n: ["Canvas.CanvasCurrentLayer=777 is not in Layer (points at a deleted layer)"], True),
    ("current_layer_0", {}, sql("UPDATE Canvas SET CanvasCurrentLayer=0"), lambda i, n: [], True),
    ("sibling_loop", {}, sql("UPDATE Layer SET LayerNextIndex={A.layer} WHERE MainId={D.layer}"),
     lambda i, n: [f"layer sibling chain loops at #{i['A'].layer}"], True),
    ("next_missing", {}, sql("UPDATE Layer SET LayerNextIndex=99 WHERE MainId={B.layer}"),
     lambda i, n: ["chain points at missing layer #99", f"layer #{i['C'].layer} is unreachable from the tree"], True),
    ("child_shared", {}, sql("UPDATE Layer SET LayerFirstChildIndex={B.layer} WHERE MainId={A.layer}"),
     lambda i, n: [f"layer sibling chain loops at #{i['B'].layer}"], False),
    ("link_to_root", {}, sql("UPDATE Layer SET LayerNextIndex={root.layer} WHERE MainId={C.layer}"),
     lambda i, n: [f"layer sibling chain loops at #{i.root.layer}"], True),
    ("count_too_low", {}, sql("UPDATE Mipmap SET MipmapCount=2 WHERE MainId={A.mipmap}"),
     lambda i, n: [count_line(i["A"].mipmap, 2, len(i["A"].levels))], True),
    ("no_first_level", {}, sql("UPDATE Mipmap SET BaseMipmapInfo=0, MipmapCount=1 WHERE MainId={D.mipmap}"),
     lambda i, n: [count_line(i["D"].mipmap, 1, 0)], True),
    ("chain_loops", {}, sql("UPDATE MipmapInfo SET NextIndex={D.levels[0]} WHERE MainId={D.levels[2]}"),
     lambda i, n: [f"Layer #{i['D'].layer} mipmap chain does not terminate", count_line(i["D"].mipmap, len(i["D"].levels), 65)], True),
    ("chain_breaks", {}, sql("UPDATE MipmapInfo SET NextIndex=5555 WHERE MainId={B.levels[1]}"),
     lambda i, n: [f"Layer #{i['B'].layer} mipmap chain breaks at MipmapInfo #5555", count_line(i["B"].mipmap, len(i["B"].levels), 2)],
     True),
    ("level_offscreen_missing", {}, sql("UPDATE MipmapInfo SET Offscreen=4444 WHERE MainId={B.levels[1]}"),
     lambda i, n: [f"MipmapInfo #{i['B'].levels[1]}.Offscreen=4444 is missing"], True),
    ("render_mipmap_missing", {}, sql("UPDATE Layer SET LayerRenderMipmap=3333 WHERE MainId={C.layer}"),
     lambda i, n: [f"Layer #{i['C'].layer}.LayerRenderMipmap=3333 is not in Mipmap"], True),
    ("thumbnail_missing", {}, sql("UPDATE Layer SET LayerRenderThumbnail=2222 WHERE MainId={D.layer}"),
     lambda i, n: [f"Layer #{i['D'].layer}.LayerRenderThumbnail=2222 is missing"], True),
    ("thumbnail_offscreen_missing", {},
     sql("UPDATE LayerThumbnail SET ThumbnailOffscreen=1111 WHERE MainId={D.thumbnail}"),
     lambda i, n: [f"LayerThumbnail #{i['D'].thumbnail}.ThumbnailOffscreen=1111 is missing"], True),
    ("orphans", {}, sql("UPDATE Offscreen SET LayerId=9999 WHERE MainId IN ({B.level_offscreens[0]}, "
                        "{B.level_offscreens[1]})",
                        "UPDATE Mipmap SET LayerId=9999 WHERE MainId={C.mipmap}",
                        "UPDATE MipmapInfo SET LayerId=0 WHERE LayerId={C.layer}",
                        "UPDATE LayerThumbnail SET LayerId=-1"),
     lambda i, n: ["Offscreen has 2 orphan rows (LayerId not in Layer)",
                "Mipmap has 1 orphan rows (LayerId not in Layer)",
                f"MipmapInfo has {len(i['C'].levels)} orphan rows (LayerId not in Layer)",
                "LayerThumbnail has 3 orphan rows (LayerId not in Layer)"], True),
    ("orphan_check_without_column", {}, sql("ALTER TABLE Mipmap DROP COLUMN LayerId"), lambda i, n: [], True),
    ("block_data_null", {}, sql("UPDATE Offscreen SET BlockData=NULL WHERE MainId={C.offscreen}"),
     lambda i, n: ["Offscreen.BlockData must be stored as blob"], True),
    ("block_data_text", {}, sql("UPDATE Offscreen SET BlockData=CAST(BlockData AS TEXT) WHERE MainId={C.offscreen}"),
     lambda i, n: ["Offscreen.BlockData must be stored as blob"], True),
    ("external_id_blob", {}, sql("UPDATE ExternalChunk SET ExternalID=CAST(ExternalID AS BLOB) WHERE rowid=1"),
     lambda i, n: ["ExternalChunk.ExternalID must be stored as text"], True),
    ("extra_chunk_row", {}, sql("INSERT INTO ExternalChunk (ExternalID, Offset) VALUES ('x', 1)"),
     lambda i, n: [f"ExternalChunk has {n + 1} rows but the file has {n} chunks"], True),
    ("mask_count_wrong", {}, sql("UPDATE Mipmap SET MipmapCount=7 WHERE MainId={A.mask_mipmap}"),
     lambda i, n: [count_line(i["A"].mask_mipmap, 7, len(i["A"].mask_levels))], False),
    ("mask_chain_loops", {}, sql("UPDATE MipmapInfo SET NextIndex={A.mask_levels[1]} WHERE MainId={A.mask_levels[2]}"),
     lambda i, n: [f"Layer #{i['A'].layer} mipmap chain does not terminate", count_line(i["A"].mask_mipmap, len(i["A"].mask_levels), 65)],
     False),
    ("mask_mipmap_missing", {}, sql("UPDATE Layer SET LayerLayerMaskMipmap=8888 WHERE MainId={A.layer}"),
     lambda i, n: [f"Layer #{i['A'].layer}.LayerLayerMaskMipmap=8888 is not in Mipmap"], False),
    ("mask_level_offscreen_missing", {},
     sql("UPDATE MipmapInfo SET Offscreen=6666 WHERE MainId={A.mask_levels[0]}"),
     lambda i, n: [f"MipmapInfo #{i['A'].mask_levels[0]}.Offscreen=6666 is missing"], False),
    ("mask_thumbnail_missing", {}, sql("UPDATE Layer SET LayerLayerMaskThumbnail=7777 WHERE MainId={A.layer}"),
     lambda i, n: [f"Layer #{i['A'].layer}.LayerLayerMaskThumbnail=7777 is missing"], False),
    ("mask_thumbnail_offscreen_missing", {},
     sql("UPDATE LayerThumbnail SET ThumbnailOffscreen=5151 WHERE MainId={A.mask_thumbnail}"),
     lambda i, n: [f"LayerThumbnail #{i['A'].mask_thumbnail}.ThumbnailOffscreen=5151 is missing"], False),
    # Within a layer: render mipmap, render thumbnail, mask mipmap, mask thumbnail; layers in
    # row order; the steps in their fixed order.
    ("order", {}, sql("UPDATE Mipmap SET MipmapCount=9 WHERE MainId={A.mipmap}",
                      "UPDATE Layer SET LayerRenderThumbnail=2222 WHERE MainId={A.layer}",
                      "UPDATE Mipmap SET MipmapCount=8 WHERE MainId={A.mask_mipmap}",
                      "UPDATE Layer SET LayerLayerMaskThumbnail=7777 WHERE MainId={A.layer}",
                      "UPDATE Layer SET LayerRenderMipmap=3333 WHERE MainId={D.layer}",
                      "UPDATE Canvas SET CanvasCurrentLayer=777",
                      "UPDATE Layer SET LayerNextIndex=99 WHERE MainId={C.layer}",
                      "UPDATE Offscreen SET BlockData=NULL, LayerId=0 WHERE MainId={C.offscreen}"),
     lambda i, n: ["Canvas.CanvasCurrentLayer=777 is not in Layer (points at a deleted layer)",
                "chain points at missing layer #99",
                count_line(i["A"].mipmap, 9, len(i["A"].levels)),
                f"Layer #{i['A'].layer}.LayerRenderThumbnail=2222 is missing",
                count_line(i["A"].mask_mipmap, 8, len(i["A"].mask_levels)),
                f"Layer #{i['A'].layer}.LayerLayerMaskThumbnail=7777 is missing",
                f"Layer #{i['D'].layer}.LayerRenderMipmap=3333 is not in Mipmap",
                "Offscreen has 1 orphan rows (LayerId not in Layer)",
                "Offscreen.BlockData must be stored as blob"], False),
]


@pytest.mark.parametrize("name,doc_kw,hook,expected,builder_agrees", CASES, ids=[c[0] for c in CASES])
def test_damaged_documents(write_doc: WriteDoc, name: str, doc_kw: ob.DocOptions, hook: DamageDb | None,
                           expected: Callable[[ob.DocIds, int], list[str]], builder_agrees: bool) -> None:
    hooks: BuildHooks = {"damage_db": hook} if hook else {}
    path, built = write_doc(sample_doc(**doc_kw), **hooks)
    want = expected(built.ids, len(built.container().exta()))
    assert orvelparse.validate(str(path)) == want
    if builder_agrees:
        assert ob.check_references(built.data) == want


@pytest.mark.parametrize("levels,expected", [(64, []), (65, ["does not terminate"])])
def test_chain_length_limit(write_doc: WriteDoc, levels: int, expected: list[str]) -> None:
    path, built = write_doc(ob.Doc(W, H, layers=[ob.Raster("L", ob.painting(W, H, 1), levels=levels)]))
    want = [f"Layer #{built.ids['L'].layer} mipmap chain {e}" for e in expected]
    assert orvelparse.validate(str(path)) == want


def test_a_file_saved_unchanged_by_the_writer_is_sound(write_doc: WriteDoc, tmp_path: Path) -> None:
    path, _ = write_doc(sample_doc())
    w = orvelparse.OrvelWriter()
    w.load(str(path))
    w.save(str(tmp_path / "out.orvel"))
    assert orvelparse.validate(str(tmp_path / "out.orvel")) == []


def test_unloadable_files(write_bytes: WriteBytes, tmp_path: Path) -> None:
    assert orvelparse.validate(str(tmp_path / "missing.orvel")) == ["cannot load: cannot read file"]
    assert orvelparse.validate(str(write_bytes(b"VXFCHUNK" + bytes(20)))) == ["cannot load: not a .orvel file"]
    assert orvelparse.validate(str(tmp_path)) == ["cannot load: cannot read file"]


def test_lying_length_is_an_unloadable_file(write_doc: WriteDoc) -> None:
    _, built = write_doc(sample_doc())
    off = built.container().exta()[0].offset

    def lie(b: bytearray) -> None:
        b[off + 64:off + 72] = (2 ** 63).to_bytes(8, "big")

    path, _ = write_doc(sample_doc(), damage_bytes=lie)
    assert orvelparse.validate(str(path)) == ["cannot load: damaged file: external chunk extends past the end"]


def test_argument_must_be_a_path() -> None:
    with pytest.raises(TypeError):
        orvelparse.validate(5)  # type: ignore[arg-type]  # not a path, refused
