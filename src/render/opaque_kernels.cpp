// The integer kernels of opaque-on-opaque blending and their check against
// the opaque tables.
#include "render/opaque_kernels.hpp"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "render/blend_modes.hpp"
#include "render/lanes.hpp"

namespace orvel::render {

namespace {

#if defined(__SSE2__)

// The nearest byte to x / 255 in each 16-bit lane (never a tie: 255 is odd),
// for x + 127 within 16 bits.
[[gnu::always_inline]] inline __m128i round255(__m128i x) { return div255Lanes(_mm_add_epi16(x, _mm_set1_epi16(127))); }

// where ? x : y, lane by lane (where is all ones or all zeros).
[[gnu::always_inline]] inline __m128i pick(__m128i where, __m128i x, __m128i y) {
    return _mm_or_si128(_mm_and_si128(where, x), _mm_andnot_si128(where, y));
}

// B of each mode on sixteen backdrop bytes b and source bytes s (what the
// alpha bytes come to does not matter: they are set to 255 after).
struct Darken {
    static __m128i bytes(__m128i b, __m128i s) { return _mm_min_epu8(b, s); }
};
struct Lighten {
    static __m128i bytes(__m128i b, __m128i s) { return _mm_max_epu8(b, s); }
};
struct Add {
    static __m128i bytes(__m128i b, __m128i s) { return _mm_adds_epu8(b, s); }
};
struct Subtract {
    static __m128i bytes(__m128i b, __m128i s) { return _mm_subs_epu8(b, s); }
};
struct LinearBurn {  // b + s - 255, at least 0
    static __m128i bytes(__m128i b, __m128i s) { return _mm_subs_epu8(b, _mm_xor_si128(s, _mm_set1_epi8(-1))); }
};
struct Difference {
    static __m128i bytes(__m128i b, __m128i s) { return _mm_or_si128(_mm_subs_epu8(b, s), _mm_subs_epu8(s, b)); }
};
struct Multiply {
    static __m128i bytes(__m128i b, __m128i s) {
        return bytewise(b, s, [](__m128i b, __m128i s) { return round255(_mm_mullo_epi16(b, s)); });
    }
};
struct Screen {
    static __m128i bytes(__m128i b, __m128i s) {
        return bytewise(b, s, [](__m128i b, __m128i s) {
            return _mm_sub_epi16(_mm_add_epi16(b, s), round255(_mm_mullo_epi16(b, s)));
        });
    }
};
// 2xy / 255 where the first of x and y is at most 127, else 255 minus the
// same of the complements: overlay (on b) and hard light (on s).
[[gnu::always_inline]] inline __m128i halves(__m128i on, __m128i b, __m128i s) {
    const __m128i all = _mm_set1_epi16(255);
    const __m128i low = round255(_mm_slli_epi16(_mm_mullo_epi16(b, s), 1));
    const __m128i high = _mm_sub_epi16(all, round255(_mm_slli_epi16(_mm_mullo_epi16(_mm_sub_epi16(all, b), _mm_sub_epi16(all, s)), 1)));
    return pick(_mm_cmplt_epi16(on, _mm_set1_epi16(128)), low, high);
}
struct Overlay {
    static __m128i bytes(__m128i b, __m128i s) {
        return bytewise(b, s, [](__m128i b, __m128i s) { return halves(b, b, s); });
    }
};
struct HardLight {
    static __m128i bytes(__m128i b, __m128i s) {
        return bytewise(b, s, [](__m128i b, __m128i s) { return halves(s, b, s); });
    }
};
struct LinearLight {  // 2s + b - 255, clamped by the pack
    static __m128i bytes(__m128i b, __m128i s) {
        return bytewise(b, s, [](__m128i b, __m128i s) {
            return _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(s, s), b), _mm_set1_epi16(255));
        });
    }
};
struct PinLight {
    static __m128i bytes(__m128i b, __m128i s) {
        return bytewise(b, s, [](__m128i b, __m128i s) {
            const __m128i twice = _mm_add_epi16(s, s);
            const __m128i low = _mm_min_epi16(b, twice);
            const __m128i high = _mm_max_epi16(b, _mm_sub_epi16(twice, _mm_set1_epi16(255)));
            return pick(_mm_cmplt_epi16(s, _mm_set1_epi16(128)), low, high);
        });
    }
};
struct HardMix {
    static __m128i bytes(__m128i b, __m128i s) {
        return bytewise(b, s, [](__m128i b, __m128i s) {
            return _mm_and_si128(_mm_cmpgt_epi16(_mm_add_epi16(b, s), _mm_set1_epi16(254)), _mm_set1_epi16(255));
        });
    }
};

template <typename Op>
size_t run(const uint8_t* src, uint8_t* dst, size_t n) {
    const __m128i top = _mm_set1_epi32(int32_t(0xFF000000u));
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i* d = reinterpret_cast<__m128i*>(dst + 4 * i);
        const __m128i b = _mm_loadu_si128(d);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(b, top), top)) != 0xFFFF) break;
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        _mm_storeu_si128(d, _mm_or_si128(Op::bytes(b, s), top));
    }
    return i;
}

#endif

}  // namespace

OpaqueKernel kernelCandidate(int32_t mode) {
#if defined(__SSE2__)
    switch (mode) {
        case kModeDarken: return &run<Darken>;
        case kModeLighten: return &run<Lighten>;
        case kModeAdd:
        case kModeGlowAdd: return &run<Add>;
        case kModeSubtract: return &run<Subtract>;
        case kModeLinearBurn: return &run<LinearBurn>;
        case kModeDifference: return &run<Difference>;
        case kModeMultiply: return &run<Multiply>;
        case kModeScreen: return &run<Screen>;
        case kModeOverlay: return &run<Overlay>;
        case kModeHardLight: return &run<HardLight>;
        case kModeLinearLight: return &run<LinearLight>;
        case kModePinLight: return &run<PinLight>;
        case kModeHardMix: return &run<HardMix>;
        default: return nullptr;
    }
#else
    (void)mode;
    return nullptr;
#endif
}

// Channel 0 of pixel b * 256 + s is the pair (b, s), channel 1 the pair
// mirrored, channel 2 the pair again.
bool matchesTable(OpaqueKernel kernel, const uint8_t* table) {
    constexpr size_t kPairs = size_t(1) << 16;
    std::vector<uint8_t> src(4 * kPairs), dst(4 * kPairs);
    for (size_t p = 0; p < kPairs; ++p) {
        const uint8_t b = uint8_t(p >> 8), s = uint8_t(p);
        const uint8_t sd[4] = {s, uint8_t(255 - s), s, uint8_t(p * 7)};
        const uint8_t bd[4] = {b, uint8_t(255 - b), b, 255};
        std::memcpy(&src[4 * p], sd, 4);
        std::memcpy(&dst[4 * p], bd, 4);
    }
    if (kernel(src.data(), dst.data(), kPairs) != kPairs) return false;
    for (size_t p = 0; p < kPairs; ++p) {
        const uint8_t b = uint8_t(p >> 8), s = uint8_t(p);
        const uint8_t want[4] = {table[p], table[size_t(255 - b) << 8 | size_t(255 - s)], table[p], 255};
        if (std::memcmp(&dst[4 * p], want, 4) != 0) return false;
    }
    return true;
}

}  // namespace orvel::render
