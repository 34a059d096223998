"""orvelbuild: pure-Python builder and reader of .orvel test documents.

Independent of the C++ code (standard library only); every test document is made here.

Pixels
    Pixels(w, h, data=None)        RGBA straight alpha, bytearray .data
    Pixels.fill(w, h, rgba), Pixels.from_fn(w, h, fn), Pixels.from_bgra(w, h, bgra)
    .get(x, y) .set(x, y, rgba) .to_bgra() .crop(x, y, w, h) .paste(px, x, y) ==
    painting(w, h, seed, coverage=0.3)   deterministic painting-like content (fast at 4000x3000)

Documents
    build(Doc(300, 300, layers=[Raster("A", Pixels.fill(300, 300, (255, 0, 0, 255))),
                                Folder("F", [Raster("B"), Raster("C")])])).write(path)
    Doc(width, height, layers=[...bottom to top], resolution, unit, canvas_size, root_mipmap,
        preview (Pixels or (bytes, w, h)), elem_scheme (True / False / {table: MaxIndex}),
        current_layer (name or id), header_length, extra_tables_sql, pw_id,
        layer_extra_columns, extra_columns, text_column, thumbnail_refresh_columns, ...)
    Raster(name, pixels=None, x=0, y=0, layout="rgba"|"alpha"|"bits"|"bytes", init_color,
           visible, opacity (0..256), composite, clip, layer_type, mask (Pixels, alpha = mask
           value), mask_flag, mask_layout, thumbnail (Pixels or True), levels (None: mip rule,
           int: that many), lower_levels_data, with_chunk, text, text_bbox, object_raster,
           filter (record bytes), empty_record_for_transparent, extra={column: value})
    Folder(name, children, composite (30 = pass-through), opacity, visible, clip, mask, extra,
           folder_flag, layer_type, levels)
    The settings both share (composite ... extra) are keyword-only.
    with_chunk None (default) means True unless the layer has an object_raster and no pixels.
    build(doc, damage_db=fn(conn, ids), damage_chunks=fn(chunks), damage_bytes=fn(bytearray))
        -> Built: .data .write(path) .chunks .ids .db() .container() .layer_pixels(name)
                  .offscreen_pixels(id) .attribute(id)
    Hooks: damage_chunks gets [head, exta..., sqli (database filled in later), foot] and may
    edit, reorder, add or return a new list; every ExtaChunk made by build has .owner =
    (layer name, "level"|"mask"|"thumbnail"|"mask_thumbnail"|"object", level) (name None
    for the root folder); find_chunk(chunks, owner=...). ExternalChunk then gets one row per
    ExtaChunk of the final list with its real offset. damage_db(conn, ids) runs after that,
    just before the database is serialised; damage_bytes edits the finished file.
    Built.ids: .canvas .root (LayerIds of the root folder) .flat (reader order) ["name"] ->
        LayerIds(layer, mipmap, levels, level_offscreens, level_external_ids, thumbnail,
        thumbnail_offscreen, mask_mipmap, mask_levels, mask_offscreens, object_offscreen, ...)
    filter_record(type, params_i32, n=None), tone_curve_record(points, n=None, k=None),
    text_attributes(bbox), mip_levels(w, h), external_id(seed, n)
    nested_folders(depth, innermost, each=None, composite=0) -> (flat layers, damage_db hook)
        folders thousands deep, built flat and linked into one chain by the hook

Formats (both directions)
    attribute_bytes(w, h, ...) / parse_attribute(bytes, strict=True) -> dict
    encode_layout(tile, layout) / decode_layout(raw, w, h, layout, plane_bytes)
    block_record(index, raw=None, ...damage knobs), trailers(n), payload_from_records(records)
    encode_records(pixels, layout), decode_payload(data, attr_dict) -> [(index, Pixels|None)]
    Chunk(tag, payload), head_chunk(), exta_chunk(id, data), sqli_chunk(db), foot_chunk(),
    find_chunk(chunks, ext_id=None, owner=None)
    container_bytes(chunks, header_length=24) / read_container(data) -> Container, open_db(data)
    png_encode(pixels) / png_decode(data)

Reading back
    decode_offscreen(data, conn, offscreen_id), layer_pixels(data, conn, layer_id_or_name,
    mask=False), flat_layers(conn), check_references(data) -> problem lines,
    check_offsets(data)
"""

from .attribute import (LAYOUTS, Attribute, AttributeArgs, LayoutFields, attribute_bytes, layout_fields, layout_of,
                        parse_attribute, rgba_word)
from .binary import BytesLike
from .blocks import (BlockRecord, DecodedBlock, RecordKnobs, TileCache, assemble_blocks, block_record, decode_layout,
                     decode_payload, empty_records, encode_layout, encode_records, layout_size, parse_block_record, parse_trailers,
                     payload_from_records, rgba_size, trailers)
from .container import (Chunk, Container, ExtaChunk, FootChunk, HeadChunk, Owner, SqliChunk, chunk_offsets,
                        container_bytes, exta_chunk, find_chunk, foot_chunk, head_chunk, open_db, read_container,
                        sqli_chunk)
from .document import (Built, Doc, DocIds, DocOptions, Folder, LayerIds, Raster, build, external_id,
                       halving_levels, mip_levels)
from .filters import BBox, filter_record, text_attributes, tone_curve_record
from .nesting import LinkHook, nested_folders
from .pixels import Pixels, Rgba, painting, scale_nearest
from .png import png_chunks, png_decode, png_encode
from .reader import (FlatLayer, check_offsets, check_references, decode_offscreen, flat_layers, layer_pixels,
                     mipmap_levels, scalar, top_offscreen)
from .schema import SqlValue, table_columns

# Spelled out so that type checkers see what the package exports: every public name above and
# the submodules.
__all__ = [
    "Attribute", "AttributeArgs", "BBox", "BlockRecord", "Built", "BytesLike", "Chunk", "Container", "DecodedBlock",
    "Doc", "DocIds", "DocOptions", "ExtaChunk", "FlatLayer", "Folder", "FootChunk", "HeadChunk", "LAYOUTS",
    "LayerIds", "LayoutFields", "LinkHook", "Owner", "Pixels", "Raster", "RecordKnobs", "Rgba", "SqlValue",
    "SqliChunk", "TileCache", "assemble_blocks", "attribute", "attribute_bytes", "binary", "block_record", "blocks",
    "build", "check_offsets", "check_references", "chunk_offsets", "container", "container_bytes", "decode_layout",
    "decode_offscreen", "decode_payload", "document", "empty_records", "encode_layout", "encode_records",
    "exta_chunk", "external_id", "filter_record", "filters", "find_chunk", "flat_layers", "foot_chunk",
    "halving_levels", "head_chunk", "layer_pixels", "layout_fields", "layout_of", "layout_size", "mip_levels",
    "mipmap_levels", "nested_folders", "nesting", "open_db", "painting", "parse_attribute", "parse_block_record",
    "parse_trailers", "payload_from_records", "pixels", "png", "png_chunks", "png_decode", "png_encode",
    "read_container", "reader", "rgba_size", "rgba_word", "scalar", "scale_nearest", "schema", "sqli_chunk",
    "table_columns", "text_attributes", "tone_curve_record", "top_offscreen", "trailers",
]
