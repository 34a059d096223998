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

}  // namespace orvel::render
#endif
