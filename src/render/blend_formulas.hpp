// The per-component formulas of the blend table (blend_modes.hpp) as
// functions: channel<M> is specialised at compile time for every separable
// and premultiplied mode M, and channelByNumber picks one at run time.
// blendChannel dispatches through channelByNumber; the span blender's general
// path instantiates channel<M> per mode.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "render/blend_modes.hpp"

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

// B(b, s) of separable or premultiplied mode M (not clamped).
template <int32_t M>
double channel(double b, double s) = delete;

#define ORVEL_CHANNEL_FORMULA(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_COMPONENTS_##kind(template <> inline double channel<number>(double b, double s) { return __VA_ARGS__; })
ORVEL_BLEND_MODES(ORVEL_CHANNEL_FORMULA)
#undef ORVEL_CHANNEL_FORMULA

// The same chosen at run time; false for modes without a per-component formula.
inline bool channelByNumber(int32_t mode, double b, double s, double& out) {
    switch (mode) {
#define ORVEL_CHANNEL_CASE(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_COMPONENTS_##kind(case number: out = channel<number>(b, s); return true;)
        ORVEL_BLEND_MODES(ORVEL_CHANNEL_CASE)
#undef ORVEL_CHANNEL_CASE
        default: return false;
    }
}

}  // namespace orvel::render
