// The alpha each source pixel of a row blends with, once the layer's mask,
// opacity and clipping base are applied, worked out for the whole row sixteen
// pixels at a time before any pixel is blended; and runs of equal bytes in it.
// Per pixel, with three branches each, this was most of the compositor's time
// on layers that are masked, clipped or below full opacity.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "orvel/detail/cpu.hpp"
#include "render/compositor.hpp"
#include "render/lanes.hpp"

namespace orvel::render {

namespace row_alpha_detail {

#if defined(__SSE2__)
// The alphas of sixteen RGBA pixels as sixteen bytes.
[[gnu::always_inline]] inline __m128i alphas16(const uint8_t* p) {
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    const __m128i a = _mm_packs_epi32(_mm_srli_epi32(_mm_loadu_si128(v), 24), _mm_srli_epi32(_mm_loadu_si128(v + 1), 24));
    const __m128i b = _mm_packs_epi32(_mm_srli_epi32(_mm_loadu_si128(v + 2), 24), _mm_srli_epi32(_mm_loadu_si128(v + 3), 24));
    return _mm_packus_epi16(a, b);
}
#endif

}  // namespace row_alpha_detail

// What modulates a row's source alphas: the mask's pixels over
// [maskBegin, maskEnd) of the row (mask alpha of pixel i at
// mask[4 * (i - maskBegin) + 3]), the opacity (256 is full), and the
// clipping base (one byte per pixel, or null).
struct RowModulation {
    const uint8_t* mask = nullptr;
    int64_t maskBegin = 0, maskEnd = 0;
    int64_t opacity = 256;
    const uint8_t* base = nullptr;
};

namespace row_alpha_detail {

// The steps of rowAlpha from pixel i on, sixteen at a time and then one by
// one; the wider form does its own steps first and leaves the rest to these.
inline void alphasFrom(const uint8_t* src, int64_t i, int64_t n, uint8_t* out) {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), alphas16(src + 4 * i));
#endif
    for (; i < n; ++i) out[i] = src[4 * i + 3];
}

inline void maskFrom(const RowModulation& m, int64_t i, uint8_t* out) {
#if defined(__SSE2__)
    for (; i + 16 <= m.maskEnd; i += 16) {
        __m128i* o = reinterpret_cast<__m128i*>(out + i);
        const __m128i mask = alphas16(m.mask + 4 * (i - m.maskBegin));
        _mm_storeu_si128(o, bytewise(_mm_loadu_si128(o), mask, [](__m128i a, __m128i k) {
            return div255Lanes(_mm_mullo_epi16(a, k));
        }));
    }
#endif
    for (; i < m.maskEnd; ++i) out[i] = uint8_t(applyMask(out[i], m.mask[4 * (i - m.maskBegin) + 3]));
}

inline void opacityFrom(const RowModulation& m, int64_t i, int64_t n, uint8_t* out) {
#if defined(__SSE2__)
    if (m.opacity > 0) {
        const __m128i opacity = _mm_set1_epi8(char(m.opacity));  // below 256 here
        for (; i + 16 <= n; i += 16) {
            __m128i* o = reinterpret_cast<__m128i*>(out + i);
            _mm_storeu_si128(o, bytewise(_mm_loadu_si128(o), opacity, [](__m128i a, __m128i k) {
                return _mm_srli_epi16(_mm_mullo_epi16(a, k), 8);
            }));
        }
    }
#endif
    for (; i < n; ++i) out[i] = uint8_t(applyOpacity(out[i], m.opacity));
}

inline void clipFrom(const RowModulation& m, int64_t i, int64_t n, uint8_t* out) {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i* o = reinterpret_cast<__m128i*>(out + i);
        const __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.base + i));
        _mm_storeu_si128(o, bytewise(_mm_loadu_si128(o), base, [](__m128i a, __m128i b) {
            return div255Lanes(_mm_add_epi16(_mm_mullo_epi16(a, b), _mm_set1_epi16(127)));
        }));
    }
#endif
    for (; i < n; ++i) out[i] = uint8_t(applyClip(out[i], m.base[i]));
}

// The mask, opacity and clipping steps on the alphas already in out.
inline void modulateSse2(int64_t n, const RowModulation& m, uint8_t* out) {
    if (m.mask != nullptr && m.maskBegin < m.maskEnd) maskFrom(m, m.maskBegin, out);
    if (m.opacity < 256) opacityFrom(m, 0, n, out);
    if (m.base != nullptr) clipFrom(m, 0, n, out);
}

// rowAlpha and modulate thirty-two pixels a step, where the CPU has AVX2
// (row_alpha.cpp).
void rowAlphaAvx2(const uint8_t* src, int64_t n, const RowModulation& m, uint8_t* out);
void modulateAvx2(int64_t n, const RowModulation& m, uint8_t* out);

}  // namespace row_alpha_detail

// out[i] = the alpha pixel i of src blends with: applyMask, applyOpacity and
// applyClip in that order, as the compositor applies them one pixel at a time.
// Sixteen pixels a step on any x86-64.
inline void rowAlphaSse2(const uint8_t* src, int64_t n, const RowModulation& m, uint8_t* out) {
    row_alpha_detail::alphasFrom(src, 0, n, out);
    row_alpha_detail::modulateSse2(n, m, out);
}

// The same bytes, thirty-two pixels a step where the CPU has AVX2.
inline void rowAlpha(const uint8_t* src, int64_t n, const RowModulation& m, uint8_t* out) {
    if (detail::hasAvx2())
        row_alpha_detail::rowAlphaAvx2(src, n, m, out);
    else
        rowAlphaSse2(src, n, m, out);
}

// The same from the row's alphas as bytes (alphas[i] pixel i's), as a read
// that keeps them apart gives them: no unpacking.
inline void rowAlphaOfBytes(const uint8_t* alphas, int64_t n, const RowModulation& m, uint8_t* out) {
    if (n <= 0) return;  // out may then be no buffer at all
    std::memcpy(out, alphas, size_t(n));
    if (detail::hasAvx2())
        row_alpha_detail::modulateAvx2(n, m, out);
    else
        row_alpha_detail::modulateSse2(n, m, out);
}

// True when m changes no alpha: the row's own alphas are the blend alphas.
inline bool modulatesNothing(const RowModulation& m) {
    return (m.mask == nullptr || m.maskBegin >= m.maskEnd) && m.opacity >= 256 && m.base == nullptr;
}

// The first index from i on, below n, whose byte is not Value (n if none).
// A short run is the common case, so a few bytes are looked at one by one
// before sixteen at a time.
template <uint8_t Value>
[[gnu::always_inline]] inline int64_t firstByteNot(const uint8_t* p, int64_t i, int64_t n) {
    for (int64_t k = 0; k < 4; ++k, ++i)
        if (i >= n || p[i] != Value) return i;
#if defined(__SSE2__)
    const __m128i value = _mm_set1_epi8(char(Value));
    for (; i + 16 <= n; i += 16) {
        const unsigned eq = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), value)));
        if (eq != 0xFFFFu) return i + std::countr_one(eq);
    }
#endif
    while (i < n && p[i] == Value) ++i;
    return i;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same, thirty-two bytes a step after the first few: only for code built
// for AVX2 (the compositor's AVX2 loop), into which it is inlined.
template <uint8_t Value>
__attribute__((target("avx2"))) inline int64_t firstByteNotAvx2(const uint8_t* p, int64_t i, int64_t n) {
    for (int64_t k = 0; k < 4; ++k, ++i)
        if (i >= n || p[i] != Value) return i;
    const __m256i value = _mm256_set1_epi8(char(Value));
    for (; i + 32 <= n; i += 32) {
        const auto eq = uint32_t(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), value)));
        if (eq != 0xFFFFFFFFu) return i + std::countr_one(eq);
    }
    return firstByteNot<Value>(p, i, n);
}
#endif

// One past the last index below n, from a on, whose byte is not 0 (a if none).
[[gnu::always_inline]] inline int64_t endOfNonZero(const uint8_t* p, int64_t a, int64_t n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; n - 16 >= a; n -= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        const unsigned eq = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        if (eq != 0xFFFFu) return n - int64_t(std::countl_one(eq << 16));
    }
#endif
    while (n > a && p[n - 1] == 0) --n;
    return n;
}

// [first, last] of the bytes p[0..n) that are 255, as a half-open pair;
// {n, n} when there is none.
inline std::pair<int64_t, int64_t> opaqueSpan(const uint8_t* p, int64_t n) {
    int64_t a = 0, b = n;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi8(char(0xFF));
    const auto at = [&](int64_t i) {
        return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), opaque)));
    };
    for (; a + 16 <= n; a += 16)
        if (const unsigned m = at(a); m != 0) {
            a += std::countr_zero(m);
            break;
        }
#endif
    while (a < n && p[a] != 255) ++a;
    if (a == n) return {n, n};
#if defined(__SSE2__)
    for (; b - 16 >= a; b -= 16)
        if (const unsigned m = at(b - 16); m != 0) return {a, b - std::countl_zero(m << 16)};
#endif
    while (p[b - 1] != 255) --b;
    return {a, b};
}

namespace row_alpha_detail {

// hideUnder with the alphas above `Step` bytes apart: 1 for bytes of their
// own, 4 for those of RGBA pixels.
template <int Step>
inline void hideUnderOf(const uint8_t* over, uint8_t* a, int64_t n) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi8(char(0xFF));
    for (; i + 16 <= n; i += 16) {
        __m128i* p = reinterpret_cast<__m128i*>(a + i);
        const __m128i above = Step == 1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(over + i)) : alphas16(over + 4 * i);
        _mm_storeu_si128(p, _mm_andnot_si128(_mm_cmpeq_epi8(above, opaque), _mm_loadu_si128(p)));
    }
#endif
    for (; i < n; ++i)
        if (over[Step * i + Step - 1] == 255) a[i] = 0;
}

}  // namespace row_alpha_detail

// Blend alphas a[0..n) set to 0 where over[0..n) is 255: the pixels that an
// opaque pixel of a normal layer above, at full opacity, replaces whole
// later, whatever is drawn under it first.
inline void hideUnder(const uint8_t* over, uint8_t* a, int64_t n) { row_alpha_detail::hideUnderOf<1>(over, a, n); }

// The same with the alphas above as those of RGBA pixels.
inline void hideUnderPixels(const uint8_t* over, uint8_t* a, int64_t n) {
    row_alpha_detail::hideUnderOf<4>(over, a, n);
}

}  // namespace orvel::render
