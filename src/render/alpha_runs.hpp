// Finding runs of RGBA pixels by their alpha, sixteen bytes at a time: the
// compositor skips transparent source pixels and copies opaque ones whole,
// and on painting-like layers most of its time went to finding where such
// runs begin and end one pixel at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel::render {

namespace alpha_detail {

#if defined(__SSE2__)
// One bit per byte of four pixels: set where the pixel's alpha equals `value`
// (0 or 255), four bits per pixel.
[[gnu::always_inline]] inline unsigned alphaEquals(const uint8_t* p, __m128i value) {
    const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
    const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), alpha);
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(v, value)));
}
#endif

// The first index from i (below n) whose alpha is not `value`; n if none.
template <uint8_t Value>
[[gnu::always_inline]] inline int64_t firstAlphaNot(const uint8_t* p, int64_t i, int64_t n) {
#if defined(__SSE2__)
    const __m128i value = _mm_set1_epi32(int32_t(uint32_t(Value) << 24));
    for (; i + 4 <= n; i += 4) {
        const unsigned m = alphaEquals(p + 4 * i, value);
        if (m != 0xFFFFu) return i + int64_t(std::countr_one(m) >> 2);
    }
#endif
    while (i < n && p[4 * i + 3] == Value) ++i;
    return i;
}

}  // namespace alpha_detail

// The first pixel from i on, below n, that is not fully transparent (n if none).
[[gnu::always_inline]] inline int64_t firstVisible(const uint8_t* p, int64_t i, int64_t n) { return alpha_detail::firstAlphaNot<0>(p, i, n); }

// The first pixel from i on, below n, that is not fully opaque (n if none).
[[gnu::always_inline]] inline int64_t firstNotOpaque(const uint8_t* p, int64_t i, int64_t n) {
    return alpha_detail::firstAlphaNot<255>(p, i, n);
}

// One past the last pixel below n, from a on, that is not fully transparent (a if none).
[[gnu::always_inline]] inline int64_t endOfVisible(const uint8_t* p, int64_t a, int64_t n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; n - 4 >= a; n -= 4) {
        const unsigned m = alpha_detail::alphaEquals(p + 4 * (n - 4), zero);
        if (m != 0xFFFFu) return n - int64_t(std::countl_one(m << 16) >> 2);
    }
#endif
    while (n > a && p[4 * (n - 1) + 3] == 0) --n;
    return n;
}

// The first pixel from i on, below n, that is fully opaque (n if none).
[[gnu::always_inline]] inline int64_t firstOpaque(const uint8_t* p, int64_t i, int64_t n) {
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
    for (; i + 4 <= n; i += 4)
        if (const unsigned m = alpha_detail::alphaEquals(p + 4 * i, opaque); m != 0)
            return i + int64_t(std::countr_zero(m) >> 2);
#endif
    while (i < n && p[4 * i + 3] != 255) ++i;
    return i;
}

// One past the last pixel below n, from a on, that is fully opaque (a if none).
[[gnu::always_inline]] inline int64_t endOfOpaque(const uint8_t* p, int64_t a, int64_t n) {
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
    for (; n - 4 >= a; n -= 4)
        if (const unsigned m = alpha_detail::alphaEquals(p + 4 * (n - 4), opaque); m != 0)
            return n - int64_t(std::countl_zero(m << 16) >> 2);
#endif
    while (n > a && p[4 * (n - 1) + 3] != 255) --n;
    return n;
}

// True when all n pixels are fully opaque.
inline bool allOpaque(const uint8_t* p, int64_t n) { return firstNotOpaque(p, 0, n) == n; }

}  // namespace orvel::render
