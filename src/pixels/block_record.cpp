// Block records and trailers parsed and built.
#include "pixels/block_record.hpp"

#include "orvel/detail/byteorder.hpp"
#include "orvel/limits.hpp"
#include "pixels/block_layout.hpp"

namespace orvel {

namespace pixels {

namespace {

using detail::appendBe32;
using detail::appendLe32;
using detail::appendName;
using detail::be32;
using detail::le32;

// Size, name and the fields up to the data flag, common to both kinds of record.
void appendBegin(uint32_t recordSize, uint32_t index, uint32_t width, uint32_t height, uint32_t flag,
                 std::vector<uint8_t>& out) {
    appendBe32(out, recordSize);
    appendName(out, kBeginName);
    appendBe32(out, index);
    appendBe32(out, uint32_t(rgbaLayoutBytes(width, height)));
    appendBe32(out, width);
    appendBe32(out, height);
    appendBe32(out, flag);
}

// With entries given, its first count values are written and value is ignored, so count must not
// exceed the vector's size; with a null pointer, value is repeated count times.
void appendTrailer(const char* name, const std::vector<uint32_t>* entries, size_t count, uint32_t value,
                   std::vector<uint8_t>& out) {
    appendName(out, name);
    appendBe32(out, kTrailerTag);
    appendBe32(out, uint32_t(count));
    appendBe32(out, kTrailerEntryBytes);
    for (size_t i = 0; i < count; ++i) appendBe32(out, entries != nullptr ? (*entries)[i] : value);
}

}  // namespace

bool parseRecordHead(const uint8_t* head, uint32_t declaredSize, uint64_t& fieldsAt) {
    if (be32(head + kRecordSizeField) != declaredSize) return false;
    // Units are two bytes wide and the second byte of each is compared, at offsets 9, 11 and so on
    // up to 45. The caller must already have checked that kRecordMinBytes can be read.
    for (uint64_t k = 0; k < kBeginNameUnits; ++k)
        if (head[kRecordNameOffset + 2 * k + 1] != uint8_t(kBeginName[k])) return false;
    // Widened before doubling, so even the largest 32-bit length cannot wrap. A length of 19 gives
    // 8 + 38 = 46; a larger one may point beyond the record, which the caller has to test.
    fieldsAt = kRecordNameOffset + 2 * uint64_t(be32(head + kRecordNameLength));
    return true;
}

bool parseRecordFields(const OffscreenAttr& a, const uint8_t* f, uint64_t remaining, uint32_t index, RawBlock& out,
                       uint32_t& compressed) {
    if (remaining < kFieldsBytes) return false;
    out.width = be32(f + kFieldWidth);
    out.height = be32(f + kFieldHeight);
    if (be32(f + kFieldIndex) != index) return false;
    // An empty block needs only the 20 bytes tested above and ends here, with compressed left as
    // the caller passed it.
    if (be32(f + kFieldDataFlag) == kFlagEmpty) {
        out.empty = true;
        out.data = nullptr;
        out.size = 0;
        return true;
    }
    if (remaining < kDataHeadBytes) return false;
    compressed = le32(f + kFieldCompressedLength);
    // Added in 64 bits so a length near the 32-bit limit cannot wrap into a match. A stream of 100
    // bytes is stored as 104 big-endian, then 100 little-endian.
    if (uint64_t(be32(f + kFieldStoredLength)) != uint64_t(compressed) + 4) return false;
    // The test against kDataHeadBytes above keeps this subtraction from wrapping: with 128 bytes
    // remaining, a stream of up to 100 fits.
    if (remaining - kDataHeadBytes < compressed) return false;

    // Sizes come from the file: refuse what no 256x256 block needs, and data
    // that would leave the layout reading past its end.
    const uint32_t rawSize = be32(f + kFieldRawSize);
    if (rawSize > kMaxBlockRawSize || out.width > kMaxDecodedBlockSide || out.height > kMaxDecodedBlockSide)
        return false;
    if (compressed > kMaxBlockCompressedSize) return false;
    if (layoutNeeds(a, out.width, out.height) > rawSize) return false;
    out.empty = false;
    out.data = nullptr;
    out.size = rawSize;
    return true;
}

bool parseBlockRecord(const OffscreenAttr& a, const uint8_t* rec, uint64_t available, uint32_t index,
                      uint32_t declaredSize, RawBlock& out, const uint8_t*& stream, uint32_t& compressed) {
    uint64_t q = 0;
    // The order matters: 74 readable bytes are established before the head is read, and q is
    // compared with available before available - q is formed below, which would otherwise wrap.
    if (rec == nullptr || available < kRecordMinBytes || !parseRecordHead(rec, declaredSize, q) || q > available)
        return false;
    if (!parseRecordFields(a, rec + q, available - q, index, out, compressed)) return false;
    if (!out.empty) stream = rec + q + kDataHeadBytes;
    return true;
}

void appendEmptyRecord(uint32_t index, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    appendBegin(kEmptyBlockRecordSize, index, width, height, kFlagEmpty, out);
    appendName(out, kEndName);
}

uint64_t appendDataRecord(deflate::Compressor& compressor, uint32_t index, const uint8_t* data, size_t size,
                          uint32_t width, uint32_t height, std::vector<uint8_t>& scratch, std::vector<uint8_t>& out) {
    if (!compressor.ok()) return 0;
    const size_t bound = compressor.bound(size);
    if (scratch.size() < bound) scratch.resize(bound);
    const size_t compressed = compressor.compress(data, size, scratch.data(), bound);
    const uint64_t recordSize = uint64_t(compressed) + kRecordOverhead;
    // Zero means the compressor failed, and a size above the limit would not fit the 32-bit size
    // field. Both are caught before the first append, which is what leaves out unchanged.
    if (compressed == 0 || recordSize > UINT32_MAX) return 0;
    appendBegin(uint32_t(recordSize), index, width, height, kFlagCompressed, out);
    appendBe32(out, uint32_t(compressed + 4));
    appendLe32(out, uint32_t(compressed));
    out.insert(out.end(), scratch.begin(), scratch.begin() + ptrdiff_t(compressed));
    appendName(out, kEndName);
    return recordSize;
}

void appendStoredTrailers(size_t blocks, std::vector<uint8_t>& out) {
    appendTrailer(kStatusName, nullptr, blocks, kStatusStored, out);
    appendTrailer(kChecksumName, nullptr, blocks, kChecksumAccepted, out);
}

bool buildEmptyPayload(const OffscreenAttr& a, std::vector<uint8_t>& payload, std::vector<uint32_t>& sizes) {
    if (a.block_width == 0 || a.block_height == 0) return false;
    // The size list bounds the work: a block count that differs from it
    // could never be patched into the attribute.
    if (uint64_t(a.cols) * a.rows != a.block_sizes.size()) return false;
    const size_t n = a.block_sizes.size();
    payload.clear();
    // The trailers take 8 * n bytes of entries plus 80 fixed: names of 26 and 30 bytes with their
    // lengths, and 12 more bytes each. The 128 covers that, so appending does not reallocate.
    payload.reserve(n * kEmptyBlockRecordSize + 128 + 8 * n);  // the records, then room for the trailers
    sizes.assign(n, kEmptyBlockRecordSize);
    for (size_t e = 0; e < n; ++e) appendEmptyRecord(uint32_t(e), a.block_width, a.block_height, payload);
    appendStoredTrailers(n, payload);
    return true;
}

}  // namespace pixels

void buildBlockRecord(uint32_t index, const std::vector<uint8_t>* data, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out) {
    out.clear();
    if (data == nullptr) {
        pixels::appendEmptyRecord(index, width, height, out);
        return;
    }
    deflate::Compressor compressor;
    std::vector<uint8_t> scratch;
    // The returned size is dropped; out was cleared above, so it stays empty when compression
    // fails.
    pixels::appendDataRecord(compressor, index, data->data(), data->size(), width, height, scratch, out);
}

void buildTrailers(const std::vector<uint32_t>& statuses, const std::vector<uint32_t>& checksums,
                   std::vector<uint8_t>& out) {
    // Appends after whatever out already holds, unlike buildBlockRecord; the 0 is unused because
    // entries are given.
    pixels::appendTrailer(pixels::kStatusName, &statuses, statuses.size(), 0, out);
    pixels::appendTrailer(pixels::kChecksumName, &checksums, checksums.size(), 0, out);
}

}  // namespace orvel
