// Byte arithmetic on sixteen-bit SSE2 lanes shared by the compositor's
// vector steps, so that the one exactness argument lives in one place.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace orvel::render {

// floor(x / 255) in each 16-bit lane: (x * 0x8081) >> 23 is exact for every
// 16-bit x, which covers every product of two bytes plus 127.
[[gnu::always_inline]] inline __m128i div255Lanes(__m128i x) {
    return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(int16_t(0x8081))), 7);
}

// Sixteen bytes a and b: op(a, b) on each pair as 16-bit lanes, packed back
// with unsigned saturation.
template <typename Op>
[[gnu::always_inline]] inline __m128i bytewise(__m128i a, __m128i b, Op op) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = op(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = op(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    return _mm_packus_epi16(lo, hi);
}

}  // namespace orvel::render
#endif
