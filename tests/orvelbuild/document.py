"""Declarative documents (Doc, Raster, Folder) and build(), which turns one into file bytes."""

import hashlib
import os
import sqlite3
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import KW_ONLY, dataclass, field
from pathlib import Path
from typing import Literal, TypeAlias, TypedDict

from . import reader
from .attribute import Attribute, attribute_bytes, layout_fields
from .binary import BytesLike
from .blocks import TileCache, empty_records, encode_records, payload_from_records
from .container import (Chunk, Container, ExtaChunk, Owner, SqliChunk, chunk_offsets, container_bytes, exta_chunk,
                        foot_chunk, head_chunk, open_db, read_container, sqli_chunk)
from .filters import BBox, text_attributes
from .pixels import Pixels, Rgba, scale_nearest
from .png import png_encode
from .schema import SqlValue, create_tables, insert_row, new_database, serialize, table_columns

THUMBNAIL_MAX = 128
ELEM_SCHEME_TABLES = ("Canvas", "Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail")
# First MainId handed out per table; different bases make ids of different tables differ.
ID_BASES = {"Canvas": 1, "Layer": 2, "Mipmap": 3, "MipmapInfo": 4, "Offscreen": 5, "LayerThumbnail": 6}


# A mipmap level's (width, height).
Size: TypeAlias = tuple[int, int]


def mip_levels(width: int, height: int) -> list[Size]:
    """Level sizes: halve until two successive levels fit in one 256x256 block."""
    out: list[Size] = []
    w, h = width, height
    while True:
        out.append((w, h))

        def fits(s: Size) -> bool:
            return 1 <= s[0] <= 256 and 1 <= s[1] <= 256

        if len(out) >= 2 and fits(out[-1]) and fits(out[-2]):
            return out
        w = 1 if w < 2 else w // 2
        h = 1 if h < 2 else h // 2


def halving_levels(width: int, height: int, count: int) -> list[Size]:
    out: list[Size] = []
    w, h = width, height
    for _ in range(count):
        out.append((w, h))
        w = 1 if w < 2 else w // 2
        h = 1 if h < 2 else h // 2
    return out


def external_id(seed: int, n: int) -> str:
    """"extrnlid" + 32 upper-case hex digits, deterministic in (seed, n)."""
    return "extrnlid" + hashlib.md5(f"orvelbuild:{seed}:{n}".encode()).hexdigest().upper()


@dataclass
class _Node:
    """Settings every layer row has; keyword-only so subclasses keep their own positional fields."""
    name: str
    _: KW_ONLY
    composite: int = 0
    opacity: int = 256
    visible: bool = True
    clip: int = 0
    layer_type: int = 0
    mask: Pixels | None = None
    mask_flag: bool = True
    mask_layout: str = "alpha"
    mask_init_color: Rgba | int | None = None
    mask_thumbnail: Pixels | Literal[True] | None = None
    levels: int | Sequence[Size] | None = None
    lower_levels_data: bool = True
    extra: dict[str, SqlValue] = field(default_factory=dict)


@dataclass
class Raster(_Node):
    """A raster layer. pixels: Pixels placed at (x, y) on a transparent canvas."""
    pixels: Pixels | None = None
    x: int = 0
    y: int = 0
    layout: str = "rgba"
    init_color: Rgba | int | None = None
    thumbnail: Pixels | Literal[True] | None = None
    with_chunk: bool | None = None
    text: str | None = None
    text_bbox: BBox | None = None
    object_raster: Pixels | None = None
    filter: BytesLike | None = None
    empty_record_for_transparent: bool = True


@dataclass
class Folder(_Node):
    """A folder; children bottom to top. composite 30 is pass-through."""
    children: "Sequence[Raster | Folder]" = field(default_factory=list)
    folder_flag: int = 1


@dataclass
class Doc:
    """A document; layers are the root folder's children, bottom to top."""
    width: int
    height: int
    layers: Sequence[Raster | Folder] = field(default_factory=list)
    resolution: float = 72.0
    unit: int = 0
    canvas_size: tuple[float, float] | None = None
    root_mipmap: bool = True
    root_chunks: bool = True
    root_name: str = ""
    preview: Pixels | tuple[BytesLike, int, int] | None = None
    elem_scheme: bool | Mapping[str, int] | None = True
    current_layer: str | int | None = None
    header_length: int = 24
    head_payload: BytesLike | None = None
    footer_length: int = 0
    extra_tables_sql: Sequence[str] = ()
    pw_id: bool = True
    layer_extra_columns: bool = True
    extra_columns: bool = True
    text_column: bool = True
    thumbnail_refresh_columns: Sequence[str] = ("ThumbnailNeedRefresh", "NeedRefreshMask")
    canvas_extra: dict[str, SqlValue] = field(default_factory=dict)
    id_seed: int = 0


class DocOptions(TypedDict, total=False):
    """Doc's settings after width, height and layers, for helpers that pass them on (**kw)."""
    resolution: float
    unit: int
    canvas_size: tuple[float, float] | None
    root_mipmap: bool
    root_chunks: bool
    root_name: str
    preview: Pixels | tuple[BytesLike, int, int] | None
    elem_scheme: bool | Mapping[str, int] | None
    current_layer: str | int | None
    header_length: int
    head_payload: BytesLike | None
    footer_length: int
    extra_tables_sql: Sequence[str]
    pw_id: bool
    layer_extra_columns: bool
    extra_columns: bool
    text_column: bool
    thumbnail_refresh_columns: Sequence[str]
    canvas_extra: dict[str, SqlValue]
    id_seed: int


@dataclass
class MipmapIds:
    mipmap: int = 0
    levels: list[int] = field(default_factory=list)
    offscreens: list[int] = field(default_factory=list)
    external_ids: list[str] = field(default_factory=list)
    sizes: list[Size] = field(default_factory=list)
    with_chunk: list[bool] = field(default_factory=list)


@dataclass
class LayerIds:
    """Every id the builder gave one layer (0 / [] / None where it has none)."""
    name: str
    layer: int
    kind: str
    parent: int = 0
    children: list[int] = field(default_factory=list)
    mipmap: int = 0
    levels: list[int] = field(default_factory=list)
    level_offscreens: list[int] = field(default_factory=list)
    level_external_ids: list[str] = field(default_factory=list)
    level_sizes: list[Size] = field(default_factory=list)
    thumbnail: int = 0
    thumbnail_offscreen: int = 0
    thumbnail_external_id: str | None = None
    mask_mipmap: int = 0
    mask_levels: list[int] = field(default_factory=list)
    mask_offscreens: list[int] = field(default_factory=list)
    mask_external_ids: list[str] = field(default_factory=list)
    mask_thumbnail: int = 0
    mask_thumbnail_offscreen: int = 0
    mask_thumbnail_external_id: str | None = None
    object_offscreen: int = 0
    object_external_id: str | None = None

    @property
    def offscreen(self) -> int:
        """Offscreen of the 100% level (0 for folders)."""
        return self.level_offscreens[0] if self.level_offscreens else 0

    @property
    def external_id(self) -> str | None:
        return self.level_external_ids[0] if self.level_external_ids else None

    def all_offscreens(self) -> list[int]:
        ids = self.level_offscreens + self.mask_offscreens
        ids += [i for i in (self.thumbnail_offscreen, self.mask_thumbnail_offscreen, self.object_offscreen) if i]
        return ids


@dataclass
class DocIds:
    canvas: int
    root: LayerIds
    layers: dict[str, LayerIds]
    flat: list[LayerIds]
    preview: int = 0

    def __getitem__(self, name: str) -> LayerIds:
        return self.layers[name]

    @property
    def root_folder(self) -> int:
        return self.root.layer


class Built:
    """Result of build(): the file bytes, the final chunk list and all ids."""

    def __init__(self, data: bytes, chunks: list[Chunk], ids: DocIds, doc: Doc) -> None:
        self.data = data
        self.chunks = chunks
        self.ids = ids
        self.doc = doc

    def write(self, path: str | os.PathLike[str]) -> Path:
        Path(path).write_bytes(self.data)
        return Path(path)

    def container(self) -> Container:
        return read_container(self.data)

    def db(self) -> sqlite3.Connection:
        return open_db(self.data)

    def layer_pixels(self, name: str, mask: bool = False) -> Pixels:
        """The 100% level (or mask level) of a layer, decoded from the built bytes."""
        return reader.layer_pixels(self.data, None, self.ids[name].layer, mask=mask)

    def offscreen_pixels(self, offscreen_id: int) -> Pixels:
        return reader.decode_offscreen(self.data, None, offscreen_id)

    def attribute(self, offscreen_id: int, strict: bool = True) -> Attribute:
        """The parsed Offscreen.Attribute of one offscreen of the built file."""
        conn = self.db()
        try:
            return reader.offscreen_attribute(conn, offscreen_id, strict)
        finally:
            conn.close()


class _Builder:
    def __init__(self, doc: Doc) -> None:
        self.doc = doc
        self.conn = new_database()
        self.columns = table_columns(pw_id=doc.pw_id, refresh_columns=tuple(doc.thumbnail_refresh_columns),
                                     text_column=doc.text_column, extra_columns=doc.extra_columns,
                                     layer_extra_columns=doc.layer_extra_columns)
        create_tables(self.conn, self.columns)
        for sql in doc.extra_tables_sql:
            self.conn.executescript(sql)
        self.next_ids = dict(ID_BASES)
        self.max_ids: dict[str, int] = {}
        self.ext_count = 0
        self.exta: list[ExtaChunk] = []
        self.cache = TileCache()
        self.canvas_id = self.alloc("Canvas")

    def alloc(self, table: str) -> int:
        v = self.next_ids.get(table, 1)
        self.next_ids[table] = v + 1
        self.max_ids[table] = max(self.max_ids.get(table, 0), v)
        return v

    def new_external_id(self) -> str:
        self.ext_count += 1
        return external_id(self.doc.id_seed, self.ext_count)

    def insert(self, table: str, values: Mapping[str, SqlValue], row_id: int) -> None:
        insert_row(self.conn, table, self.columns[table], values, row_id)

    # --- rasters ---

    def offscreen(self, off_id: int, layer_id: int, width: int, height: int, layout: str, records: Sequence[bytes],
                  *, init_color: Rgba | int | None = None, with_chunk: bool = True,
                  owner: Owner | None = None) -> str:
        """Offscreen row (and its chunk when with_chunk) for the given block records; the chunk's
        owner is (layer name, role, level) with role "level", "mask", "thumbnail",
        "mask_thumbnail" or "object"."""
        ext = self.new_external_id()
        attr = attribute_bytes(width, height, **layout_fields(layout), init_color=init_color,
                               block_sizes=[len(r) for r in records])
        self.insert("Offscreen", {"MainId": off_id, "CanvasId": self.canvas_id, "LayerId": layer_id,
                                  "Attribute": attr, "BlockData": ext.encode("ascii")}, off_id)
        if with_chunk:
            chunk = exta_chunk(ext, payload_from_records(records))
            chunk.owner = owner
            self.exta.append(chunk)
        return ext

    def mipmap(self, layer_id: int, sizes: Sequence[Size], level0: Pixels | None, layout: str, *,
               init_color: Rgba | int | None = None, with_chunk: bool = True, lower_levels_data: bool = True,
               empty_record_for_transparent: bool = True,
               owner: tuple[str | None, str] = ("", "level")) -> MipmapIds:
        m = MipmapIds(mipmap=self.alloc("Mipmap"), sizes=list(sizes))
        for _ in sizes:
            m.offscreens.append(self.alloc("Offscreen"))
            m.levels.append(self.alloc("MipmapInfo"))
        for i, (w, h) in enumerate(sizes):
            if i == 0 and level0 is not None:
                records = encode_records(level0, layout, cache=self.cache,
                                         empty_record_for_transparent=empty_record_for_transparent)
            else:
                records = empty_records(w, h)
            chunk = with_chunk if i == 0 else lower_levels_data
            m.external_ids.append(self.offscreen(m.offscreens[i], layer_id, w, h, layout, records,
                                                 init_color=init_color, with_chunk=chunk,
                                                 owner=owner + (i,)))
            m.with_chunk.append(chunk)
            self.insert("MipmapInfo", {"MainId": m.levels[i], "CanvasId": self.canvas_id, "LayerId": layer_id,
                                       "ThisScale": 100.0 / 2 ** i, "Offscreen": m.offscreens[i],
                                       "NextIndex": m.levels[i + 1] if i + 1 < len(sizes) else 0},
                        m.levels[i])
        self.insert("Mipmap", {"MainId": m.mipmap, "CanvasId": self.canvas_id, "LayerId": layer_id,
                               "MipmapCount": len(sizes), "BaseMipmapInfo": m.levels[0] if m.levels else 0},
                    m.mipmap)
        return m

    def thumbnail(self, layer_id: int, px: Pixels, owner: Owner) -> tuple[int, int, str]:
        th_id = self.alloc("LayerThumbnail")
        off_id = self.alloc("Offscreen")
        ext = self.offscreen(off_id, layer_id, px.width, px.height, "rgba", encode_records(px, cache=self.cache),
                             owner=owner)
        values: dict[str, SqlValue] = {"MainId": th_id, "CanvasId": self.canvas_id, "LayerId": layer_id,
                                       "ThumbnailOffscreen": off_id}
        for c in self.doc.thumbnail_refresh_columns:
            values[c] = 0
        self.insert("LayerThumbnail", values, th_id)
        return th_id, off_id, ext

    def level_sizes(self, node: "_Node") -> list[Size]:
        if node.levels is None:
            return mip_levels(self.doc.width, self.doc.height)
        if isinstance(node.levels, int):
            return halving_levels(self.doc.width, self.doc.height, node.levels)
        return [(w, h) for w, h in node.levels]

    def canvas_image(self, px: Pixels | None, x: int = 0, y: int = 0) -> Pixels | None:
        w, h = self.doc.width, self.doc.height
        if px is None:
            return None
        if (px.width, px.height, x, y) == (w, h, 0, 0):
            return px
        return Pixels(w, h).paste(px, x, y)

    def mask_rows(self, ids: LayerIds, node: "_Node", sizes: Sequence[Size]) -> int:
        if node.mask is None:
            return 0
        m = self.mipmap(ids.layer, sizes, self.canvas_image(node.mask), node.mask_layout,
                        init_color=node.mask_init_color, lower_levels_data=node.lower_levels_data,
                        owner=(node.name, "mask"))
        ids.mask_mipmap, ids.mask_levels = m.mipmap, m.levels
        ids.mask_offscreens, ids.mask_external_ids = m.offscreens, m.external_ids
        if node.mask_thumbnail is not None:
            px = node.mask_thumbnail
            if px is True:
                px = _small(self.canvas_image(node.mask), self.doc.width, self.doc.height)
            ids.mask_thumbnail, ids.mask_thumbnail_offscreen, ids.mask_thumbnail_external_id = \
                self.thumbnail(ids.layer, px, (node.name, "mask_thumbnail", 0))
        return 2 if node.mask_flag else 0

    def layer_row(self, ids: LayerIds, node: "_Node", *, layer_type: int, folder: int, first_child: int,
                  next_id: int, current: bool) -> None:
        values: dict[str, SqlValue] = {
            "MainId": ids.layer, "CanvasId": self.canvas_id, "LayerName": node.name,
            "LayerType": layer_type, "LayerClip": node.clip, "LayerOpacity": node.opacity,
            "LayerComposite": node.composite, "LayerVisibility": 1 if node.visible else 0,
            "LayerFolder": folder, "LayerNextIndex": next_id, "LayerFirstChildIndex": first_child,
            "LayerRenderMipmap": ids.mipmap, "LayerLayerMaskMipmap": ids.mask_mipmap,
            "LayerRenderThumbnail": ids.thumbnail, "LayerLayerMaskThumbnail": ids.mask_thumbnail}
        names = {c for c, _ in self.columns["Layer"]}
        if "LayerSelect" in names:
            values["LayerSelect"] = 1 if current else 0
        if isinstance(node, Raster):
            if node.text is not None and "TextLayerString" in names:
                values["TextLayerString"] = node.text
            if node.text_bbox is not None:
                values["TextLayerAttributes"] = text_attributes(node.text_bbox)
            if node.filter is not None:
                values["FilterLayerInfo"] = bytes(node.filter)
        values.update(node.extra)
        self.insert("Layer", values, ids.layer)

    def raster(self, ids: LayerIds, node: Raster, next_id: int, current: bool) -> None:
        sizes = self.level_sizes(node)
        ids.level_sizes = sizes
        level0 = None if node.filter is not None else self.canvas_image(node.pixels, node.x, node.y)
        with_chunk = node.with_chunk
        if with_chunk is None:
            with_chunk = not (node.object_raster is not None and node.pixels is None)
        m = self.mipmap(ids.layer, sizes, level0, node.layout, init_color=node.init_color,
                        with_chunk=with_chunk, lower_levels_data=node.lower_levels_data,
                        empty_record_for_transparent=node.empty_record_for_transparent,
                        owner=(node.name, "level"))
        ids.mipmap, ids.levels, ids.level_offscreens, ids.level_external_ids = \
            m.mipmap, m.levels, m.offscreens, m.external_ids
        layer_type = node.layer_type | self.mask_rows(ids, node, sizes)
        if node.filter is not None:
            layer_type |= 4096
        if node.thumbnail is not None:
            px = node.thumbnail
            if px is True:
                px = _small(level0, self.doc.width, self.doc.height)
            ids.thumbnail, ids.thumbnail_offscreen, ids.thumbnail_external_id = \
                self.thumbnail(ids.layer, px, (node.name, "thumbnail", 0))
        if node.object_raster is not None:
            ids.object_offscreen = self.alloc("Offscreen")
            ids.object_external_id = self.offscreen(ids.object_offscreen, ids.layer, node.object_raster.width,
                                                    node.object_raster.height, "rgba",
                                                    encode_records(node.object_raster, cache=self.cache),
                                                    owner=(node.name, "object", 0))
        self.layer_row(ids, node, layer_type=layer_type, folder=0, first_child=0, next_id=next_id,
                       current=current)

    def folder(self, ids: LayerIds, node: Folder, next_id: int, current: bool) -> None:
        ids.level_sizes = []
        layer_type = node.layer_type | self.mask_rows(ids, node, self.level_sizes(node))
        first = ids.children[0] if ids.children else 0
        self.layer_row(ids, node, layer_type=layer_type, folder=node.folder_flag, first_child=first,
                       next_id=next_id, current=current)

    # --- tree ---

    def assign_ids(self, nodes: Iterable[Raster | Folder], parent: int,
                   out: list[tuple[Raster | Folder, LayerIds]]) -> list[LayerIds]:
        """Layer ids in declaration order, folders before their contents."""
        result = []
        for node in nodes:
            kind = "folder" if isinstance(node, Folder) else "raster"
            ids = LayerIds(name=node.name, layer=self.alloc("Layer"), kind=kind, parent=parent)
            out.append((node, ids))
            result.append(ids)
            if isinstance(node, Folder):
                ids.children = [c.layer for c in self.assign_ids(node.children, ids.layer, out)]
        return result

    def build_rows(self) -> DocIds:
        doc = self.doc
        root = LayerIds(name=doc.root_name, layer=self.alloc("Layer"), kind="root")
        pairs: list[tuple[Raster | Folder, LayerIds]] = []
        top = self.assign_ids(doc.layers, root.layer, pairs)
        root.children = [t.layer for t in top]
        by_name = {}
        for _node, ids in pairs:
            by_name[ids.name] = ids
        current = doc.current_layer
        if current is None:
            current_id = top[-1].layer if top else root.layer
        elif isinstance(current, str):
            current_id = by_name[current].layer
        else:
            current_id = int(current)
        # Root folder first, then every layer in declaration order.
        if doc.root_mipmap:
            sizes = mip_levels(doc.width, doc.height)
            m = self.mipmap(root.layer, sizes, None, "rgba", with_chunk=doc.root_chunks,
                            lower_levels_data=doc.root_chunks, owner=(None, "level"))
            root.mipmap, root.levels, root.level_offscreens, root.level_external_ids = \
                m.mipmap, m.levels, m.offscreens, m.external_ids
            root.level_sizes = sizes
        self.insert("Layer", {"MainId": root.layer, "CanvasId": self.canvas_id, "LayerName": doc.root_name,
                              "LayerType": 0, "LayerClip": 0, "LayerOpacity": 256, "LayerComposite": 0,
                              "LayerVisibility": 1, "LayerFolder": 1, "LayerNextIndex": 0,
                              "LayerFirstChildIndex": root.children[0] if root.children else 0,
                              "LayerRenderMipmap": root.mipmap, "LayerLayerMaskMipmap": 0,
                              "LayerRenderThumbnail": 0, "LayerLayerMaskThumbnail": 0}, root.layer)
        siblings = {root.layer: root.children}
        for _node, ids in pairs:
            if ids.kind == "folder":
                siblings[ids.layer] = ids.children
        for node, ids in pairs:
            chain = siblings[ids.parent]
            pos = chain.index(ids.layer)
            next_id = chain[pos + 1] if pos + 1 < len(chain) else 0
            if isinstance(node, Folder):  # kind "folder"
                self.folder(ids, node, next_id, ids.layer == current_id)
            else:
                self.raster(ids, node, next_id, ids.layer == current_id)
        canvas_w, canvas_h = doc.canvas_size if doc.canvas_size is not None else (doc.width, doc.height)
        canvas: dict[str, SqlValue] = {
            "MainId": self.canvas_id, "CanvasUnit": doc.unit, "CanvasWidth": float(canvas_w),
            "CanvasHeight": float(canvas_h), "CanvasResolution": doc.resolution,
            "CanvasRootFolder": root.layer, "CanvasCurrentLayer": current_id}
        canvas.update(doc.canvas_extra)
        self.insert("Canvas", canvas, self.canvas_id)
        preview_id = self.preview()
        self.elem_scheme()
        flat: list[LayerIds] = []
        _flatten(root.children, {ids.layer: ids for _n, ids in pairs}, flat)
        return DocIds(canvas=self.canvas_id, root=root, layers=by_name, flat=flat, preview=preview_id)

    def preview(self) -> int:
        p = self.doc.preview
        if p is None:
            return 0
        data: BytesLike
        if isinstance(p, Pixels):
            data, w, h = png_encode(p), p.width, p.height
        else:
            data, w, h = p
        self.insert("CanvasPreview", {"MainId": 1, "CanvasId": self.canvas_id, "ImageType": 1,
                                      "ImageWidth": w, "ImageHeight": h, "ImageData": bytes(data)}, 1)
        return 1

    def elem_scheme(self) -> None:
        es = self.doc.elem_scheme
        if es is False or es is None:
            return
        if es is True:
            es = {t: self.max_ids.get(t, 0) for t in ELEM_SCHEME_TABLES}
        for i, (table, value) in enumerate(es.items(), 1):
            self.insert("ElemScheme", {"MainId": i, "TableName": table, "MaxIndex": value}, i)


def _flatten(children: Iterable[int], by_id: Mapping[int, LayerIds], out: list[LayerIds]) -> None:
    for cid in children:
        ids = by_id[cid]
        if ids.kind == "folder":
            _flatten(ids.children, by_id, out)
        out.append(ids)


def _small(px: Pixels | None, width: int, height: int) -> Pixels:
    """A thumbnail-sized copy of a canvas image (transparent when there is none)."""
    scale = max(width, height) / THUMBNAIL_MAX
    tw = max(1, round(width / scale)) if scale > 1 else width
    th = max(1, round(height / scale)) if scale > 1 else height
    if px is None:
        return Pixels(tw, th)
    return scale_nearest(px, tw, th)


def _sync_external_rows(conn: sqlite3.Connection, chunks: Sequence[Chunk], header_length: int,
                        row_ids: list[int | None]) -> list[int]:
    """Makes ExternalChunk hold one row per Exta chunk with its real offset; returns the offsets."""
    offsets = chunk_offsets(chunks, header_length)
    exta = [(ch, off) for ch, off in zip(chunks, offsets) if isinstance(ch, ExtaChunk)]
    for k, (ch, off) in enumerate(exta):
        if k < len(row_ids):
            conn.execute("UPDATE ExternalChunk SET Offset=? WHERE rowid=?", (off, row_ids[k]))
        else:
            cur = conn.execute("INSERT INTO ExternalChunk (ExternalID, Offset) VALUES (?, ?)", (ch.id_text, off))
            row_ids.append(cur.lastrowid)
    return [off for _ch, off in exta]


def build(doc: Doc, *, damage_db: Callable[[sqlite3.Connection, DocIds], object] | None = None,
          damage_chunks: Callable[[list[Chunk]], Iterable[Chunk] | None] | None = None,
          damage_bytes: Callable[[bytearray], BytesLike | None] | None = None) -> Built:
    """Builds a document. Hooks: damage_chunks(chunks) may edit the chunk list (or return a new
    one); damage_db(conn, ids) runs on the finished database before it is serialised;
    damage_bytes(bytearray) edits the final bytes (or returns new ones)."""
    b = _Builder(doc)
    ids = b.build_rows()
    chunks: list[Chunk] = [head_chunk(doc.head_payload), *b.exta, sqli_chunk(None), foot_chunk(doc.footer_length)]
    if damage_chunks is not None:
        replaced = damage_chunks(chunks)
        if replaced is not None:
            chunks = list(replaced)
    own_db = [ch for ch in chunks if isinstance(ch, SqliChunk) and ch.db is None]
    for ch in own_db:
        ch.db = b""
    row_ids: list[int | None] = []
    offsets = _sync_external_rows(b.conn, chunks, doc.header_length, row_ids)
    if damage_db is not None:
        damage_db(b.conn, ids)
    db = serialize(b.conn)
    # Offsets depend on the database size only when a database chunk precedes external chunks.
    for _ in range(8):
        for ch in own_db:
            ch.db = db
        new = [off for ch, off in zip(chunks, chunk_offsets(chunks, doc.header_length))
               if isinstance(ch, ExtaChunk)]
        if new == offsets:
            break
        offsets = _sync_external_rows(b.conn, chunks, doc.header_length, row_ids)
        db = serialize(b.conn)
    data = container_bytes(chunks, doc.header_length)
    if damage_bytes is not None:
        buf = bytearray(data)
        edited = damage_bytes(buf)
        data = bytes(buf if edited is None else edited)
    b.conn.close()
    return Built(data, chunks, ids, doc)
