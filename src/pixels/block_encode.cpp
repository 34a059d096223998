// Encoding full images into the four-channel block layout and chunk payloads.
#include <algorithm>
#include <atomic>
#include <memory>
#include <bit>
#include <cstring>

#include "orvel/blocks.hpp"
#include "orvel/limits.hpp"
#include "pixels/block_layout.hpp"
#include "pixels/block_record.hpp"
#include "pixels/deflate.hpp"
#include "threads/task_pool.hpp"

namespace orvel {

namespace {

using namespace pixels;

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Byte positions of red and blue in a pixel of the given order.
constexpr int redAt(PixelOrder order) { return order == PixelOrder::bgra ? 2 : 0; }
constexpr int blueAt(PixelOrder order) { return order == PixelOrder::bgra ? 0 : 2; }

}  // namespace

// The four-channel layout: colour rows (B, G, R, A) from row 64 of 4W-byte
// rows on, alpha packed four image rows per 4W-byte row before them.
// Positions that the general formula puts outside the buffer (blocks
// narrower than 256) are skipped.
void encodeRgbaBlock(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                     PixelOrder order) {
    const uint64_t size = rgbaLayoutBytes(width, height);
    // A full-width 256x256 block writes every byte below; anything else may
    // leave gaps, which must read as 0.
    const bool covered = width == kBlockSide && height == kBlockSide && pixels != nullptr;
    if (covered)
        out.resize(size_t(size));
    else
        out.assign(size_t(size), 0);
    if (size == 0 || pixels == nullptr) return;
    const int red = redAt(order), blue = blueAt(order);
    const uint64_t rowBytes = 4 * uint64_t(width);
    uint8_t* dst = out.data();
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + y * rowBytes;
        uint8_t* colour = dst + rgbaColourRowAt(width, y);
        const uint64_t alphaRow = rgbaAlphaRowAt(width, y);
        const bool alphaFits = alphaRow + width <= size;
        for (uint64_t x = 0; x < width; ++x) {
            const uint8_t* p = src + 4 * x;
            colour[4 * x + 0] = p[blue];
            colour[4 * x + 1] = p[1];
            colour[4 * x + 2] = p[red];
            colour[4 * x + 3] = p[3];
            if (alphaFits || alphaRow + x < size) dst[alphaRow + x] = p[3];
        }
    }
}

namespace {

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A little-endian RGBA word R | G << 8 | B << 16 | A << 24 as B, G, R, A.
inline uint32_t swapRedBlue(uint32_t v) { return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16); }

// True when any pixel of the n x rows area at (x0, y0) has a non-zero alpha
// (byte 3 in either order). Rows are OR-ed as whole words so the scan vectorises.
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

// One whole 256-pixel row on a little-endian machine. B, G, R, A pixels are
// the stored colour order already; R, G, B, A words get red and blue
// exchanged. Fixed trip counts and one job per loop let the compiler
// vectorise each.
template <PixelOrder Order>
void fullRow(const uint8_t* src, uint8_t* colour, uint8_t* alpha) {
    uint32_t words[kBlockSide];
    std::memcpy(words, src, sizeof words);
    for (uint32_t k = 0; k < kBlockSide; ++k) alpha[k] = uint8_t(words[k] >> 24);
    if constexpr (Order == PixelOrder::rgba)
        for (uint32_t k = 0; k < kBlockSide; ++k) words[k] = swapRedBlue(words[k]);
    std::memcpy(colour, words, sizeof words);
}

// The first n pixels of a row (little-endian), as fullRow.
template <PixelOrder Order>
void partRow(const uint8_t* src, uint64_t n, uint8_t* colour, uint8_t* alpha) {
    for (uint64_t k = 0; k < n; ++k) {
        uint32_t v = load32(src + 4 * k);
        alpha[k] = uint8_t(v >> 24);
        if constexpr (Order == PixelOrder::rgba) v = swapRedBlue(v);
        std::memcpy(colour + 4 * k, &v, 4);
    }
}

// The four-channel layout of the 256x256 tile at (x0, y0), read straight from
// the image: the same bytes encodeRgbaBlock gives for the tile padded with
// transparent black, without building the tile first.
template <PixelOrder Order>
void encodeTileFrom(const uint8_t* pixels, uint64_t width, uint64_t x0, uint64_t y0, uint64_t n, uint64_t rows,
                    std::vector<uint8_t>& out) {
    constexpr uint64_t side = kBlockSide;
    out.resize(kRgbaBlockRawSize);
    uint8_t* alpha = out.data() + rgbaAlphaRowAt(kBlockSide, 0);
    uint8_t* colour = out.data() + rgbaColourRowAt(kBlockSide, 0);
    for (uint64_t j = 0; j < side; ++j, alpha += side, colour += 4 * side) {
        uint64_t k = 0;
        if (j < rows) {
            const uint8_t* src = pixels + ((y0 + j) * width + x0) * 4;
            if constexpr (kLittleEndian) {
                if (n == side) {
                    fullRow<Order>(src, colour, alpha);
                    continue;
                }
                partRow<Order>(src, n, colour, alpha);
                k = n;
            } else {
                for (; k < n; ++k) {
                    colour[4 * k + 0] = src[4 * k + blueAt(Order)];
                    colour[4 * k + 1] = src[4 * k + 1];
                    colour[4 * k + 2] = src[4 * k + redAt(Order)];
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

namespace {

// What one worker encodes with: its own compressor and buffers.
struct Encoder {
    deflate::Compressor compressor;
    std::vector<uint8_t> tile, planar, scratch;
};

// Blocks [first, end) of the grid appended to payload as records, their
// sizes to sizes; false when one cannot be compressed.
bool encodeBlocks(Encoder& enc, const uint8_t* pixels, uint32_t width, uint32_t height, const OffscreenAttr& attr,
                  PixelOrder order, uint64_t first, uint64_t end, std::vector<uint8_t>& payload,
                  std::vector<uint32_t>& sizes) {
    const uint32_t bw = attr.block_width, bh = attr.block_height;
    const bool standard = bw == kBlockSide && bh == kBlockSide;
    const uint64_t tileRow = 4 * uint64_t(bw);
    if (!standard) enc.tile.resize(size_t(tileRow * bh));
    for (uint64_t e = first; e < end; ++e) {
        const uint64_t x0 = (e % attr.cols) * bw;
        const uint64_t y0 = (e / attr.cols) * bh;
        const uint64_t n = x0 < width ? std::min<uint64_t>(bw, width - x0) : 0;
        const uint64_t rows = y0 < height ? std::min<uint64_t>(bh, height - y0) : 0;
        uint64_t recordSize = kEmptyBlockRecordSize;
        if (anyAlpha(pixels, width, x0, y0, n, rows)) {
            if (standard && order == PixelOrder::bgra) {
                encodeTileFrom<PixelOrder::bgra>(pixels, width, x0, y0, n, rows, enc.planar);
            } else if (standard) {
                encodeTileFrom<PixelOrder::rgba>(pixels, width, x0, y0, n, rows, enc.planar);
            } else {
                std::fill(enc.tile.begin(), enc.tile.end(), 0);
                for (uint64_t j = 0; j < rows; ++j)
                    std::memcpy(enc.tile.data() + j * tileRow, pixels + ((y0 + j) * width + x0) * 4, size_t(4 * n));
                encodeRgbaBlock(enc.tile.data(), bw, bh, enc.planar, order);
            }
            recordSize = appendDataRecord(enc.compressor, uint32_t(e), enc.planar.data(), enc.planar.size(), bw, bh,
                                          enc.scratch, payload);
            if (recordSize == 0) return false;
        } else {
            appendEmptyRecord(uint32_t(e), bw, bh, payload);
        }
        sizes.push_back(uint32_t(recordSize));
    }
    return true;
}

}  // namespace

// Cuts the image into the attribute's block grid (edge tiles padded with
// transparent black), stores tiles without any non-zero alpha as empty
// records and compresses the rest; then the two trailers. Rows of blocks
// are compressed by up to work.threads workers, each into its own piece,
// and the pieces joined in block order.
bool buildChunkPayload(const uint8_t* pixels, uint32_t width, uint32_t height, const OffscreenAttr& attr,
                       std::vector<uint8_t>& payload, std::vector<uint32_t>& sizes, PixelOrder order,
                       const Work& work) {
    if (width != attr.width || height != attr.height) return false;
    const uint32_t bw = attr.block_width, bh = attr.block_height;
    if (bw == 0 || bh == 0 || bw > kMaxEncodedBlockSide || bh > kMaxEncodedBlockSide) return false;
    const uint64_t blocks = uint64_t(attr.cols) * attr.rows;
    if (blocks > kMaxEncodedBlocks) return false;
    if (pixels == nullptr && uint64_t(width) * height != 0) return false;
    payload.clear();
    sizes.clear();
    const uint64_t pieces = attr.cols == 0 ? 0 : attr.rows;
    if (pieces <= 1 || (work.threads <= 1 && !work.tick)) {
        Encoder enc;
        if (!enc.compressor.ok() || !encodeBlocks(enc, pixels, width, height, attr, order, 0, blocks, payload, sizes))
            return false;
        appendStoredTrailers(sizes.size(), payload);
        return true;
    }
    std::vector<std::unique_ptr<Encoder>> encoders;
    for (unsigned w = threads::workersFor(work, pieces); w > 0; --w) {
        encoders.push_back(std::make_unique<Encoder>());
        if (!encoders.back()->compressor.ok()) return false;
    }
    std::vector<std::vector<uint8_t>> parts(pieces);
    std::vector<std::vector<uint32_t>> partSizes(pieces);
    std::atomic<bool> ok = true;
    threads::runTasks(work, pieces, [&](uint64_t r, unsigned w) {
        if (!encodeBlocks(*encoders[w], pixels, width, height, attr, order, r * attr.cols, (r + 1) * attr.cols,
                          parts[r], partSizes[r]))
            ok = false;
    });
    if (!ok) return false;
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    payload.reserve(total + 128 + 8 * size_t(blocks));  // the records, then room for the trailers
    for (uint64_t r = 0; r < pieces; ++r) {
        payload.insert(payload.end(), parts[r].begin(), parts[r].end());
        std::vector<uint8_t>().swap(parts[r]);
        sizes.insert(sizes.end(), partSizes[r].begin(), partSizes[r].end());
    }
    appendStoredTrailers(sizes.size(), payload);
    return true;
}

}  // namespace orvel
