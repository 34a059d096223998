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

ChannelBlend blendChannel(int32_t mode, double cb, double cs);
Rgb blendColor(int32_t mode, const Rgb& cb, const Rgb& cs);
// Blends one RGBA source pixel onto one RGBA destination pixel in place.
void compositePixel(int32_t mode, const uint8_t* source, uint8_t* destination);
// The store rule: <= 0 -> 0, >= 255 -> 255, else round half to even; NaN -> 0.
uint8_t storeByte(double value);

}  // namespace orvel
