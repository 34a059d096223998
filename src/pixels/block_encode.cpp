// Encoding full images into block records, chunk payloads and the
// attribute's block size list.
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "orvel/blocks.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/types.hpp"

namespace orvel {

namespace {

using detail::appendBe32;
using detail::appendLe32;
using detail::appendName;

constexpr int kCompressionLevel = 9;
constexpr char kBeginName[] = "BlockDataBeginChunk";
constexpr char kEndName[] = "BlockDataEndChunk";
constexpr char kStatusName[] = "BlockStatus";
constexpr char kChecksumName[] = "BlockCheckSum";
constexpr char kBlockSizeName[] = "BlockSize";
constexpr uint32_t kTrailerTag = 12;
constexpr uint32_t kTrailerEntryBytes = 4;
constexpr uint32_t kStatusStored = 1;
constexpr uint32_t kChecksumAccepted = 0;
constexpr uint32_t kFlagCompressed = 1;
constexpr uint32_t kFlagEmpty = 0;
constexpr uint64_t kColourPlaneRows = 64;  // the alpha plane takes the first 64 rows of 4W bytes
constexpr uint64_t kRecordOverhead = 112;  // a record with data: C + 112 bytes
// Limits on what an attribute may make us build: real documents use 256x256
// blocks and at most 2^30 / 2^16 of them.
constexpr uint64_t kMaxBlockSide = 4096;
constexpr uint64_t kMaxBlocks = uint64_t(1) << 20;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor newCompressor() { return Compressor(libdeflate_alloc_compressor(kCompressionLevel)); }

// Size of the four-channel layout of a W x H block, 0 when it is beyond the
// limits (nothing is then encoded).
uint64_t planarSize(uint32_t width, uint32_t height) {
    const uint64_t size = (uint64_t(height) + kColourPlaneRows) * 4 * uint64_t(width);
    return uint64_t(width) * (uint64_t(height) + kColourPlaneRows) > kMaxImagePixels ? 0 : size;
}

void appendEmptyRecord(uint32_t index, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    appendBe32(out, kEmptyBlockRecordSize);
    appendName(out, kBeginName);
    appendBe32(out, index);
    appendBe32(out, uint32_t(planarSize(width, height)));
    appendBe32(out, width);
    appendBe32(out, height);
    appendBe32(out, kFlagEmpty);
    appendName(out, kEndName);
}

// Appends one record with data to out. The stream is compressed into scratch
// (kept between calls at libdeflate's bound) and then copied in, so the
// payload never holds, or clears, bound-sized room per block. Returns the
// record's size, 0 (out unchanged) when compression failed.
uint64_t appendDataRecord(libdeflate_compressor* c, uint32_t index, const uint8_t* data, size_t size,
                          uint32_t width, uint32_t height, std::vector<uint8_t>& scratch, std::vector<uint8_t>& out) {
    if (c == nullptr) return 0;
    const size_t bound = libdeflate_zlib_compress_bound(c, size);
    if (scratch.size() < bound) scratch.resize(bound);
    const size_t compressed = libdeflate_zlib_compress(c, data, size, scratch.data(), bound);
    const uint64_t recordSize = uint64_t(compressed) + kRecordOverhead;
    if (compressed == 0 || recordSize > UINT32_MAX) return 0;
    appendBe32(out, uint32_t(recordSize));
    appendName(out, kBeginName);
    appendBe32(out, index);
    appendBe32(out, uint32_t(planarSize(width, height)));
    appendBe32(out, width);
    appendBe32(out, height);
    appendBe32(out, kFlagCompressed);
    appendBe32(out, uint32_t(compressed + 4));
    appendLe32(out, uint32_t(compressed));
    out.insert(out.end(), scratch.begin(), scratch.begin() + ptrdiff_t(compressed));
    appendName(out, kEndName);
    return recordSize;
}

}  // namespace

// The four-channel layout: colour rows (B, G, R, A) from row 64 of 4W-byte
// rows on, alpha packed four image rows per 4W-byte row before them.
// Positions that the general formula puts outside the buffer (blocks
// narrower than 256) are skipped.
void encodeRgbaBlock(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    const uint64_t size = planarSize(width, height);
    // A full-width 256x256 block writes every byte below; anything else may
    // leave gaps, which must read as 0.
    const bool covered = width == kBlockSide && height == kBlockSide && pixels != nullptr;
    if (covered)
        out.resize(size_t(size));
    else
        out.assign(size_t(size), 0);
    if (size == 0 || pixels == nullptr) return;
    const uint64_t rowBytes = 4 * uint64_t(width);
    uint8_t* dst = out.data();
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + y * rowBytes;
        uint8_t* colour = dst + (kColourPlaneRows + y) * rowBytes;
        const uint64_t alphaRow = (y / 4) * rowBytes + (y % 4) * 256;
        const bool alphaFits = alphaRow + width <= size;
        for (uint64_t x = 0; x < width; ++x) {
            const uint8_t* p = src + 4 * x;
            colour[4 * x + 0] = p[2];
            colour[4 * x + 1] = p[1];
            colour[4 * x + 2] = p[0];
            colour[4 * x + 3] = p[3];
            if (alphaFits || alphaRow + x < size) dst[alphaRow + x] = p[3];
        }
    }
}

void buildBlockRecord(uint32_t index, const std::vector<uint8_t>* data, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out) {
    out.clear();
    if (data == nullptr) {
        appendEmptyRecord(index, width, height, out);
        return;
    }
    Compressor c = newCompressor();
    std::vector<uint8_t> scratch;
    appendDataRecord(c.get(), index, data->data(), data->size(), width, height, scratch, out);
}

void buildTrailers(const std::vector<uint32_t>& statuses, const std::vector<uint32_t>& checksums,
                   std::vector<uint8_t>& out) {
    appendName(out, kStatusName);
    appendBe32(out, kTrailerTag);
    appendBe32(out, uint32_t(statuses.size()));
    appendBe32(out, kTrailerEntryBytes);
    for (uint32_t s : statuses) appendBe32(out, s);
    appendName(out, kChecksumName);
    appendBe32(out, kTrailerTag);
    appendBe32(out, uint32_t(checksums.size()));
    appendBe32(out, kTrailerEntryBytes);
    for (uint32_t c : checksums) appendBe32(out, c);
}

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// True when any pixel of the n x rows area at (x0, y0) has a non-zero alpha.
// Rows are OR-ed as whole words so the scan vectorises.
bool anyAlpha(const uint8_t* pixels, uint64_t width, uint64_t x0, uint64_t y0, uint64_t n, uint64_t rows) {
    const uint32_t alphaMask = kLittleEndian ? 0xFF000000u : 0x000000FFu;
    for (uint64_t j = 0; j < rows; ++j) {
        const uint8_t* src = pixels + ((y0 + j) * width + x0) * 4;
        uint32_t acc = 0;
        if (n == kBlockSide) {
            for (uint32_t k = 0; k < kBlockSide; ++k) acc |= load32(src + 4 * k);  // fixed count: vectorised
        } else {
            for (uint64_t k = 0; k < n; ++k) acc |= load32(src + 4 * k);
        }
        if (acc & alphaMask) return true;
    }
    return false;
}

// One whole 256-pixel row on a little-endian machine: an RGBA word is
// R | G << 8 | B << 16 | A << 24, so swapping R and B gives BGRA. Fixed trip
// counts and one job per loop let the compiler vectorise both.
void fullRow(const uint8_t* src, uint8_t* colour, uint8_t* alpha) {
    uint32_t words[kBlockSide];
    std::memcpy(words, src, sizeof words);
    for (uint32_t k = 0; k < kBlockSide; ++k) alpha[k] = uint8_t(words[k] >> 24);
    for (uint32_t k = 0; k < kBlockSide; ++k)
        words[k] = (words[k] & 0xFF00FF00u) | ((words[k] >> 16) & 0xFFu) | ((words[k] & 0xFFu) << 16);
    std::memcpy(colour, words, sizeof words);
}

// The four-channel layout of the 256x256 tile at (x0, y0), read straight from
// the image: the same bytes encodeRgbaBlock gives for the tile padded with
// transparent black, without building the tile first.
void encodeTileFrom(const uint8_t* pixels, uint64_t width, uint64_t x0, uint64_t y0, uint64_t n, uint64_t rows,
                    std::vector<uint8_t>& out) {
    constexpr uint64_t side = kBlockSide;
    out.resize(kRgbaBlockRawSize);
    uint8_t* alpha = out.data();
    uint8_t* colour = out.data() + kColourPlaneRows * 4 * side;
    for (uint64_t j = 0; j < side; ++j, alpha += side, colour += 4 * side) {
        uint64_t k = 0;
        if (j < rows) {
            const uint8_t* src = pixels + ((y0 + j) * width + x0) * 4;
            if constexpr (kLittleEndian) {
                if (n == side) {
                    fullRow(src, colour, alpha);
                    continue;
                }
                for (; k < n; ++k) {
                    const uint32_t v = load32(src + 4 * k);
                    const uint32_t bgra = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
                    std::memcpy(colour + 4 * k, &bgra, 4);
                    alpha[k] = uint8_t(v >> 24);
                }
            } else {
                for (; k < n; ++k) {
                    colour[4 * k + 0] = src[4 * k + 2];
                    colour[4 * k + 1] = src[4 * k + 1];
                    colour[4 * k + 2] = src[4 * k + 0];
                    colour[4 * k + 3] = src[4 * k + 3];
                    alpha[k] = src[4 * k + 3];
                }
            }
        }
        std::memset(colour + 4 * k, 0, size_t(4 * (side - k)));
        std::memset(alpha + k, 0, size_t(side - k));
    }
}

}  // namespace

// Cuts the image into the attribute's block grid (edge tiles padded with
// transparent black), stores tiles without any non-zero alpha as empty
// records and compresses the rest; then the two trailers.
bool buildChunkPayload(const uint8_t* pixels, uint32_t width, uint32_t height, const OffscreenAttr& attr,
                       std::vector<uint8_t>& payload, std::vector<uint32_t>& sizes) {
    if (width != attr.width || height != attr.height) return false;
    const uint32_t bw = attr.block_width, bh = attr.block_height;
    if (bw == 0 || bh == 0 || bw > kMaxBlockSide || bh > kMaxBlockSide) return false;
    const uint64_t blocks = uint64_t(attr.cols) * attr.rows;
    if (blocks > kMaxBlocks) return false;
    if (pixels == nullptr && uint64_t(width) * height != 0) return false;
    payload.clear();
    sizes.clear();
    Compressor c = newCompressor();
    if (!c) return false;

    const bool standard = bw == kBlockSide && bh == kBlockSide;
    const uint64_t tileRow = 4 * uint64_t(bw);
    std::vector<uint8_t> tile(standard ? 0 : size_t(tileRow * bh));
    std::vector<uint8_t> planar, scratch;
    for (uint64_t e = 0; e < blocks; ++e) {
        const uint64_t x0 = (e % attr.cols) * bw;
        const uint64_t y0 = (e / attr.cols) * bh;
        const uint64_t n = x0 < width ? std::min<uint64_t>(bw, width - x0) : 0;
        const uint64_t rows = y0 < height ? std::min<uint64_t>(bh, height - y0) : 0;
        uint64_t recordSize = kEmptyBlockRecordSize;
        if (anyAlpha(pixels, width, x0, y0, n, rows)) {
            if (standard) {
                encodeTileFrom(pixels, width, x0, y0, n, rows, planar);
            } else {
                std::fill(tile.begin(), tile.end(), 0);
                for (uint64_t j = 0; j < rows; ++j)
                    std::memcpy(tile.data() + j * tileRow, pixels + ((y0 + j) * width + x0) * 4, size_t(4 * n));
                encodeRgbaBlock(tile.data(), bw, bh, planar);
            }
            recordSize =
                appendDataRecord(c.get(), uint32_t(e), planar.data(), planar.size(), bw, bh, scratch, payload);
            if (recordSize == 0) return false;
        } else {
            appendEmptyRecord(uint32_t(e), bw, bh, payload);
        }
        sizes.push_back(uint32_t(recordSize));
    }
    const std::vector<uint32_t> statuses(sizes.size(), kStatusStored);
    const std::vector<uint32_t> checksums(sizes.size(), kChecksumAccepted);
    buildTrailers(statuses, checksums, payload);
    return true;
}

// Finds the first UTF-16BE "BlockSize" name, checks that its count matches
// sizes and that the list lies within the value, then writes the sizes and
// drops whatever follows the list. Nothing changes on failure.
bool patchBlockSizes(std::vector<uint8_t>& attributeBytes, const std::vector<uint32_t>& sizes) {
    uint8_t name[18];
    for (int i = 0; i < 9; ++i) {
        name[2 * i] = 0;
        name[2 * i + 1] = uint8_t(kBlockSizeName[i]);
    }
    const auto found = std::search(attributeBytes.begin(), attributeBytes.end(), name, name + sizeof name);
    if (found == attributeBytes.end()) return false;
    const uint64_t d = uint64_t(found - attributeBytes.begin()) + sizeof name;
    const uint64_t length = attributeBytes.size();
    if (length < d + 12) return false;
    const uint64_t count = detail::be32(attributeBytes.data() + d + 4);
    if (count != sizes.size() || length < d + 12 + 4 * count) return false;
    for (uint64_t i = 0; i < count; ++i) detail::putBe32(attributeBytes.data() + d + 12 + 4 * i, sizes[size_t(i)]);
    attributeBytes.resize(size_t(d + 12 + 4 * count));
    return true;
}

}  // namespace orvel
