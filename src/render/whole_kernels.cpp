// The whole-colour kernels (see whole_kernels.hpp).
#include "render/whole_kernels.hpp"

#include <cstring>

#include "orvel/detail/cpu.hpp"
#include "render/blend_formulas.hpp"
#include "render/blend_modes.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVEL_WHOLE_AVX2 1
#endif

// As in blend_formulas.hpp: lanes pass only into inlined functions.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvel::render {

#if defined(ORVEL_WHOLE_AVX2)

#define ORVEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace formula {

// The red, green and blue of four pixels, a pixel a lane. The functions
// below are the ones on one colour (blend_formulas.hpp), lane by lane: the
// same sums in the same order, and std::min and std::max as formula's min
// and max. Like those, they are inlined into the AVX2 kernel, not built for
// it themselves.
struct Rgb4 {
    Lanes4 r, g, b;
};

[[gnu::always_inline]] inline Lanes4 lum(const Rgb4& c) { return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b; }
[[gnu::always_inline]] inline Lanes4 maxOf(const Rgb4& c) { return max(max(c.r, c.g), c.b); }
[[gnu::always_inline]] inline Lanes4 minOf(const Rgb4& c) { return min(min(c.r, c.g), c.b); }
[[gnu::always_inline]] inline Lanes4 sat(const Rgb4& c) { return maxOf(c) - minOf(c); }

[[gnu::always_inline]] inline Rgb4 setSat(const Rgb4& c, Lanes4 s) {
    const Lanes4 mx = maxOf(c);
    const Lanes4 mn = minOf(c);
    const auto spread = mx > mn;
    const Lanes4 range = mx - mn;
    return {spread ? (c.r - mn) * s / range : 0.0, spread ? (c.g - mn) * s / range : 0.0,
            spread ? (c.b - mn) * s / range : 0.0};
}

// True when a lane of the mask is set.
template <typename Mask>
[[gnu::always_inline]] inline bool any(Mask m) {
    return (m[0] | m[1] | m[2] | m[3]) != 0;
}

// Each step only where some lane takes it: most colours need neither, and
// the divisions are most of the work.
[[gnu::always_inline]] inline Rgb4 fitColor(Rgb4 c) {
    const Lanes4 l = lum(c);
    const Lanes4 n = minOf(c);
    const Lanes4 x = maxOf(c);
    const auto below = n < 0.0;
    if (any(below)) {
        const Lanes4 low = max(l - n, kTiny);
        c = {below ? l + (c.r - l) * l / low : c.r, below ? l + (c.g - l) * l / low : c.g,
             below ? l + (c.b - l) * l / low : c.b};
    }
    const auto above = x > 1.0;
    if (any(above)) {
        const Lanes4 high = max(x - l, kTiny);
        c = {above ? l + (c.r - l) * (1.0 - l) / high : c.r, above ? l + (c.g - l) * (1.0 - l) / high : c.g,
             above ? l + (c.b - l) * (1.0 - l) / high : c.b};
    }
    return c;
}

[[gnu::always_inline]] inline Rgb4 setLum(const Rgb4& c, Lanes4 l) {
    const Lanes4 d = l - lum(c);
    return fitColor({c.r + d, c.g + d, c.b + d});
}

[[gnu::always_inline]] inline Rgb4 clamp01(const Rgb4& c) {
    return {render::clamp01(c.r), render::clamp01(c.g), render::clamp01(c.b)};
}

}  // namespace formula

namespace {

using formula::Rgb4;

// The bytes p[0], p[4], p[8] and p[12] (one channel of four pixels) in
// lanes, and the same over 255.
ORVEL_AVX2 Lanes4 bytes(const uint8_t* p) { return Lanes4{double(p[0]), double(p[4]), double(p[8]), double(p[12])}; }
ORVEL_AVX2 Lanes4 units(const uint8_t* p) { return Lanes4{kUnit.v[p[0]], kUnit.v[p[4]], kUnit.v[p[8]], kUnit.v[p[12]]}; }

// storeByte of v * 255 in each lane (clamped as it clamps, rounded as it rounds).
ORVEL_AVX2 __m128i stored(Lanes4 v) {
    const __m256d clamped = _mm256_min_pd(_mm256_max_pd(__m256d(v * 255.0), _mm256_setzero_pd()), _mm256_set1_pd(255.0));
    return _mm256_cvtpd_epi32(clamped);
}

// The rule's blend of one component of four pixels, each lane its own case.
struct Over {
    Lanes4 as, ab, ao, den;
    decltype(Lanes4{} < Lanes4{}) opaqueBackdrop, oneOpaque;

    bool allOneOpaque;

    ORVEL_AVX2 __m128i colour(Lanes4 cb, Lanes4 cs, Lanes4 x) const {
        // One side opaque: overOneOpaque's two forms.
        const Lanes4 one = opaqueBackdrop ? (1.0 - as) * cb + as * x : (1.0 - ab) * cs + ab * x;
        if (allOneOpaque) return stored(one);
        // Both below 1: the rule's weights and divisor as compositePixel has them.
        const Lanes4 both = ((1.0 - as) * ab * cb + ((1.0 - ab) * as * cs + as * ab * x)) / den;
        return stored(oneOpaque ? one : (ao <= 0.0 ? 0.0 : both));
    }
};

template <int32_t M>
__attribute__((target("avx2"))) void wholeFour(const uint8_t* src, const uint8_t* alpha, uint8_t* dst) {
    const Lanes4 a = Lanes4{double(alpha[0]), double(alpha[1]), double(alpha[2]), double(alpha[3])};
    const Lanes4 b = bytes(dst + 3);
    const Lanes4 as = Lanes4{kUnit.v[alpha[0]], kUnit.v[alpha[1]], kUnit.v[alpha[2]], kUnit.v[alpha[3]]};
    const Lanes4 ab = units(dst + 3);
    const Rgb4 cs{units(src), units(src + 1), units(src + 2)};
    const Rgb4 cb{units(dst), units(dst + 1), units(dst + 2)};
    const Rgb4 x = formula::WholeColor<M>::of(cb, cs);

    const auto opaqueBackdrop = b == 255.0;
    const auto oneOpaque = (a == 255.0) | opaqueBackdrop;
    const Lanes4 ao = (1.0 - as) * ab + as;
    // formula::max(ao, 1e-9) and formula::any, written out: lanes are not
    // passed by value from here to functions not built for AVX2.
    const Lanes4 den = ao < 1e-9 ? 1e-9 : ao;
    const bool allOneOpaque = (oneOpaque[0] & oneOpaque[1] & oneOpaque[2] & oneOpaque[3]) != 0;
    const Over w{as, ab, ao, den, opaqueBackdrop, oneOpaque, allOneOpaque};
    const __m128i red = w.colour(cb.r, cs.r, x.r), green = w.colour(cb.g, cs.g, x.g), blue = w.colour(cb.b, cs.b, x.b);
    const __m128i alphaOut = stored(oneOpaque ? Lanes4{1.0, 1.0, 1.0, 1.0} : ao);  // 255 where one side is opaque
    const __m128i blended = _mm_or_si128(_mm_or_si128(red, _mm_slli_epi32(green, 8)),
                                         _mm_or_si128(_mm_slli_epi32(blue, 16), _mm_slli_epi32(alphaOut, 24)));

    // What pixel() does before the mode's arithmetic: alpha 0 changes
    // nothing, and a transparent backdrop takes the source colour and alpha.
    const __m128i backdrop = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i top = _mm_set1_epi32(int32_t(0xFF000000u));
    int32_t four;
    std::memcpy(&four, alpha, 4);
    const __m128i a32 = _mm_slli_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)), 24);
    const __m128i taken = _mm_or_si128(_mm_andnot_si128(top, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src))), a32);
    __m128i out = _mm_blendv_epi8(blended, taken, _mm_cmpeq_epi32(_mm_and_si128(backdrop, top), _mm_setzero_si128()));
    out = _mm_blendv_epi8(out, backdrop, _mm_cmpeq_epi32(a32, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
}

}  // namespace

#undef ORVEL_AVX2

WholeKernel wholeKernel(int32_t mode) {
    if (!detail::hasAvx2()) return nullptr;
    switch (mode) {
        case kModeHue: return &wholeFour<kModeHue>;
        case kModeSaturation: return &wholeFour<kModeSaturation>;
        case kModeColor: return &wholeFour<kModeColor>;
        case kModeLuminosity: return &wholeFour<kModeLuminosity>;
        default: return nullptr;
    }
}

#else

WholeKernel wholeKernel(int32_t) { return nullptr; }

#endif

}  // namespace orvel::render
