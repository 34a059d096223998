// Blend mode numbers as stored in a layer's composite column.
#pragma once

#include <cstdint>

namespace orvel {

inline constexpr int32_t kModeNormal = 0;
inline constexpr int32_t kModeDarken = 1;
inline constexpr int32_t kModeMultiply = 2;
inline constexpr int32_t kModeColorBurn = 3;
inline constexpr int32_t kModeLinearBurn = 4;
inline constexpr int32_t kModeSubtract = 5;
inline constexpr int32_t kModeDarkerColor = 6;
inline constexpr int32_t kModeLighten = 7;
inline constexpr int32_t kModeScreen = 8;
inline constexpr int32_t kModeColorDodge = 9;
inline constexpr int32_t kModeGlowDodge = 10;  // colour dodge on a premultiplied source
inline constexpr int32_t kModeAdd = 11;
inline constexpr int32_t kModeGlowAdd = 12;  // add on a premultiplied source
inline constexpr int32_t kModeLighterColor = 13;
inline constexpr int32_t kModeOverlay = 14;
inline constexpr int32_t kModeSoftLight = 15;
inline constexpr int32_t kModeHardLight = 16;
inline constexpr int32_t kModeVividLight = 17;
inline constexpr int32_t kModeLinearLight = 18;
inline constexpr int32_t kModePinLight = 19;
inline constexpr int32_t kModeHardMix = 20;
inline constexpr int32_t kModeDifference = 21;
inline constexpr int32_t kModeExclusion = 22;
inline constexpr int32_t kModeHue = 23;
inline constexpr int32_t kModeSaturation = 24;
inline constexpr int32_t kModeColor = 25;
inline constexpr int32_t kModeLuminosity = 26;
inline constexpr int32_t kModePassThrough = 30;  // on a folder only; blends as normal elsewhere
inline constexpr int32_t kModeDivide = 36;

// Modes 10 and 12 blend the source premultiplied by its alpha and change
// transparent destination pixels even under a fully transparent source.
inline bool isPremultipliedMode(int32_t mode) { return mode == kModeGlowDodge || mode == kModeGlowAdd; }

// Every number with a blend function of its own; all others blend as normal.
inline bool hasBlendFunction(int32_t mode) {
    return (mode >= kModeDarken && mode <= kModeLuminosity) || mode == kModeDivide;
}

}  // namespace orvel
