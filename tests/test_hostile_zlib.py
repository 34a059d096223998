"""Block data whose zlib stream does not match what the record promises: it inflates to more
or fewer bytes, carries bytes after its end, is cut short, or inflates to hundreds of
megabytes from a few hundred kilobytes."""

import zlib
from pathlib import Path

import orvelbuild as ob
from orvelbuild.damage_blocks import replace_block
from test_hostile_lengths import base_doc, probe_all

RAW = ob.encode_layout(ob.painting(256, 256, 3), "rgba")


def zeros_stream(n: int) -> bytes:
    """zlib of n zero bytes, made a megabyte at a time."""
    c = zlib.compressobj(9)
    block = bytes(1 << 20)
    out = [c.compress(block) for _ in range(n >> 20)]
    return b"".join(out) + c.flush()


STREAMS = {
    "inflates long": zlib.compress(RAW + RAW[:5000], 9),
    "inflates short": zlib.compress(RAW[:-5000], 9),
    "trailing bytes": zlib.compress(RAW, 9) + b"after the end of the stream",
    "cut short": zlib.compress(RAW, 9)[:-40],
    "no checksum": zlib.compress(RAW, 9)[:-4],
    "wrong checksum": zlib.compress(RAW, 9)[:-4] + b"\0\0\0\0",
    "raw deflate": zlib.compress(RAW, 9)[2:-4],
    "empty": b"",
    "bomb": zeros_stream(256 << 20),
}


def test_zlib_streams_that_disagree_with_the_record(tmp_path: Path) -> None:
    datas = [replace_block(base_doc(), "A", 0, ob.block_record(0, compressed=c, uncompressed_size=len(RAW))).data
             for c in STREAMS.values()]
    results = probe_all(tmp_path, datas)
    # Every document still loads: a bad block damages its own pixels, not the document.
    assert [r["load"] for r in results] == [[True, ""]] * len(STREAMS)
    # The self-check finds every bad block; bytes after a complete stream are not read.
    assert {name: r["check"] for name, r in zip(STREAMS, results)} == \
        {name: name == "trailing bytes" for name in STREAMS}
