// The pixel reader's per-document scratch state and the block steps shared by
// the block, offscreen and check readers: locate, check and inflate one block
// record, then decode any rectangle of it straight into a caller's rows.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel/blocks.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// One decompressor, one buffer for the compressed bytes read from the file
// and one inflate buffer per document, reused by every block.
struct OrvelFile::PixelScratch {
    PixelScratch();
    ~PixelScratch();
    PixelScratch(const PixelScratch&) = delete;
    PixelScratch& operator=(const PixelScratch&) = delete;

    libdeflate_decompressor* inflater = nullptr;  // null when it could not be allocated
    std::vector<uint8_t> compressed;
    std::vector<uint8_t> inflated;
};

namespace pixels {

// Largest decompressed block accepted: the four-channel layout of a 256x256
// block, more than any other layout needs. Larger size fields are lies.
inline constexpr uint32_t kMaxBlockRawSize = kRgbaBlockRawSize;
// Largest compressed stream accepted: no zlib stream of at most
// kMaxBlockRawSize bytes needs this many, even stored uncompressed.
inline constexpr uint32_t kMaxBlockCompressedSize = 2 * kMaxBlockRawSize;
inline constexpr uint32_t kEmptyRecordSize = kEmptyBlockRecordSize;

enum class Layout { rgba, alpha, bitPlanes, bytePlanes };

// The plane layout an offscreen's blocks use.
Layout layoutOf(const OffscreenAttr& a);

// Bytes the layout reads for a W x H block (64-bit: the inputs are untrusted).
uint64_t layoutNeeds(const OffscreenAttr& a, uint32_t width, uint32_t height);

// One located and checked block; once inflated, data points into the scratch
// buffer and is valid until the next inflate. A block with data located in a
// document also says where its zlib stream lies in the document.
struct RawBlock {
    uint32_t width = 0;
    uint32_t height = 0;
    bool empty = true;
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t streamAt = 0;
    uint32_t compressed = 0;
};

// One block record on its own: rec points at the record, with `available`
// bytes readable from there; declaredSize is the size the attribute lists for
// it. The same checks and results as locateBlock, never reading past the
// bytes; stream and compressed locate the zlib stream.
bool parseBlockRecord(const OffscreenAttr& a, const uint8_t* rec, uint64_t available, uint32_t index,
                      uint32_t declaredSize, RawBlock& out, const uint8_t*& stream, uint32_t& compressed);

// Finds block index of the offscreen and checks its record: false for any
// fault of the record, for a block wider or taller than 256, for a stored
// size that is absurd or shorter than the layout reads, and for a record the
// document can no longer read in full (which marks it changed). The bytes
// after the record's start count as readable up to the document's end. On
// success out holds the block's size, whether it is empty, its raw size and
// where its stream lies. Only the record's head is read; nothing is inflated.
bool locateBlock(const OrvelFile& file, const OffscreenRecord& record, uint32_t index, RawBlock& out);

// locateBlock, then reads the stream into the scratch and inflates it into
// the scratch's other buffer; false also when the stream is damaged or does
// not fill exactly the stored size. decoded counts every stream handed to the
// decompressor.
bool inflateBlock(const OrvelFile& file, const OffscreenRecord& record, uint32_t index,
                  OrvelFile::PixelScratch& scratch, RawBlock& out, uint64_t& decoded);

// Writes columns [x0, x0 + w) of block rows [y0, y0 + h) to dst as RGBA (as
// BGRA when bgra is set), one row every stride bytes. The rectangle lies
// within the block and the block passed inflateBlock, so every byte read is
// inside its data.
void decodeRect(const OffscreenAttr& a, const RawBlock& block, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                uint8_t* dst, size_t stride, bool bgra = false);

}  // namespace pixels
}  // namespace orvel
