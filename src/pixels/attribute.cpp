// Decoding Offscreen.Attribute and the per-document cache of decoded values.
#include <cstring>

#include "db/offscreen_rows.hpp"
#include "orvel/attribute.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

namespace {

using detail::be32;

constexpr uint64_t kAttrHeaderSize = 16;
constexpr uint64_t kSectionNameSize = 22;  // 4-byte count + 9 UTF-16 units
constexpr uint64_t kParameterSize = 102;
constexpr uint64_t kInitColorFixed = 42;
constexpr uint64_t kBlockSizeFixed = 34;

// Low bytes of the 9 UTF-16 units must spell the expected name; the count
// and the high bytes are not examined.
bool nameIs(const uint8_t* section, const char* expected) {
    for (int i = 0; i < 9; ++i)
        if (section[5 + 2 * i] != uint8_t(expected[i])) return false;
    return true;
}

}  // namespace

bool parseAttribute(const uint8_t* bytes, int32_t length, OffscreenAttr& a) {
    if (bytes == nullptr || length < int32_t(kAttrHeaderSize)) return false;
    const uint64_t n = uint64_t(length);
    uint64_t pos = kAttrHeaderSize;

    // Parameter
    if (n - pos < kSectionNameSize || !nameIs(bytes + pos, "Parameter")) return false;
    if (n - pos < kParameterSize) return false;
    {
        const uint8_t* s = bytes + pos;
        a.width = be32(s + 22);
        a.height = be32(s + 26);
        a.cols = be32(s + 30);
        a.rows = be32(s + 34);
        a.color_mode = be32(s + 38);
        a.num_channels = be32(s + 46);
        a.bit_depth = be32(s + 50);
        a.plane_bytes = be32(s + 54);
        a.block_height = be32(s + 78);
        a.block_width = be32(s + 82);
    }
    pos += kParameterSize;

    // InitColor
    if (n - pos < kSectionNameSize || !nameIs(bytes + pos, "InitColor")) return false;
    if (n - pos < kInitColorFixed) return false;
    {
        const uint8_t* s = bytes + pos;
        a.has_init_color = be32(s + 26) != 0;
        a.init_color = be32(s + 30);
        const uint64_t k = be32(s + 34);
        const uint64_t sectionLength = kInitColorFixed + 4 * k;  // cannot wrap: k < 2^32
        if (n - pos < sectionLength) return false;
        pos += sectionLength;
    }

    // BlockSize
    if (n - pos < kSectionNameSize || !nameIs(bytes + pos, "BlockSize")) return false;
    if (n - pos < kBlockSizeFixed) return false;
    const uint8_t* s = bytes + pos;
    const uint64_t count = be32(s + 26);
    if ((n - pos - kBlockSizeFixed) / 4 < count) return false;
    a.block_sizes.resize(size_t(count));
    a.block_offsets.resize(size_t(count));
    uint64_t running = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t size = be32(s + kBlockSizeFixed + 4 * i);
        a.block_sizes[size_t(i)] = size;
        a.block_offsets[size_t(i)] = running;
        running += size;  // at most 2^32 entries of < 2^32: no wrap in 64 bits
    }
    return true;
}

const OffscreenRecord* OrvelFile::attribute(int64_t offscreenId) const {
    auto it = attributeCache_.find(offscreenId);
    if (it != attributeCache_.end()) return &it->second;
    // Misses are remembered too: the database never changes under a loaded
    // document, and a damaged table can offer the same row again and again.
    if (attributeMissing_.count(offscreenId) != 0) return nullptr;
    db::OffscreenStorage stored;
    const db::Stored found = db::offscreenStorage(db_, offscreenId, stored);
    if (found == db::Stored::unavailable) return nullptr;
    OffscreenRecord record;
    // A NULL or empty attribute fails the length test.
    if (found == db::Stored::none || stored.attribute.size() > size_t(INT32_MAX) ||
        !parseAttribute(stored.attribute.data(), int32_t(stored.attribute.size()), record.attr)) {
        attributeMissing_.insert(offscreenId);
        return nullptr;
    }
    record.blockData = std::move(stored.blockData);
    return &attributeCache_.emplace(offscreenId, std::move(record)).first->second;
}

}  // namespace orvel
