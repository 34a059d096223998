// Offscreen.Attribute read and written: decoding a value, rewriting one for a
// new size, and patching its block size list in place.
#include "pixels/attribute_codec.hpp"

#include <algorithm>

#include "orvel/attribute.hpp"
#include "orvel/blocks.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/limits.hpp"

namespace orvel {

namespace {

using detail::appendBe32;
using detail::be32;
using detail::putBe32;
using namespace pixels;

// Low bytes of the 9 UTF-16 units must spell the expected name; the count
// and the high bytes are not examined.
bool nameIs(const uint8_t* section, const char* expected) {
    for (uint64_t i = 0; i < kSectionNameUnits; ++i)
        if (section[kSectionNameText + 2 * i + 1] != uint8_t(expected[i])) return false;
    return true;
}

// The section at pos is named `name` and offers at least `fixed` bytes.
bool sectionAt(const uint8_t* bytes, uint64_t n, uint64_t pos, const char* name, uint64_t fixed) {
    return n - pos >= kSectionNameSize && nameIs(bytes + pos, name) && n - pos >= fixed;
}

}  // namespace

// Sections are found one after the other by their own contents; the header's
// lengths are not read.
bool parseAttribute(const uint8_t* bytes, int32_t length, OffscreenAttr& a) {
    if (bytes == nullptr || length < int32_t(kAttrHeaderSize)) return false;
    const uint64_t n = uint64_t(length);
    uint64_t pos = kAttrHeaderSize;

    if (!sectionAt(bytes, n, pos, kParameterName, kParameterSize)) return false;
    {
        const uint8_t* s = bytes + pos;
        a.width = be32(s + kParamWidth);
        a.height = be32(s + kParamHeight);
        a.cols = be32(s + kParamCols);
        a.rows = be32(s + kParamRows);
        a.color_mode = be32(s + kParamColorMode);
        a.num_channels = be32(s + kParamNumChannels);
        a.bit_depth = be32(s + kParamBitDepth);
        a.plane_bytes = be32(s + kParamPlaneBytes);
        a.block_height = be32(s + kParamBlockHeight);
        a.block_width = be32(s + kParamBlockWidth);
    }
    pos += kParameterSize;

    if (!sectionAt(bytes, n, pos, kInitColorName, kInitColorFixed)) return false;
    {
        const uint8_t* s = bytes + pos;
        a.has_init_color = be32(s + kInitFlag) != 0;
        a.init_color = be32(s + kInitColor);
        const uint64_t sectionLength = kInitColorFixed + 4 * uint64_t(be32(s + kInitCount));  // K < 2^32: no wrap
        if (n - pos < sectionLength) return false;
        pos += sectionLength;
    }

    if (!sectionAt(bytes, n, pos, kBlockSizeName, kBlockSizeFixed)) return false;
    const uint8_t* s = bytes + pos;
    const uint64_t count = be32(s + kBlockCount);
    if ((n - pos - kBlockSizes) / 4 < count) return false;
    a.block_sizes.resize(size_t(count));
    a.block_offsets.resize(size_t(count));
    uint64_t running = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t size = be32(s + kBlockSizes + 4 * i);
        a.block_sizes[size_t(i)] = size;
        a.block_offsets[size_t(i)] = running;
        running += size;  // at most 2^32 entries of < 2^32: no wrap in 64 bits
    }
    return true;
}

// Rewrites the geometry and the block size list of an attribute for a
// width x height surface, placing the sections by the header's lengths;
// out is written only on success.
bool retargetAttribute(const uint8_t* bytes, int32_t length, uint32_t width, uint32_t height,
                       const std::vector<uint32_t>* sizes, std::vector<uint8_t>& out) {
    if (bytes == nullptr || length < int32_t(kAttrHeaderSize)) return false;
    const uint64_t n = uint64_t(length);
    const uint64_t a = be32(bytes + kAttrHeaderLength), p = be32(bytes + kAttrParameterLength),
                   c = be32(bytes + kAttrInitColorLength), d = be32(bytes + kAttrBlockSizeLength);
    // Four 32-bit values cannot overflow 64 bits.
    if (a + p > n || a + p + c > n || a + p + c + d != n) return false;
    if (p < kParamGeometryEnd || d < kBlockSizeFixed) return false;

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
    o.reserve(size_t(kAttrHeaderSize + p + c + newBlockLength));
    appendBe32(o, uint32_t(kAttrHeaderSize));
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

    o.insert(o.end(), block, block + kSectionNameSize);
    appendBe32(o, kBlockSizeWordValue);
    appendBe32(o, uint32_t(count));
    o.insert(o.end(), block + kBlockSizeKept, block + kBlockSizeKept + 4);
    for (uint64_t i = 0; i < count; ++i)
        appendBe32(o, sizes != nullptr ? (*sizes)[size_t(i)] : kEmptyBlockRecordSize);

    out = std::move(o);
    return true;
}

// Finds the first UTF-16BE "BlockSize" name anywhere in the value (not by the
// header's lengths), checks that its count matches sizes and that the list
// lies within the value, then writes the sizes and drops whatever follows the
// list. Nothing changes on failure.
bool patchBlockSizes(std::vector<uint8_t>& attributeBytes, const std::vector<uint32_t>& sizes) {
    uint8_t name[2 * kSectionNameUnits];
    for (uint64_t i = 0; i < kSectionNameUnits; ++i) {
        name[2 * i] = 0;
        name[2 * i + 1] = uint8_t(kBlockSizeName[i]);
    }
    const auto found = std::search(attributeBytes.begin(), attributeBytes.end(), name, name + sizeof name);
    if (found == attributeBytes.end()) return false;
    // Positions of the count and of the list, counted from the name's text.
    const uint64_t nameAt = uint64_t(found - attributeBytes.begin());
    const uint64_t countAt = nameAt + (kBlockCount - kSectionNameText);
    const uint64_t listAt = nameAt + (kBlockSizes - kSectionNameText);
    const uint64_t length = attributeBytes.size();
    if (length < listAt) return false;
    const uint64_t count = be32(attributeBytes.data() + countAt);
    if (count != sizes.size() || length < listAt + 4 * count) return false;
    for (uint64_t i = 0; i < count; ++i) putBe32(attributeBytes.data() + listAt + 4 * i, sizes[size_t(i)]);
    attributeBytes.resize(size_t(listAt + 4 * count));
    return true;
}

}  // namespace orvel
