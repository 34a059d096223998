// B of every separable mode for one colour component, the single place these
// formulas are written: blendChannel dispatches to them at run time, the span
// blender's general path instantiates them per mode.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "render/modes.hpp"

namespace orvel::render {

inline constexpr double kTiny = 1e-9;

inline double clamp01(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

inline double colorBurn(double b, double s) {
    if (s <= 0.0) return 0.0;
    return 1.0 - std::min(1.0, (1.0 - b) / std::max(s, kTiny));
}

inline double colorDodge(double b, double s) {
    if (s >= 1.0) return 1.0;
    return std::min(1.0, b / std::max(1.0 - s, kTiny));
}

inline double softLight(double b, double s) {
    if (s <= 0.5) return b - (1.0 - 2.0 * s) * b * (1.0 - b);
    const double d = b <= 0.25 ? ((16.0 * b - 12.0) * b + 4.0) * b : std::sqrt(std::max(b, 0.0));
    return b + (2.0 * s - 1.0) * (d - b);
}

// True for the numbers with a per-component formula.
constexpr bool isSeparable(int32_t mode) {
    return (mode >= kModeDarken && mode <= kModeSubtract) || (mode >= kModeLighten && mode <= kModeGlowAdd) ||
           (mode >= kModeOverlay && mode <= kModeExclusion) || mode == kModeDivide;
}

// B(b, s) of separable mode M (not clamped).
template <int32_t M>
inline double channel(double b, double s) {
    static_assert(isSeparable(M));
    if constexpr (M == kModeDarken) return std::min(b, s);
    if constexpr (M == kModeMultiply) return b * s;
    if constexpr (M == kModeColorBurn) return colorBurn(b, s);
    if constexpr (M == kModeLinearBurn) return b + s - 1.0;
    if constexpr (M == kModeSubtract) return b - s;
    if constexpr (M == kModeLighten) return std::max(b, s);
    if constexpr (M == kModeScreen) return b + s - b * s;
    if constexpr (M == kModeColorDodge || M == kModeGlowDodge) return colorDodge(b, s);
    if constexpr (M == kModeAdd || M == kModeGlowAdd) return b + s;
    if constexpr (M == kModeOverlay) return b <= 0.5 ? 2.0 * s * b : 1.0 - 2.0 * (1.0 - s) * (1.0 - b);
    if constexpr (M == kModeSoftLight) return softLight(b, s);
    if constexpr (M == kModeHardLight) return s <= 0.5 ? 2.0 * b * s : 1.0 - 2.0 * (1.0 - b) * (1.0 - s);
    if constexpr (M == kModeVividLight) return s <= 0.5 ? colorBurn(b, 2.0 * s) : colorDodge(b, 2.0 * (s - 0.5));
    if constexpr (M == kModeLinearLight) return 2.0 * s + b - 1.0;
    if constexpr (M == kModePinLight) return s <= 0.5 ? std::min(b, 2.0 * s) : std::max(b, 2.0 * s - 1.0);
    if constexpr (M == kModeHardMix) return b + s >= 1.0 ? 1.0 : 0.0;
    if constexpr (M == kModeDifference) return std::fabs(b - s);
    if constexpr (M == kModeExclusion) return b + s - 2.0 * b * s;
    if constexpr (M == kModeDivide) return b / std::max(s, kTiny);
}

// Calls X(m) for every separable mode number m, for switches over them.
#define ORVEL_SEPARABLE_MODES(X) \
    X(1) X(2) X(3) X(4) X(5) X(7) X(8) X(9) X(10) X(11) X(12) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(36)

// The same chosen at run time; false for modes without a per-component formula.
inline bool channelByNumber(int32_t mode, double b, double s, double& out) {
    switch (mode) {
#define ORVEL_CHANNEL_CASE(m) \
    case m: out = channel<m>(b, s); return true;
        ORVEL_SEPARABLE_MODES(ORVEL_CHANNEL_CASE)
#undef ORVEL_CHANNEL_CASE
        default: return false;
    }
}

}  // namespace orvel::render
