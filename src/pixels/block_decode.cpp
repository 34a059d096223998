// Finding, checking, inflating and decoding one block of a document.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVEL_DECODE_AVX2 1
#endif

#include "container/chunk_codec.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/detail/cpu.hpp"
#include "pixels/block_reader.hpp"

namespace orvel {

namespace {

using namespace pixels;

#if defined(__SSE2__)
// Sixteen alpha bytes, each in the top byte of a 32-bit word (the rest 0),
// four words to a vector.
inline void alphaTops(const uint8_t* alpha, __m128i tops[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha));
    const __m128i a0 = _mm_unpacklo_epi8(zero, a), a1 = _mm_unpackhi_epi8(zero, a);
    tops[0] = _mm_unpacklo_epi16(zero, a0);
    tops[1] = _mm_unpackhi_epi16(zero, a0);
    tops[2] = _mm_unpacklo_epi16(zero, a1);
    tops[3] = _mm_unpackhi_epi16(zero, a1);
}
#endif

// One row of the four-channel layout: colour stored blue, green, red, alpha
// (that alpha is ignored), alpha taken from its own plane. Written as RGBA,
// or as BGRA (the stored order) when Bgra is set.
template <bool Bgra>
inline void rgbaRow(const uint8_t* colour, const uint8_t* alpha, uint32_t n, uint8_t* out) {
    uint32_t x = 0;
#if defined(__SSE2__)
    // Sixteen pixels a step on little-endian words: keep green (and for RGBA
    // exchange blue and red), then put the plane's alpha into the top byte.
    const __m128i keep = _mm_set1_epi32(Bgra ? 0x00ffffff : 0x0000ff00);
    const __m128i low = _mm_set1_epi32(0x000000ff);
    for (; x + 16 <= n; x += 16) {
        __m128i tops[4];
        alphaTops(alpha + x, tops);
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colour + 4 * size_t(x) + 16 * k));
            __m128i px = _mm_or_si128(_mm_and_si128(v, keep), tops[k]);
            if (!Bgra)
                px = _mm_or_si128(px, _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                                   _mm_slli_epi32(_mm_and_si128(v, low), 16)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(x) + 16 * k), px);
        }
    }
#endif
    constexpr int red = Bgra ? 2 : 0, blue = Bgra ? 0 : 2;
    for (; x < n; ++x) {
        out[4 * size_t(x) + red] = colour[4 * size_t(x) + 2];
        out[4 * size_t(x) + 1] = colour[4 * size_t(x) + 1];
        out[4 * size_t(x) + blue] = colour[4 * size_t(x)];
        out[4 * size_t(x) + 3] = alpha[x];
    }
}

#if defined(ORVEL_DECODE_AVX2)
// rgbaRow on processors with AVX2 (most of those in use), eight pixels a
// step: one byte shuffle puts the colour in order and clears its alpha, the
// plane's alpha widened to the top byte of each pixel fills it in. The same
// bytes as rgbaRow; chosen at run time, so the library still runs on any
// x86-64.
template <bool Bgra>
__attribute__((target("avx2"))) void rgbaRowAvx2(const uint8_t* colour, const uint8_t* alpha, uint32_t n,
                                                 uint8_t* out, uint8_t* alphaOut) {
    constexpr char z = char(0x80);  // a shuffle index that writes 0
    const __m256i order = Bgra ? _mm256_setr_epi8(0, 1, 2, z, 4, 5, 6, z, 8, 9, 10, z, 12, 13, 14, z, 0, 1, 2, z, 4, 5,
                                                  6, z, 8, 9, 10, z, 12, 13, 14, z)
                               : _mm256_setr_epi8(2, 1, 0, z, 6, 5, 4, z, 10, 9, 8, z, 14, 13, 12, z, 2, 1, 0, z, 6, 5,
                                                  4, z, 10, 9, 8, z, 14, 13, 12, z);
    uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour + 4 * size_t(x)));
        const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha + x));
        if (alphaOut != nullptr) _mm_storel_epi64(reinterpret_cast<__m128i*>(alphaOut + x), eight);
        const __m256i a = _mm256_slli_epi32(_mm256_cvtepu8_epi32(eight), 24);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * size_t(x)),
                            _mm256_or_si256(_mm256_shuffle_epi8(v, order), a));
    }
    if (x < n) {
        rgbaRow<Bgra>(colour + 4 * size_t(x), alpha + x, n - x, out + 4 * size_t(x));
        if (alphaOut != nullptr) std::memcpy(alphaOut + x, alpha + x, n - x);
    }
}
#endif

// One row of the alpha layout (a mask's): white, with the stored byte as alpha.
inline void alphaRow(const uint8_t* alpha, uint32_t n, uint8_t* out) {
    uint32_t x = 0;
#if defined(__SSE2__)
    // Sixteen pixels a step: each byte widened to the top of a word, white below it.
    const __m128i white = _mm_set1_epi32(0x00ffffff);
    for (; x + 16 <= n; x += 16) {
        __m128i px[4];
        alphaTops(alpha + x, px);
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(x) + 16 * k), _mm_or_si128(px[k], white));
    }
#endif
    for (; x < n; ++x) {
        out[4 * size_t(x)] = out[4 * size_t(x) + 1] = out[4 * size_t(x) + 2] = 255;
        out[4 * size_t(x) + 3] = alpha[x];
    }
}

inline const uint8_t* rgbaColourRow(const uint8_t* raw, uint32_t width, uint32_t y) {
    return raw + rgbaColourRowAt(width, y);
}

inline const uint8_t* rgbaAlphaRow(const uint8_t* raw, uint32_t width, uint32_t y) {
    return raw + rgbaAlphaRowAt(width, y);
}

// Rows [y0, y0 + h) of the four-channel layout, columns [x0, x0 + w), into
// rows of dst `stride` apart, and their alphas into rows of `alpha`
// alphaStride apart when it is set (with AVX2 in the same pass).
template <bool Bgra>
void rgbaRows(const uint8_t* raw, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t* dst,
              size_t stride, DecodePath path = DecodePath::best, uint8_t* alpha = nullptr, size_t alphaStride = 0) {
#if defined(ORVEL_DECODE_AVX2)
    if (path == DecodePath::best && detail::hasAvx2()) {
        for (uint32_t j = 0; j < h; ++j)
            rgbaRowAvx2<Bgra>(rgbaColourRow(raw, bw, y0 + j) + 4 * size_t(x0), rgbaAlphaRow(raw, bw, y0 + j) + x0, w,
                              dst + j * stride, alpha != nullptr ? alpha + j * alphaStride : nullptr);
        return;
    }
#endif
    for (uint32_t j = 0; j < h; ++j) {
        const uint8_t* rowAlpha = rgbaAlphaRow(raw, bw, y0 + j) + x0;
        rgbaRow<Bgra>(rgbaColourRow(raw, bw, y0 + j) + 4 * size_t(x0), rowAlpha, w, dst + j * stride);
        if (alpha != nullptr) std::memcpy(alpha + j * alphaStride, rowAlpha, w);
    }
}

}  // namespace

OrvelFile::PixelScratch::PixelScratch(pixels::HugeSlab* slab)
    : compressed(pixels::SlabAllocator<uint8_t>(slab)), inflated(pixels::SlabAllocator<uint8_t>(slab)) {
    // Sized once for the largest block so data() is never null and never
    // moves; the compressed buffer grows past this only for a stream that
    // compresses badly, and never past kMaxBlockCompressedSize.
    inflated.reserve(kMaxBlockRawSize);
    compressed.reserve(kMaxBlockRawSize);
}

void OrvelFile::PixelScratchDeleter::operator()(PixelScratch* p) const { delete p; }

// The document's scratch, made on first use.
OrvelFile::PixelScratch& OrvelFile::scratch() const {
    if (!scratch_) scratch_.reset(new PixelScratch());
    return *scratch_;
}

namespace pixels {

namespace {

// Where block index's record starts in the file (r) and the file's size (n);
// false when the offscreen has no such block or the record cannot start there.
bool recordStart(const OrvelFile& file, const OffscreenRecord& record, uint32_t index, uint64_t& r, uint64_t& n) {
    const OffscreenAttr& a = record.attr;
    if (index >= a.block_sizes.size()) return false;
    const auto chunk = file.externals().find(record.blockData);
    if (chunk == file.externals().end()) return false;
    const Source* source = file.source();
    if (source == nullptr) return false;
    n = uint64_t(source->size());
    return detail::addU64(uint64_t(chunk->second), kExtaFixedSize, r) && detail::addU64(r, a.block_offsets[index], r) &&
           r <= n && n - r >= kRecordMinBytes;
}

// The record read whole, in one read of the size the attribute lists for it
// (capped at the end of the file), into buffer; out and stream as
// parseBlockRecord gives them. False when the listed size is not one a record
// can have or the record does not parse within those bytes: locateBlock then
// reads it field by field, so a stream running past the listed size reads as
// it always did.
bool readWholeRecord(const OrvelFile& file, const OffscreenRecord& record, uint32_t index, ScratchBytes& buffer,
                     RawBlock& out, const uint8_t*& stream) {
    uint64_t r = 0, n = 0;
    if (!recordStart(file, record, index, r, n)) return false;
    const uint32_t listed = record.attr.block_sizes[index];
    if (listed < kRecordMinBytes || listed > uint64_t(kMaxBlockCompressedSize) + kRecordOverhead) return false;
    const uint64_t want = std::min<uint64_t>(listed, n - r);
#if defined(__SANITIZE_ADDRESS__)
    buffer = ScratchBytes(size_t(want), buffer.get_allocator());  // exactly sized: see inflateBlock
#else
    buffer.resize(size_t(want));
#endif
    uint32_t compressed = 0;
    if (!file.readBytes(int64_t(r), buffer.data(), int64_t(want)) ||
        !parseBlockRecord(record.attr, buffer.data(), want, index, listed, out, stream, compressed))
        return false;
    out.streamAt = out.empty ? 0 : int64_t(r + uint64_t(stream - buffer.data()));
    out.compressed = out.empty ? 0 : compressed;
    return true;
}

}  // namespace

// The head is one read of kRecordMinBytes, which holds the fields too when
// the name has its usual length; otherwise the fields are a second read.
bool locateBlock(const OrvelFile& file, const OffscreenRecord& record, uint32_t index, RawBlock& out) {
    const OffscreenAttr& a = record.attr;
    uint64_t r = 0, n = 0;
    if (!recordStart(file, record, index, r, n)) return false;
    const uint64_t available = n - r;
    uint8_t head[kRecordMinBytes];
    uint64_t q = 0;
    if (!file.readBytes(int64_t(r), head, kRecordMinBytes) || !parseRecordHead(head, a.block_sizes[index], q) ||
        q > available)
        return false;
    const uint64_t want = std::min<uint64_t>(kDataHeadBytes, available - q);
    uint8_t fieldBytes[kDataHeadBytes];
    const uint8_t* fields = fieldBytes;
    if (q + want <= kRecordMinBytes)
        fields = head + q;
    else if (!file.readBytes(int64_t(r + q), fieldBytes, int64_t(want)))
        return false;
    uint32_t compressed = 0;
    if (!parseRecordFields(a, fields, available - q, index, out, compressed)) return false;
    out.streamAt = out.empty ? 0 : int64_t(r + q + kDataHeadBytes);
    out.compressed = out.empty ? 0 : compressed;
    return true;
}

// A block is decoded from one read of its whole record where it can be (the
// reads, not the copying, were most of the cost of small blocks), else from
// its head and then its stream.
bool inflateBlock(const OrvelFile& file, const OffscreenRecord& record, uint32_t index,
                  OrvelFile::PixelScratch& scratch, RawBlock& out, uint64_t& decoded) {
    const uint8_t* stream = nullptr;
    if (!readWholeRecord(file, record, index, scratch.compressed, out, stream)) {
        if (!locateBlock(file, record, index, out)) return false;
        if (out.empty) return true;
#if defined(__SANITIZE_ADDRESS__)
        // Exactly sized under AddressSanitizer, so a read past the data is caught
        // instead of landing in the reused buffers' spare capacity.
        scratch.compressed = ScratchBytes(std::max<size_t>(out.compressed, 1), scratch.compressed.get_allocator());
#else
        scratch.compressed.resize(out.compressed);
#endif
        if (!file.readBytes(out.streamAt, scratch.compressed.data(), out.compressed)) return false;
        stream = scratch.compressed.data();
    }
    if (out.empty) return true;
    if (!scratch.inflater.ok()) return false;
#if defined(__SANITIZE_ADDRESS__)
    scratch.inflated = ScratchBytes(std::max<size_t>(out.size, 1), scratch.inflated.get_allocator());
#else
    scratch.inflated.resize(out.size);
#endif
    ++decoded;
    if (!scratch.inflater.inflateExact(stream, out.compressed, scratch.inflated.data(), out.size)) return false;
    out.data = scratch.inflated.data();
    return true;
}

void decodeRect(const OffscreenAttr& a, const RawBlock& block, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                uint8_t* dst, size_t stride, PixelOrder order, DecodePath path, uint8_t* alpha, size_t alphaStride) {
    const uint8_t* raw = block.data;
    const uint32_t bw = block.width;
    switch (layoutOf(a)) {
        case Layout::rgba:
            // The layout keeps the alphas as a plane of their own already.
            if (order == PixelOrder::bgra)
                rgbaRows<true>(raw, bw, x0, y0, w, h, dst, stride, path, alpha, alphaStride);
            else
                rgbaRows<false>(raw, bw, x0, y0, w, h, dst, stride, path, alpha, alphaStride);
            return;
        // Grey and white pixels read the same in either channel order.
        case Layout::alpha:
            for (uint32_t j = 0; j < h; ++j) alphaRow(raw + uint64_t(y0 + j) * bw + x0, w, dst + j * stride);
            if (alpha != nullptr)
                for (uint32_t j = 0; j < h; ++j)
                    std::memcpy(alpha + j * alphaStride, raw + uint64_t(y0 + j) * bw + x0, w);
            return;
        case Layout::bitPlanes: {
            const uint8_t* grey = raw + a.plane_bytes;
            for (uint32_t j = 0; j < h; ++j) {
                uint8_t* out = dst + j * stride;
                for (uint32_t x = 0; x < w; ++x) {
                    const uint64_t p = uint64_t(y0 + j) * bw + x0 + x;
                    const unsigned bit = 7 - unsigned(p % 8);
                    const uint8_t g = ((grey[p / 8] >> bit) & 1) ? 255 : 0;
                    out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
                    out[4 * x + 3] = ((raw[p / 8] >> bit) & 1) ? 255 : 0;
                    if (alpha != nullptr) alpha[j * alphaStride + x] = out[4 * x + 3];
                }
            }
            return;
        }
        case Layout::bytePlanes: {
            const uint8_t* grey = raw + a.plane_bytes;
            for (uint32_t j = 0; j < h; ++j) {
                const uint64_t p = uint64_t(y0 + j) * bw + x0;
                uint8_t* out = dst + j * stride;
                for (uint32_t x = 0; x < w; ++x) {
                    out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = grey[p + x];
                    out[4 * x + 3] = raw[p + x];
                    if (alpha != nullptr) alpha[j * alphaStride + x] = raw[p + x];
                }
            }
            return;
        }
    }
}

}  // namespace pixels

// Steps: cached attribute, record checks, exact-size inflate, layout decode
// into the reused Block.
bool OrvelFile::readBlock(int64_t offscreenId, uint32_t index, Block& block) const {
    if (!stillLoadedFile()) return false;
    const OffscreenRecord* record = attribute(offscreenId);
    if (record == nullptr) return false;
    pixels::RawBlock raw;
    if (!pixels::inflateBlock(*this, *record, index, scratch(), raw, blocksDecoded_)) return finishFileRead(false);
    block.width = raw.width;
    block.height = raw.height;
    block.empty = raw.empty;
    if (raw.empty) {
        block.pixels.clear();
        return finishFileRead(true);
    }
    block.pixels.resize(size_t(raw.width) * raw.height * 4);
    pixels::decodeRect(record->attr, raw, 0, 0, raw.width, raw.height, block.pixels.data(), size_t(raw.width) * 4);
    return finishFileRead(true);
}

// src holds a four-channel block of W x H: at least (H + 64) * 4W bytes, and
// for blocks narrower than 256 as far as their last alpha row reaches.
void decodeRgbaBlock(const uint8_t* src, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                     PixelOrder order) {
    out.assign(size_t(width) * height * 4, 0);
    if (order == PixelOrder::bgra)
        rgbaRows<true>(src, width, 0, 0, width, height, out.data(), size_t(width) * 4);
    else
        rgbaRows<false>(src, width, 0, 0, width, height, out.data(), size_t(width) * 4);
}

}  // namespace orvel
