// rowAlpha on thirty-two pixels a step with AVX2: the same 16-bit lane
// arithmetic as the sixteen-pixel steps (row_alpha.hpp), twice as wide, so
// the same bytes; chosen at run time, so the library still runs on any x86-64.
#include "render/row_alpha.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVEL_ROW_ALPHA_AVX2 1
#endif

namespace orvel::render::row_alpha_detail {

#if defined(ORVEL_ROW_ALPHA_AVX2)

namespace {

#define ORVEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The alphas of eight RGBA pixels, each in the low byte of its word.
ORVEL_AVX2 __m256i alphas8(const uint8_t* p) {
    return _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 24);
}

// The alphas of thirty-two RGBA pixels as thirty-two bytes. The packs work
// within each half of the register, so the groups of four come out of order
// and one permute puts them back.
ORVEL_AVX2 __m256i alphas32(const uint8_t* p) {
    const __m256i a = _mm256_packs_epi32(alphas8(p), alphas8(p + 32));
    const __m256i b = _mm256_packs_epi32(alphas8(p + 64), alphas8(p + 96));
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// op(a, b) on each pair of bytes as 16-bit lanes, packed back with unsigned
// saturation (the unpacks and the pack both work within halves: the order holds).
template <typename Op>
ORVEL_AVX2 __m256i bytewise32(__m256i a, __m256i b, Op op) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = op(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
    const __m256i hi = op(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
    return _mm256_packus_epi16(lo, hi);
}

// floor(x / 255) in each 16-bit lane, as div255Lanes.
ORVEL_AVX2 __m256i div255(__m256i x) { return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(int16_t(0x8081))), 7); }

struct Masked {
    ORVEL_AVX2 __m256i operator()(__m256i a, __m256i k) const { return div255(_mm256_mullo_epi16(a, k)); }
};
struct Faded {
    ORVEL_AVX2 __m256i operator()(__m256i a, __m256i k) const { return _mm256_srli_epi16(_mm256_mullo_epi16(a, k), 8); }
};
struct Clipped {
    ORVEL_AVX2 __m256i operator()(__m256i a, __m256i b) const {
        return div255(_mm256_add_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(127)));
    }
};

ORVEL_AVX2 __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
ORVEL_AVX2 void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

#undef ORVEL_AVX2

}  // namespace

__attribute__((target("avx2"))) void rowAlphaAvx2(const uint8_t* src, int64_t n, const RowModulation& m, uint8_t* out) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) store(out + i, alphas32(src + 4 * i));
    alphasFrom(src, i, n, out);
    modulateAvx2(n, m, out);
}

__attribute__((target("avx2"))) void modulateAvx2(int64_t n, const RowModulation& m, uint8_t* out) {
    int64_t i = 0;
    if (m.mask != nullptr && m.maskBegin < m.maskEnd) {
        for (i = m.maskBegin; i + 32 <= m.maskEnd; i += 32)
            store(out + i, bytewise32(load(out + i), alphas32(m.mask + 4 * (i - m.maskBegin)), Masked{}));
        maskFrom(m, i, out);
    }
    if (m.opacity < 256) {
        i = 0;
        if (m.opacity > 0) {
            const __m256i opacity = _mm256_set1_epi8(char(m.opacity));  // below 256 here
            for (; i + 32 <= n; i += 32) store(out + i, bytewise32(load(out + i), opacity, Faded{}));
        }
        opacityFrom(m, i, n, out);
    }
    if (m.base != nullptr) {
        for (i = 0; i + 32 <= n; i += 32) store(out + i, bytewise32(load(out + i), load(m.base + i), Clipped{}));
        clipFrom(m, i, n, out);
    }
}

#else

void rowAlphaAvx2(const uint8_t* src, int64_t n, const RowModulation& m, uint8_t* out) { rowAlphaSse2(src, n, m, out); }
void modulateAvx2(int64_t n, const RowModulation& m, uint8_t* out) { modulateSse2(n, m, out); }

#endif

}  // namespace orvel::render::row_alpha_detail
