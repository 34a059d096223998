// Mipmap level sizes for a canvas, and rewriting an offscreen attribute for a
// new size with every block declared empty.
#include "orvel/blocks.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/mipmap.hpp"
#include "orvel/types.hpp"

namespace orvel {

namespace {

using detail::appendBe32;
using detail::be32;
using detail::putBe32;

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kSectionName = 22;  // 4-byte count + 9 UTF-16 units
constexpr uint64_t kParamMin = 38;     // name + width, height, cols, rows
constexpr uint64_t kParamWidth = 22, kParamHeight = 26, kParamCols = 30, kParamRows = 34;
constexpr uint64_t kBlockSizeFixed = 34;
constexpr uint64_t kBlockSizeKeep = 30;  // uninterpreted word carried over
constexpr uint32_t kBlockSizeWord = 12;

bool fitsOneBlock(const std::pair<uint32_t, uint32_t>& s) {
    return s.first >= 1 && s.first <= kBlockSide && s.second >= 1 && s.second <= kBlockSide;
}

uint32_t halve(uint32_t v) { return v < 2 ? 1 : v / 2; }

}  // namespace

// Level 0 is the full size; halving stops one level below the first level
// that fits in a single block, so every list has at least two levels.
LevelList mipLevels(uint32_t width, uint32_t height) {
    LevelList out;
    for (;;) {
        out.emplace_back(width, height);
        const size_t n = out.size();
        if (n >= 2 && fitsOneBlock(out[n - 1]) && fitsOneBlock(out[n - 2])) return out;
        width = halve(width);
        height = halve(height);
    }
}

// Rewrites the geometry and the block size list of an attribute for a
// width x height surface; out is written only on success.
bool retargetAttribute(const uint8_t* bytes, int32_t length, uint32_t width, uint32_t height,
                       const std::vector<uint32_t>* sizes, std::vector<uint8_t>& out) {
    if (bytes == nullptr || length < int32_t(kHeaderSize)) return false;
    const uint64_t n = uint64_t(length);
    const uint64_t a = be32(bytes), p = be32(bytes + 4), c = be32(bytes + 8), d = be32(bytes + 12);
    // Four 32-bit values cannot overflow 64 bits.
    if (a + p > n || a + p + c > n || a + p + c + d != n) return false;
    if (p < kParamMin || d < kBlockSizeFixed) return false;

    const uint64_t cols = (uint64_t(width) + kBlockSide - 1) / kBlockSide;
    const uint64_t rows = (uint64_t(height) + kBlockSide - 1) / kBlockSide;
    const uint64_t count = cols * rows;
    // The image limit also keeps the new section length within its 32-bit field.
    if (uint64_t(width) * height > kMaxImagePixels) return false;
    if (sizes != nullptr && sizes->size() != count) return false;

    const uint8_t* param = bytes + a;
    const uint8_t* init = param + p;
    const uint8_t* block = init + c;
    const uint64_t newBlockLength = kBlockSizeFixed + 4 * count;

    std::vector<uint8_t> o;
    o.reserve(size_t(kHeaderSize + p + c + newBlockLength));
    appendBe32(o, uint32_t(kHeaderSize));
    appendBe32(o, uint32_t(p));
    appendBe32(o, uint32_t(c));
    appendBe32(o, uint32_t(newBlockLength));

    const size_t paramAt = o.size();
    o.insert(o.end(), param, param + p);
    putBe32(o.data() + paramAt + kParamWidth, width);
    putBe32(o.data() + paramAt + kParamHeight, height);
    putBe32(o.data() + paramAt + kParamCols, uint32_t(cols));
    putBe32(o.data() + paramAt + kParamRows, uint32_t(rows));

    o.insert(o.end(), init, init + c);

    o.insert(o.end(), block, block + kSectionName);
    appendBe32(o, kBlockSizeWord);
    appendBe32(o, uint32_t(count));
    o.insert(o.end(), block + kBlockSizeKeep, block + kBlockSizeKeep + 4);
    for (uint64_t i = 0; i < count; ++i)
        appendBe32(o, sizes != nullptr ? (*sizes)[size_t(i)] : kEmptyBlockRecordSize);

    out = std::move(o);
    return true;
}

}  // namespace orvel
