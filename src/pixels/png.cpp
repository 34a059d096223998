// Pixels to a PNG file image: signature, IHDR, one IDAT, IEND.
#include <algorithm>

#include "orvel/detail/byteorder.hpp"
#include "orvel/limits.hpp"
#include "orvel/png.hpp"
#include "pixels/deflate.hpp"
#include "pixels/pixel_order.hpp"

namespace orvel {

namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t kBitDepth = 8;
constexpr uint8_t kColourTypeRgba = 6;
constexpr uint64_t kMaxChunkLength = 0x7fffffffu;  // PNG's limit on one chunk's data

// The chunk's length and type; its data must follow, then closeChunk.
void openChunk(std::vector<uint8_t>& out, const char* type, uint32_t length) {
    detail::appendBe32(out, length);
    out.insert(out.end(), type, type + 4);
}

// Appends the CRC-32 of the type and data that start at typeAt.
void closeChunk(std::vector<uint8_t>& out, size_t typeAt) {
    detail::appendBe32(out, deflate::crc32(out.data() + typeAt, out.size() - typeAt));
}

}  // namespace

bool encodePng(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out, PixelOrder order) {
    if (width == 0 || height == 0) return false;
    // Keeps the filtered size well inside 64 bits and the image within what a read may produce.
    if (uint64_t(width) * height > kMaxImagePixels) return false;
    out.assign(kPngSignature, kPngSignature + 8);

    openChunk(out, "IHDR", 13);
    size_t typeAt = out.size() - 4;
    detail::appendBe32(out, width);
    detail::appendBe32(out, height);
    out.insert(out.end(), {kBitDepth, kColourTypeRgba, 0, 0, 0});
    closeChunk(out, typeAt);

    // Filter type 0 (None) before every row; the rows themselves in R, G, B, A.
    const size_t rowBytes = size_t(width) * 4;
    std::vector<uint8_t> filtered(size_t(height) * (rowBytes + 1));
    for (size_t y = 0; y < height; ++y) {
        uint8_t* row = filtered.data() + y * (rowBytes + 1);
        row[0] = 0;
        pixels::convertPixels(pixels + y * rowBytes, row + 1, rowBytes, order, PixelOrder::rgba);
    }

    deflate::Compressor compressor;
    if (!compressor.ok()) return false;
    // Compress straight into the output, behind the IDAT length and type.
    const size_t bound = compressor.bound(filtered.size());
    const size_t idatAt = out.size();
    out.resize(idatAt + 8 + bound);
    const size_t packed = compressor.compress(filtered.data(), filtered.size(), out.data() + idatAt + 8, bound);
    if (packed == 0 || packed > kMaxChunkLength) {
        out.resize(idatAt);
        return false;
    }
    out.resize(idatAt + 8 + packed);
    detail::putBe32(out.data() + idatAt, uint32_t(packed));
    std::copy_n("IDAT", 4, out.data() + idatAt + 4);
    closeChunk(out, idatAt + 4);

    openChunk(out, "IEND", 0);
    typeAt = out.size() - 4;
    closeChunk(out, typeAt);
    return true;
}

}  // namespace orvel
