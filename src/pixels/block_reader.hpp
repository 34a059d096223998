// The pixel reader's per-document scratch state and the block steps shared by
// the block, offscreen and check readers: locate, check and inflate one block
// record of a document, then decode any rectangle of it straight into a
// caller's rows. The record's own layout and checks are in block_record.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel/blocks.hpp"
#include "orvel/orvel_file.hpp"
#include "pixels/block_layout.hpp"
#include "pixels/block_record.hpp"
#include "pixels/deflate.hpp"
#include "pixels/fresh_memory.hpp"

namespace orvel {

namespace pixels {
// A buffer of scratch bytes: from the heap, or from a worker's slab.
using ScratchBytes = std::vector<uint8_t, SlabAllocator<uint8_t>>;
}  // namespace pixels

// One decompressor, one buffer for the compressed bytes read from the file
// and one inflate buffer per document (or per worker of a call, the buffers
// then in the worker's slab), reused by every block.
struct OrvelFile::PixelScratch {
    explicit PixelScratch(pixels::HugeSlab* slab = nullptr);
    PixelScratch(const PixelScratch&) = delete;
    PixelScratch& operator=(const PixelScratch&) = delete;

    deflate::Decompressor inflater;  // not ok() when it could not be allocated
    pixels::ScratchBytes compressed;
    pixels::ScratchBytes inflated;
};

namespace pixels {

// Finds block index of the offscreen and checks its record: false for any
// fault of the record (parseRecordHead, parseRecordFields) and for a record
// the document can no longer read in full (which marks it changed). The
// bytes after the record's start count as readable up to the document's end.
// On success out holds the block's size, whether it is empty, its raw size
// and where its stream lies. Only the record's head is read; nothing is
// inflated.
bool locateBlock(const OrvelFile& file, const OffscreenRecord& record, uint32_t index, RawBlock& out);

// locateBlock, then reads the stream into the scratch and inflates it into
// the scratch's other buffer; false also when the stream is damaged or does
// not fill exactly the stored size. decoded counts every stream handed to the
// decompressor.
bool inflateBlock(const OrvelFile& file, const OffscreenRecord& record, uint32_t index,
                  OrvelFile::PixelScratch& scratch, RawBlock& out, uint64_t& decoded);

// Writes columns [x0, x0 + w) of block rows [y0, y0 + h) to dst in the given
// pixel order, one row every stride bytes. The rectangle lies within the
// block and the block passed inflateBlock, so every byte read is inside its
// data.
// path portable keeps to the instructions every x86-64 has, where best uses
// wider ones when the processor has them; the bytes are the same (tested).
// With alpha, each pixel's alpha byte also goes there, rows alphaStride
// bytes apart.
enum class DecodePath { best, portable };
void decodeRect(const OffscreenAttr& a, const RawBlock& block, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                uint8_t* dst, size_t stride, PixelOrder order = PixelOrder::rgba, DecodePath path = DecodePath::best,
                uint8_t* alpha = nullptr, size_t alphaStride = 0);

}  // namespace pixels
}  // namespace orvel
