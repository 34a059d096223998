"""set_layer_attr and set_pixels: stored values, messages, what a refused call leaves, and the
Python argument rules; results read back with the builder's reader."""

import sqlite3
from collections.abc import Callable
from pathlib import Path
from typing import TypeAlias, TypedDict, Unpack

import pytest
from typing_extensions import Buffer

import orvelbuild as ob
import orvelparse
from fixture_types import BuildHooks, WriteDoc

W, H = 600, 400

# The doc fixture: (writer, built, save()).
EditedDoc: TypeAlias = tuple[orvelparse.OrvelWriter, ob.Built, Callable[[], bytes]]
DamageDb: TypeAlias = Callable[[sqlite3.Connection, ob.DocIds], None]


class LayerAttrArgs(TypedDict, total=False):
    """set_layer_attr's keyword arguments after main_id."""
    name: str | bytes
    opacity: int
    visible: int
    composite: int
    clipping: int
    folder: int


def opaque(px: ob.Pixels) -> ob.Pixels:
    """The pixels with colour cleared wherever alpha is 0, as an empty block reads back."""
    out = px.copy()
    for i in range(3, len(out.data), 4):
        if out.data[i] == 0:
            out.data[i - 3:i] = b"\0\0\0"
    return out


def sample_doc(**kw: Unpack[ob.DocOptions]) -> ob.Doc:
    return ob.Doc(W, H, layers=[
        ob.Raster("Paper", ob.Pixels.fill(W, H, (250, 250, 240, 255)), thumbnail=True),
        ob.Folder("F", [ob.Raster("Ink", ob.painting(W, H, 1), thumbnail=True)]),
        ob.Raster("Grey", ob.painting(W, H, 4), layout="alpha"),
        ob.Raster("Top", ob.painting(W, H, 3)),
    ], **kw)


@pytest.fixture
def doc(write_doc: WriteDoc, tmp_path: Path) -> EditedDoc:
    """(writer, built, save()) where save() writes the writer's document and returns its bytes."""
    src, built = write_doc(sample_doc())
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    out = tmp_path / "out.orvel"

    def save() -> bytes:
        w.save(str(out))
        return out.read_bytes()

    return w, built, save


def layer_row(data: bytes, layer_id: int) -> tuple[ob.SqlValue, ...]:
    conn = ob.open_db(data)
    try:
        row: tuple[ob.SqlValue, ...] = conn.execute(
            "SELECT LayerName, LayerOpacity, LayerVisibility, LayerComposite, LayerClip, "
            "LayerFolder FROM Layer WHERE MainId=?", (layer_id,)).fetchone()
        return row
    finally:
        conn.close()


@pytest.mark.parametrize("kwargs,changes", [
    ({}, {}),
    ({"opacity": 256}, {1: 256}),
    ({"opacity": 255}, {1: 255}),
    ({"opacity": 0}, {1: 0}),
    ({"opacity": -1, "visible": -7}, {}),
    ({"visible": 0}, {2: 0}),
    ({"composite": 30}, {3: 30}),
    ({"clipping": 1}, {4: 1}),
    ({"folder": 1}, {5: 1}),
    ({"name": ""}, {0: ""}),
    ({"name": "Tinte \u00e9\u3042"}, {0: "Tinte \u00e9\u3042"}),
    ({"name": b"raw bytes"}, {0: "raw bytes"}),
    ({"name": 'a"] ; DROP TABLE Layer; --'}, {0: 'a"] ; DROP TABLE Layer; --'}),
    ({"name": "N", "opacity": 12, "visible": 0, "composite": 2, "clipping": 1, "folder": 0},
     {0: "N", 1: 12, 2: 0, 3: 2, 4: 1, 5: 0}),
])
def test_set_layer_attr_writes_what_is_given(doc: EditedDoc, kwargs: LayerAttrArgs,
                                             changes: dict[int, ob.SqlValue]) -> None:
    w, built, save = doc
    layer = built.ids["Top"].layer
    before = layer_row(save(), layer)
    assert w.set_layer_attr(layer, **kwargs) is True
    expected = list(before)
    for k, v in changes.items():
        expected[k] = v
    assert layer_row(save(), layer) == tuple(expected)


@pytest.mark.parametrize("layer", [99999, -5])
def test_set_layer_attr_on_a_missing_layer(doc: EditedDoc, layer: int) -> None:
    w, _, save = doc
    before = save()
    with pytest.raises(RuntimeError) as e:
        w.set_layer_attr(layer, opacity=1, name="x")
    assert str(e.value) == "no such layer"
    assert save() == before


def test_set_layer_attr_name_must_convert_like_a_str(doc: EditedDoc) -> None:
    w, built, save = doc
    before = save()
    with pytest.raises(TypeError, match=r"^set_layer_attr\(\): name must be str or bytes, not int$"):
        w.set_layer_attr(built.ids["Top"].layer, name=5)  # type: ignore[arg-type]  # a wrong type, refused
    assert save() == before


@pytest.mark.parametrize("kwargs", [{"opacity": 2 ** 63}, {"main_id": "1"}, {"visible": 1.5}])
def test_set_layer_attr_argument_types(doc: EditedDoc, kwargs: dict[str, object]) -> None:
    w, built, _ = doc
    args = {"main_id": built.ids["Top"].layer, **kwargs}
    with pytest.raises(TypeError):
        w.set_layer_attr(**args)  # type: ignore[arg-type]  # wrong types on purpose, refused


def test_a_statement_failure_reports_the_database_not_an_old_warning(write_doc: WriteDoc) -> None:
    """The load leaves a warning as the error text; the failing edit must not report it."""
    def drop_clip(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute("ALTER TABLE Layer DROP COLUMN LayerClip")

    src, built = write_doc(sample_doc(), damage_db=drop_clip,
                           damage_bytes=lambda b: b.__setitem__(slice(8, 16), bytes(8)))
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    with pytest.raises(RuntimeError) as e:
        w.set_layer_attr(built.ids["Top"].layer, opacity=5, clipping=1)
    assert str(e.value) == "no such column: LayerClip"
    # The opacity written before the failing column was undone.
    out = src.with_name("out.orvel")
    w.save(str(out))
    conn = ob.open_db(out.read_bytes())
    assert ob.scalar(conn, "SELECT LayerOpacity FROM Layer WHERE MainId=?", built.ids["Top"].layer) == 256


def test_set_pixels_replaces_the_full_size_level(doc: EditedDoc) -> None:
    w, built, save = doc
    ids = built.ids["Ink"]
    px = opaque(ob.painting(W, H, 9))
    before = ob.read_container(save())
    assert w.set_pixels(ids.layer, px.to_bgra(), W, H) is True
    data = save()
    c = ob.read_container(data)
    conn = ob.open_db(c)
    try:
        assert ob.layer_pixels(c, conn, ids.layer) == px
        # The level keeps its chunk id and its place; the thumbnail's chunk is gone; the
        # other chunks are untouched.
        expected = [e.ext_id for e in before.exta() if e.ext_id != ids.thumbnail_external_id]
        assert [e.ext_id for e in c.exta()] == expected
        for e in c.exta():
            if e.ext_id != ids.external_id:
                assert e.ext_id is not None
                assert e.data == before.external_data(e.ext_id)
        flags = conn.execute("SELECT ThumbnailNeedRefresh, NeedRefreshMask FROM LayerThumbnail WHERE MainId=?",
                             (ids.thumbnail,)).fetchone()
        assert flags == (50, 50)
        assert conn.execute("SELECT typeof(BlockData) FROM Offscreen WHERE MainId=?",
                            (ids.thumbnail_offscreen,)).fetchone() == ("blob",)
    finally:
        conn.close()
    assert ob.check_references(data) == []


def test_set_pixels_bgra_order(doc: EditedDoc) -> None:
    """BGRA (255, 0, 0, 255) is blue; the library stores RGBA (0, 0, 255, 255)."""
    w, built, save = doc
    ids = built.ids["Top"]
    bgra = bytes([255, 0, 0, 255]) * (W * H)
    assert w.set_pixels(ids.layer, bgra, W, H) is True
    assert ob.layer_pixels(save(), None, ids.layer).get(17, 5) == (0, 0, 255, 255)


@pytest.mark.parametrize("wrap", [bytes, bytearray, lambda b: memoryview(bytearray(b))])
def test_set_pixels_takes_any_contiguous_buffer(doc: EditedDoc, wrap: Callable[[bytes], Buffer]) -> None:
    w, built, save = doc
    px = opaque(ob.painting(W, H, 5))
    buf = wrap(px.to_bgra())
    assert w.set_pixels(built.ids["Top"].layer, buf, W, H) is True
    assert bytes(buf) == px.to_bgra()  # the caller's buffer is not changed
    assert ob.layer_pixels(save(), None, built.ids["Top"].layer) == px


def test_set_pixels_size_mismatch_changes_nothing(doc: EditedDoc) -> None:
    w, built, save = doc
    before = save()
    with pytest.raises(ValueError) as e:
        w.set_pixels(built.ids["Top"].layer, b"\0" * 10, 2, 2)
    assert str(e.value) == "pixel buffer size mismatch"
    with pytest.raises(ValueError):
        w.set_pixels(built.ids["Top"].layer, b"\0" * (W * H * 4 - 1), W, H)
    assert save() == before


def test_set_pixels_argument_types(doc: EditedDoc) -> None:
    w, built, _ = doc
    for args in [(built.ids["Top"].layer, 5, W, H), (built.ids["Top"].layer, b"", -1, H),
                 (built.ids["Top"].layer, b"", 2 ** 32, 1)]:
        with pytest.raises(TypeError):
            w.set_pixels(*args)  # type: ignore[arg-type]  # wrong types on purpose, refused


def damage(sql: str) -> DamageDb:
    def run(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute(sql.format(**{k: getattr(ids["Top"], k) for k in ("layer", "mipmap", "offscreen")}))
    return run


@pytest.mark.parametrize("layer,size,hook,message", [
    ("F", (W, H), None, "layer has no render mipmap"),
    (None, (W, H), None, "layer has no render mipmap"),
    ("Top", (H, W), None, "pixel size does not match the 100% mipmap"),
    ("Top", (W - 1, H), None, "pixel size does not match the 100% mipmap"),
    ("Grey", (W, H), None, "only RGBA planes supported"),
    ("Top", (W, H), damage("UPDATE Mipmap SET BaseMipmapInfo=0 WHERE MainId={mipmap}"), "no 100% mipmap level"),
    ("Top", (W, H), damage("UPDATE Offscreen SET Attribute=NULL WHERE MainId={offscreen}"),
     "offscreen has no Attribute"),
    ("Top", (W, H), damage("UPDATE Offscreen SET Attribute=X'' WHERE MainId={offscreen}"),
     "offscreen has no Attribute"),
    ("Top", (W, H), damage("UPDATE Offscreen SET Attribute=X'00112233' WHERE MainId={offscreen}"),
     "cannot parse Attribute"),
    ("Top", (W, H), damage("UPDATE Offscreen SET BlockData=NULL WHERE MainId={offscreen}"),
     "offscreen has no BlockData id"),
    ("Top", (W, H), damage("UPDATE Offscreen SET BlockData='' WHERE MainId={offscreen}"),
     "offscreen has no BlockData id"),
])
def test_set_pixels_refusals_change_nothing(write_doc: WriteDoc, tmp_path: Path, layer: str | None, size: tuple[int, int],
                                            hook: DamageDb | None, message: str) -> None:
    hooks: BuildHooks = {"damage_db": hook} if hook else {}
    src, built = write_doc(sample_doc(), **hooks)
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    w.save(str(tmp_path / "before.orvel"))
    layer_id = built.ids[layer].layer if layer else 424242
    with pytest.raises(RuntimeError) as e:
        w.set_pixels(layer_id, b"\xff" * (size[0] * size[1] * 4), *size)
    assert str(e.value) == message
    w.save(str(tmp_path / "after.orvel"))
    assert (tmp_path / "after.orvel").read_bytes() == (tmp_path / "before.orvel").read_bytes()


def test_set_pixels_adds_the_chunk_when_the_file_lacks_it(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, built = write_doc(ob.Doc(W, H, layers=[ob.Raster("Top", ob.painting(W, H, 3), with_chunk=False)]))
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    px = opaque(ob.painting(W, H, 6))
    w.set_pixels(built.ids["Top"].layer, px.to_bgra(), W, H)
    w.save(str(tmp_path / "out.orvel"))
    data = (tmp_path / "out.orvel").read_bytes()
    assert ob.read_container(data).exta()[-1].ext_id == built.ids["Top"].external_id
    assert ob.layer_pixels(data, None, built.ids["Top"].layer) == px


def test_refresh_flags_with_names_that_try_to_break_out(write_doc: WriteDoc, tmp_path: Path) -> None:
    """Only the columns whose name contains NeedRefresh (exact case) are set, each by its own
    quoted name; a name with ] or " changes nothing else."""
    columns = ('a]NeedRefresh', 'x"yNeedRefresh', "NeedRefresh", "needrefreshLower")
    src, built = write_doc(ob.Doc(W, H, layers=[ob.Raster("Top", ob.painting(W, H, 3), thumbnail=True)],
                                  thumbnail_refresh_columns=columns))
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    w.set_pixels(built.ids["Top"].layer, opaque(ob.painting(W, H, 8)).to_bgra(), W, H)
    w.save(str(tmp_path / "out.orvel"))
    conn = ob.open_db((tmp_path / "out.orvel").read_bytes())
    try:
        quoted = ", ".join(ob.schema.quote(c) for c in columns)
        assert conn.execute(f"SELECT {quoted} FROM LayerThumbnail").fetchall() == [(50, 50, 50, 0)]
    finally:
        conn.close()


def test_clone_with_columns_that_try_to_break_out(write_doc: WriteDoc, tmp_path: Path) -> None:
    """Row cloning copies columns named a] and x"y like any other."""
    def add_columns(conn: sqlite3.Connection, ids: ob.DocIds) -> None:
        conn.execute('ALTER TABLE Layer ADD COLUMN "a]" TEXT')
        conn.execute('ALTER TABLE Layer ADD COLUMN "x""y" BLOB')
        conn.execute('UPDATE Layer SET "a]"=\'kept]\', "x""y"=X\'0102\' WHERE MainId=?', (ids["Top"].layer,))

    src, built = write_doc(sample_doc(), damage_db=add_columns)
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    new = w.add_layer(built.ids["Top"].layer, "Copy")
    w.save(str(tmp_path / "out.orvel"))
    conn = ob.open_db((tmp_path / "out.orvel").read_bytes())
    try:
        assert conn.execute('SELECT "a]", typeof("x""y"), hex("x""y"), LayerName FROM Layer WHERE MainId=?',
                            (new,)).fetchone() == ("kept]", "blob", "0102", "Copy")
    finally:
        conn.close()
    assert orvelparse.validate(str(tmp_path / "out.orvel")) == []


def test_seeded_ids_never_reuse_an_id_of_the_document(write_doc: WriteDoc, tmp_path: Path) -> None:
    """Saving, loading again and seeding with the same seed must not give a new chunk the
    id an existing raster already uses."""
    src, built = write_doc(sample_doc())
    path = str(src)
    for _ in range(2):
        w = orvelparse.OrvelWriter()
        w.load(path)
        w.set_external_id_seed(7)
        w.add_layer(built.ids["Top"].layer, "Again", bgra=opaque(ob.painting(W, H, 2)).to_bgra(), width=W, height=H)
        w.save(path)
    data = src.read_bytes()
    c = ob.read_container(data)
    ids = [e.ext_id for e in c.exta()]
    assert len(ids) == len(set(ids))
    conn = ob.open_db(c)
    try:
        block_data = [r[0] for r in conn.execute("SELECT BlockData FROM Offscreen")]
    finally:
        conn.close()
    assert len(block_data) == len(set(block_data))
    assert orvelparse.validate(path) == []


def test_same_seed_gives_the_same_document(write_doc: WriteDoc, tmp_path: Path) -> None:
    src, built = write_doc(sample_doc())
    outs: list[list[str | None]] = []
    for k in range(2):
        w = orvelparse.OrvelWriter()
        w.load(str(src))
        w.set_external_id_seed(12345)
        w.add_layer(built.ids["Top"].layer, "New")
        out = tmp_path / f"{k}.orvel"
        w.save(str(out))
        outs.append([e.ext_id for e in ob.read_container(out.read_bytes()).exta()])
    assert outs[0] == outs[1]


@pytest.mark.parametrize("seed", [-1, 2 ** 64])
def test_seed_must_fit_64_unsigned_bits(seed: int) -> None:
    with pytest.raises(TypeError):
        orvelparse.OrvelWriter().set_external_id_seed(seed)


def test_add_layer_bgra_must_be_a_buffer(doc: EditedDoc) -> None:
    w, built, _ = doc
    with pytest.raises(TypeError) as e:
        w.add_layer(built.ids["Top"].layer, "X", bgra=5, width=1, height=1)  # type: ignore[arg-type]  # not a buffer, refused
    assert str(e.value) == "Object of type 'int' is not an instance of 'buffer'"


def test_editing_methods_on_a_fresh_writer() -> None:
    w = orvelparse.OrvelWriter()
    with pytest.raises(RuntimeError) as e:
        w.set_layer_attr(1)
    assert str(e.value) == "no such layer"
    with pytest.raises(RuntimeError) as e:
        w.set_pixels(1, b"\0" * 4, 1, 1)
    assert str(e.value) == "layer has no render mipmap"


def test_class_and_method_docstrings() -> None:
    W_ = orvelparse.OrvelWriter
    assert W_.__doc__ == ("Writer for .orvel files.\n"
                          "Rules Orvel enforces but a tolerant reader cannot see:\n"
                          " * Offscreen.BlockData is a BLOB, ExternalChunk.ExternalID is TEXT\n"
                          " * BlockCheckSum must be 0 (a wrong non-zero value is rejected)\n"
                          " * Mipmap.MipmapCount must equal the number of levels, or Orvel crashes")
    docs = {
        "save": "Recompute every chunk offset, update ExternalChunk, serialize the database and write the file. "
                "Returns the byte count.",
        "set_layer_attr": "Layer attributes (opacity is 0..256, **not 255**).",
        "set_pixels": "Replace the 100% mipmap of a layer. Also drops the stale thumbnail.",
        "add_layer": "Clone an existing layer as the template and add a new one. Returns the new Layer.MainId.",
        "set_canvas_preview": "Orvel shows this image the moment the file opens, so a stale one makes the canvas "
                              "look wrong until a layer is touched.",
        "resize_canvas": "Rebuild the canvas at a new size (mipmap chains grow or shrink). All block data is "
                         "dropped; the caller must put it back.",
        "set_external_id_seed": "Fix the random seed for new external ids (tests).",
    }
    for name, text in docs.items():
        assert getattr(W_, name).__doc__.split("\n\n", 1)[1].strip() == text
    for name in ("load", "delete_layer"):
        assert "\n\n" not in getattr(W_, name).__doc__.strip()
    assert orvelparse.validate.__doc__ is not None
    assert orvelparse.validate.__doc__.split("\n\n", 1)[1].strip() == (
        "Check referential integrity and return the list of problems (empty is good). Run this before opening "
        "a written file in Orvel.")
    # The documented methods first and in this order; additions come after them.
    members = [n for n in vars(W_) if not n.startswith("_")]
    assert members[:9] == ["load", "save", "set_layer_attr", "set_pixels", "add_layer", "delete_layer",
                       "set_canvas_preview", "resize_canvas", "set_external_id_seed"]


@pytest.mark.parametrize("dpi,expected", [((), 72.0), ((300,), 300.0), ((150.5,), 150.5)])
def test_resize_canvas_dpi_conversion(write_doc: WriteDoc, tmp_path: Path, dpi: tuple[float, ...], expected: float) -> None:
    src, _ = write_doc(sample_doc(resolution=72.0))
    w = orvelparse.OrvelWriter()
    w.load(str(src))
    assert w.resize_canvas(W // 2, H // 2, *dpi) is True
    w.save(str(tmp_path / "out.orvel"))
    conn = ob.open_db((tmp_path / "out.orvel").read_bytes())
    try:
        assert conn.execute("SELECT CanvasResolution FROM Canvas").fetchone()[0] == expected
    finally:
        conn.close()


def test_delete_layer_and_its_failure(doc: EditedDoc) -> None:
    w, built, save = doc
    assert w.delete_layer(built.ids["Top"].layer) is True
    assert "Top" not in [l["name"] for l in ob.flat_layers(ob.open_db(save()))]
    with pytest.raises(RuntimeError) as e:
        w.delete_layer(built.ids["Top"].layer)
    assert str(e.value) == "no such layer"


def test_set_canvas_preview_buffer_rules(doc: EditedDoc) -> None:
    w, _, save = doc
    before = save()
    with pytest.raises(ValueError) as e:
        w.set_canvas_preview(b"\0" * 15, 2, 2)
    assert str(e.value) == "pixel buffer size mismatch"
    assert save() == before
    assert w.set_canvas_preview(memoryview(bytearray(b"\x10\x20\x30\xff" * 4)), 2, 2) is True
    conn = ob.open_db(save())
    try:
        data, width, height = conn.execute("SELECT ImageData, ImageWidth, ImageHeight FROM CanvasPreview").fetchone()
    finally:
        conn.close()
    assert (width, height) == (2, 2)
    assert ob.png_decode(data).get(1, 1) == (0x30, 0x20, 0x10, 0xFF)
