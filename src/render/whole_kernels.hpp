// Four pixels at once in the whole-colour modes that are compositions of
// lum, sat, setSat, setLum and clamp01 (hue, saturation, colour and
// luminosity): one pixel a lane of four doubles, where the CPU has AVX2.
// Each lane takes compositePixel's operations in its order, and each branch
// of them is worked out on every lane and picked per lane, so each pixel's
// bytes are the per-pixel path's.
#pragma once

#include <cstdint>

namespace orvel::render {

// Four source pixels blending with alphas alpha[0..3] (their own alpha bytes
// play no part) onto four destination pixels of any alpha.
using WholeKernel = void (*)(const uint8_t* src, const uint8_t* alpha, uint8_t* dst);

// The mode's kernel; null for other modes or when the CPU lacks AVX2.
WholeKernel wholeKernel(int32_t mode);

}  // namespace orvel::render
