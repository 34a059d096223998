"""Lying length fields in every record a document carries: the container, its chunks, the
offscreen attribute, block records, filter records and the text bounding-box record. Each
document goes through every read and write path in a child process, so a crash or a hang
fails the test instead of the run; each must end in a refusal or a readable result."""

import json
import os
import sqlite3
import struct
import subprocess
import sys
import zlib
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Literal, TypedDict

import pytest

import orvelbuild as ob
from hostile_probe import ProbeResult
from orvelbuild.binary import BytesLike
from orvelbuild.damage_blocks import replace_block

PROBE = Path(__file__).with_name("hostile_probe.py")
# 64-bit fields take every value; 32-bit fields stop at 2^32-1.
LENGTHS64 = [0, 1, 2 ** 31 - 1, 2 ** 32 - 1, 2 ** 63, 2 ** 64 - 1]
LENGTHS32 = [0, 1, 2 ** 31 - 1, 2 ** 32 - 1]
# Generous: a healthy probe of these small documents takes well under a second; only a
# hang gets near this.
HANG_SECONDS = 60
# Peak resident size a probe of these documents may reach: the interpreter and the module
# take about 45 MB. Under the sanitizers the runtime's shadow memory and quarantine swing
# between 0.6 and 1 GB and hide what the library allocates, so only plain runs measure it.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
PEAK_KB = 256 << 10

W, H = 300, 200


def base_doc() -> ob.Doc:
    return ob.Doc(W, H, layers=[
        ob.Raster("A", ob.painting(W, H, 1), thumbnail=True, mask=ob.Pixels.fill(W, H, (0, 0, 0, 200))),
        ob.Raster("B", ob.painting(W, H, 2), layout="alpha"),
    ])


def probe(paths: Sequence[Path]) -> list[ProbeResult]:
    """The probe's result for each path, checking that the child ended normally."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, str(PROBE), *map(str, paths)], capture_output=True, text=True,
                       env=env, timeout=HANG_SECONDS)
    assert r.returncode == 0, r.stderr[-4000:]
    *lines, peak = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(lines) == len(paths)
    assert SANITIZED or peak["peak_kb"] < PEAK_KB
    results: list[ProbeResult] = lines
    return results


def assert_handled(result: ProbeResult) -> None:
    """A refused load says why; a loaded document answers every read and write with a result
    or an error that says what went wrong."""
    ok, error = result["load"]
    assert ok or error
    for outcome in result["reads"] + result["writer"]:
        assert outcome == "ok" or outcome.split(": ", 1)[1], outcome


def probe_all(tmp_path: Path, datas: Sequence[BytesLike]) -> list[ProbeResult]:
    paths: list[Path] = []
    for i, data in enumerate(datas):
        paths.append(tmp_path / f"case{i}.orvel")
        paths[-1].write_bytes(bytes(data))
    results = probe(paths)
    for r in results:
        assert_handled(r)
    return results


# --- the container ----------------------------------------------------------------------

def set_u64(offset_of: Callable[[ob.Built], int]) -> Callable[[int, ob.Built], Callable[[bytearray], None]]:
    """damage_bytes hook writing a big-endian 64-bit value at offset_of(container) + k."""
    def make(value: int, built_base: ob.Built) -> Callable[[bytearray], None]:
        off = offset_of(built_base)

        def damage(b: bytearray) -> None:
            b[off:off + 8] = value.to_bytes(8, "big")
        return damage
    return make


def chunk_offset(built: ob.Built, tag: str, nth: int = 0) -> int:
    return [c.offset for c in built.container().chunks if c.tag == tag][nth]


CONTAINER_FIELDS: dict[str, Callable[[ob.Built], int]] = {
    "file size": lambda built: 8,
    "header length": lambda built: 16,
    "head chunk length": lambda built: chunk_offset(built, "CHNKHead") + 8,
    "external chunk length": lambda built: chunk_offset(built, "CHNKExta") + 8,
    "external id length": lambda built: chunk_offset(built, "CHNKExta") + 16,
    "external data length": lambda built: chunk_offset(built, "CHNKExta") + 64,
    "last external chunk length": lambda built: chunk_offset(built, "CHNKExta", -1) + 8,
    "database chunk length": lambda built: chunk_offset(built, "CHNKSQLi") + 8,
    "foot chunk length": lambda built: chunk_offset(built, "CHNKFoot") + 8,
    "database offset in head": lambda built: chunk_offset(built, "CHNKHead") + 16 + 8,
}


@pytest.mark.parametrize("field", CONTAINER_FIELDS)
def test_container_length_fields(tmp_path: Path, field: str) -> None:
    built = ob.build(base_doc())
    off = CONTAINER_FIELDS[field](built)
    datas: list[BytesLike] = []
    for value in LENGTHS64:
        b = bytearray(built.data)
        b[off:off + 8] = value.to_bytes(8, "big")
        datas.append(b)
    results = probe_all(tmp_path, datas)
    assert [r["load"][1] for r in results] == CONTAINER_ERRORS.get(field, [""] * len(LENGTHS64))


UNKNOWN, NO_DB, OVERFLOW = "unknown chunk", "no CHNKSQLi chunk", "damaged file: chunk length overflows"
# Load errors for each of LENGTHS64; fields the walk does not rely on (the file size, the
# chunk length of an external chunk, which its data length decides, the id length of
# fixed size, the foot, the head's copy of the database offset) load as if honest.
CONTAINER_ERRORS = {
    "header length": [UNKNOWN, UNKNOWN, NO_DB, NO_DB, NO_DB, NO_DB],
    "head chunk length": [UNKNOWN, UNKNOWN, NO_DB, NO_DB, NO_DB, OVERFLOW],
    "external data length": [UNKNOWN, UNKNOWN, NO_DB, NO_DB, NO_DB, OVERFLOW],
    "database chunk length": [UNKNOWN, UNKNOWN] + ["damaged file: database chunk extends past the end"] * 3
    + [OVERFLOW],
}


def test_overlapping_chunks(tmp_path: Path) -> None:
    """An external chunk whose length swallows the next chunks, and one that ends inside the
    following chunk's header."""
    built = ob.build(base_doc())
    exta = [c for c in built.container().chunks if c.tag == "CHNKExta"]
    datas: list[BytesLike] = []
    for reach in (exta[1].offset - exta[0].offset - 16 + 8, exta[-1].offset - exta[0].offset,
                  chunk_offset(built, "CHNKSQLi") - exta[0].offset + 100):
        b = bytearray(built.data)
        b[exta[0].offset + 8:exta[0].offset + 16] = reach.to_bytes(8, "big")
        datas.append(b)
    # Two chunks claiming the same bytes: the head says the database starts inside a chunk.
    b = bytearray(built.data)
    head = chunk_offset(built, "CHNKHead")
    b[head + 24:head + 32] = (exta[0].offset + 40).to_bytes(8, "big")
    datas.append(b)
    probe_all(tmp_path, datas)


# --- the offscreen attribute --------------------------------------------------------------

class AttributeNumbers(TypedDict, total=False):
    """The numbers of ob.attribute_bytes a test sets by name, besides the size."""
    cols: int
    rows: int
    plane_bytes: int
    block_width: int
    block_height: int
    blocksize_field22: int
    blocksize_field30: int


AttributeField = Literal["width", "height", "cols", "rows", "plane_bytes", "block_width", "block_height",
                         "first block size", "blocksize_field22", "blocksize_field30", "section name length"]
ATTRIBUTE_FIELDS: list[AttributeField] = [
    "width", "height", "cols", "rows", "plane_bytes", "block_width", "block_height",
    "first block size", "blocksize_field22", "blocksize_field30", "section name length"]


def attribute_with(field: AttributeField, value: int) -> bytes:
    if field == "first block size":
        cols, rows = -(-W // 256), -(-H // 256)
        return ob.attribute_bytes(W, H, block_sizes=[value] + [104] * (cols * rows - 1))
    if field == "section name length":
        return ob.attribute_bytes(W, H, name_override={"Parameter": struct.pack(">I", value) + b"Parameter"[:8]})
    # The size list keeps the real document's two entries whatever the header claims.
    kw: AttributeNumbers = {}
    if field == "width" or field == "height":
        width, height = (value, H) if field == "width" else (W, value)
    else:
        width, height = W, H
        kw[field] = value
    return ob.attribute_bytes(width, height, block_sizes=[104, 104], **kw)


@pytest.mark.parametrize("field", ATTRIBUTE_FIELDS)
def test_attribute_length_fields(tmp_path: Path, field: AttributeField) -> None:
    datas: list[BytesLike] = []
    for value in LENGTHS32:
        def hook(conn: sqlite3.Connection, ids: ob.DocIds, value: int = value) -> None:
            off = ids["A"].level_offscreens[0]
            conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?", (attribute_with(field, value), off))
        datas.append(ob.build(base_doc(), damage_db=hook).data)
    probe_all(tmp_path, datas)


# --- block records ------------------------------------------------------------------------

def tile() -> bytes:
    return ob.encode_layout(ob.painting(256, 256, 3), "rgba")


BlockField = Literal["size_field", "uncompressed_size", "width", "height", "index_field", "compressed length"]
BLOCK_FIELDS: list[BlockField] = ["size_field", "uncompressed_size", "width", "height", "index_field",
                                  "compressed length"]


def record_with(field: BlockField, value: int) -> bytes:
    raw = tile()
    if field == "compressed length":
        c = len(zlib.compress(raw, 9))
        return ob.block_record(0, raw, be_len_delta=value - c - 4)
    kw: ob.RecordKnobs = {}
    kw[field] = value
    return ob.block_record(0, raw, **kw)


@pytest.mark.parametrize("field", BLOCK_FIELDS)
def test_block_record_length_fields(tmp_path: Path, field: BlockField) -> None:
    datas: list[BytesLike] = []
    for value in LENGTHS32:
        rec = record_with(field, value)
        listed = len(rec) if field != "size_field" else value
        datas.append(replace_block(base_doc(), "A", 0, rec, listed_size=listed).data)
    probe_all(tmp_path, datas)


# --- filter and text bounding-box records ------------------------------------------------

def test_filter_record_length_field(tmp_path: Path) -> None:
    datas: list[BytesLike] = []
    for value in LENGTHS32:
        for rec in (ob.filter_record(1, [40], n=value), ob.filter_record(4, [120, 0, 0], n=value),
                    ob.tone_curve_record([(0, 0), (65535, 65535)], n=value),
                    ob.tone_curve_record([(0, 0), (65535, 65535)], k=value & 0xFFFF)):
            doc = ob.Doc(W, H, layers=[ob.Raster("P", ob.painting(W, H, 4)), ob.Raster("F", filter=rec)])
            datas.append(ob.build(doc).data)
    probe_all(tmp_path, datas)


def bbox_blob(length: int, payload: bytes) -> bytes:
    def rec(tag: int, p: bytes, n: int | None = None) -> bytes:
        return struct.pack("<iI", tag, len(p) if n is None else n) + p

    return rec(3, struct.pack("<i", 7)) + rec(42, payload, length)


def test_text_bounding_box_record_length_field(tmp_path: Path) -> None:
    obj = ob.Pixels.fill(40, 20, (10, 20, 30, 255))
    datas: list[BytesLike] = []
    for value in LENGTHS32:
        for payload in (struct.pack("<iiii", 1, 2, 40, 21), b"\1\2"):
            def hook(conn: sqlite3.Connection, ids: ob.DocIds, blob: bytes = bbox_blob(value, payload)) -> None:
                conn.execute("UPDATE Layer SET TextLayerAttributes=? WHERE MainId=?", (blob, ids["T"].layer))
            doc = ob.Doc(W, H, layers=[ob.Raster("T", None, object_raster=obj, text="hi", text_bbox=(1, 2, 40, 21))])
            datas.append(ob.build(doc, damage_db=hook).data)
    probe_all(tmp_path, datas)


# --- a declared block of gigabytes -----------------------------------------------------------

def test_declared_gigabyte_blocks_in_a_tiny_file(tmp_path: Path) -> None:
    """Attributes claiming blocks of 2^31 and 2^32-1 bytes, and a canvas of 2^31 pixels a side,
    in a file of a few kilobytes."""
    datas: list[BytesLike] = []
    for attr in (ob.attribute_bytes(W, H, block_width=65535, block_height=65535, block_sizes=[104]),
                 ob.attribute_bytes(W, H, plane_bytes=2 ** 31, block_sizes=[104, 104, 104, 104]),
                 ob.attribute_bytes(2 ** 31 - 1, 2 ** 31 - 1, cols=1, rows=1, block_width=2 ** 31 - 1,
                                    block_height=2 ** 31 - 1, block_sizes=[104])):
        def hook(conn: sqlite3.Connection, ids: ob.DocIds, attr: bytes = attr) -> None:
            conn.execute("UPDATE Offscreen SET Attribute=? WHERE MainId=?", (attr, ids["A"].level_offscreens[0]))
        datas.append(ob.build(ob.Doc(W, H, layers=[ob.Raster("A", ob.Pixels.fill(W, H, (1, 2, 3, 255)))]),
                              damage_db=hook).data)
    probe_all(tmp_path, datas)
