// Per-pixel blend modes and source-over compositing.
#pragma once

#include <cstdint>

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

// The store rule: <= 0 -> 0, >= 255 -> 255, else round half to even. NaN
// stores as 0 and +inf as 255. Computed by hand so that it does not depend
// on the floating-point rounding mode.
inline uint8_t storeByte(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 255.0) return 255;
    const int whole = static_cast<int>(value);  // 0..254: truncation is floor here
    const double frac = value - whole;          // exact in this range
    if (frac > 0.5 || (frac == 0.5 && (whole & 1) != 0)) return static_cast<uint8_t>(whole + 1);
    return static_cast<uint8_t>(whole);
}

}  // namespace orvel
