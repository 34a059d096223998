// Per-pixel blend modes and source-over compositing.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel {

struct ChannelBlend {
    bool separable = false;
    double value = 0.0;
};

struct Rgb {
    double r = 0.0, g = 0.0, b = 0.0;
};

// B for one colour component (backdrop cb, source cs, both 0..1) when the
// mode is separable; {false, 0} otherwise.
ChannelBlend blendChannel(int32_t mode, double cb, double cs);
// B(Cb, Cs) for any mode number; numbers without a function of their own give Cs.
Rgb blendColor(int32_t mode, const Rgb& cb, const Rgb& cs);
// Blends one RGBA source pixel onto one RGBA destination pixel in place.
void compositePixel(int32_t mode, const uint8_t* source, uint8_t* destination);

// The store rule: <= 0 -> 0, >= 255 -> 255, else round to nearest with ties
// to even (the default floating-point rounding, which all the arithmetic
// before it uses too). NaN stores as 0, +inf as 255. Branch-free: it runs
// several times per blended pixel on values a branch cannot predict.
inline uint8_t storeByte(double value) {
#if defined(__SSE2__)
    // maxsd returns its second operand when either is NaN.
    __m128d v = _mm_max_sd(_mm_set_sd(value), _mm_setzero_pd());
    v = _mm_min_sd(v, _mm_set_sd(255.0));
    return static_cast<uint8_t>(_mm_cvtsd_si32(v));
#else
    if (!(value > 0.0)) return 0;
    if (value >= 255.0) return 255;
    return static_cast<uint8_t>(std::nearbyint(value));
#endif
}

}  // namespace orvel
