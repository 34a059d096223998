// The formulas of the blend table (blend_modes.hpp) as functions: channel<M>
// is specialised at compile time for every separable and premultiplied mode
// M, on one double or on lanes of doubles (the three colour components of a
// pixel at once), and channelByNumber picks one at run time; WholeColor<M> is
// the same for every whole-colour mode. blendChannel and blendColor (blend.cpp)
// dispatch through them; the span blender instantiates them per mode.
//
// On lanes, every lane takes the same IEEE operations in the same order as
// one double does (no fused multiply-add: the library is built without
// contraction), and a ?: or a helper with a branch computes both sides and
// picks per lane, so each lane's result is the double's bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "orvel/blend.hpp"
#include "render/blend_modes.hpp"

// Lanes4 is passed by value only to functions inlined into their callers, so
// the ABI of passing it without AVX (which the compiler warns of) never shows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvel::render {

inline constexpr double kTiny = 1e-9;

// c / 255 for every byte, the same values as dividing on the spot.
struct UnitTable {
    double v[256];
    constexpr UnitTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = i / 255.0;
    }
};
inline constexpr UnitTable kUnit;

// Two or four doubles; arithmetic, comparisons and ?: act lane by lane.
// Two are what SSE2 holds; four need AVX, without which the compiler splits
// them into branches and stack traffic, so they are used only in functions
// built for AVX2.
typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));

template <class V>
concept Lanes = std::is_same_v<V, Lanes2> || std::is_same_v<V, Lanes4>;

inline double clamp01(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

template <Lanes V>
[[gnu::always_inline]] inline V clamp01(V v) {
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

// The names the table's formulas use, for both kinds. The scalar ones are
// std's; the lane ones are the same comparison and pick as std::min and
// std::max ((b < a) ? b : a and (a < b) ? b : a), and the sign bit cleared.
namespace formula {

inline double min(double a, double b) { return std::min(a, b); }
inline double max(double a, double b) { return std::max(a, b); }
inline double fabs(double v) { return std::fabs(v); }

// Either side lanes, the other lanes or one double for every lane.
template <typename A, typename B>
    requires(Lanes<A> || Lanes<B>)
[[gnu::always_inline]] inline auto min(A a, B b) {
    return b < a ? b : a;
}
template <typename A, typename B>
    requires(Lanes<A> || Lanes<B>)
[[gnu::always_inline]] inline auto max(A a, B b) {
    return a < b ? b : a;
}
template <Lanes V>
[[gnu::always_inline]] inline V fabs(V v) {
    using Bits = decltype(v < v);
    return reinterpret_cast<V>(reinterpret_cast<Bits>(v) & INT64_MAX);
}
template <Lanes V>
[[gnu::always_inline]] inline V sqrt(V v) {
    for (size_t k = 0; k < sizeof(V) / sizeof(double); ++k) v[k] = std::sqrt(v[k]);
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

// The three above with both sides of each branch worked out and one picked
// per lane. A side not picked may divide by kTiny; nothing traps.
template <Lanes V>
[[gnu::always_inline]] inline V colorBurn(V b, V s) {
    return s <= 0.0 ? 0.0 : 1.0 - min(1.0, (1.0 - b) / max(s, kTiny));
}

template <Lanes V>
[[gnu::always_inline]] inline V colorDodge(V b, V s) {
    return s >= 1.0 ? 1.0 : min(1.0, b / max(1.0 - s, kTiny));
}

template <Lanes V>
[[gnu::always_inline]] inline V softLight(V b, V s) {
    const V d = b <= 0.25 ? ((16.0 * b - 12.0) * b + 4.0) * b : sqrt(max(b, 0.0));
    return s <= 0.5 ? b - (1.0 - 2.0 * s) * b * (1.0 - b) : b + (2.0 * s - 1.0) * (d - b);
}

// The whole-colour modes' functions (lum, sat, setSat, setLum and clamp01 of
// a colour).
inline double lum(const Rgb& c) { return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b; }
inline double maxOf(const Rgb& c) { return std::max(std::max(c.r, c.g), c.b); }
inline double minOf(const Rgb& c) { return std::min(std::min(c.r, c.g), c.b); }
inline double sat(const Rgb& c) { return maxOf(c) - minOf(c); }

inline Rgb setSat(const Rgb& c, double s) {
    const double mx = maxOf(c);
    const double mn = minOf(c);
    if (!(mx > mn)) return {0.0, 0.0, 0.0};
    const double range = mx - mn;
    return {(c.r - mn) * s / range, (c.g - mn) * s / range, (c.b - mn) * s / range};
}

// Pulls a colour back into 0..1 towards its own luminosity; the bounds are
// taken before either step changes the colour.
inline Rgb fitColor(Rgb c) {
    const double l = lum(c);
    const double n = minOf(c);
    const double x = maxOf(c);
    if (n < 0.0) {
        const double den = std::max(l - n, kTiny);
        c = {l + (c.r - l) * l / den, l + (c.g - l) * l / den, l + (c.b - l) * l / den};
    }
    if (x > 1.0) {
        const double den = std::max(x - l, kTiny);
        c = {l + (c.r - l) * (1.0 - l) / den, l + (c.g - l) * (1.0 - l) / den, l + (c.b - l) * (1.0 - l) / den};
    }
    return c;
}

inline Rgb setLum(const Rgb& c, double l) {
    const double d = l - lum(c);
    return fitColor({c.r + d, c.g + d, c.b + d});
}

inline Rgb clamp01(const Rgb& c) { return {render::clamp01(c.r), render::clamp01(c.g), render::clamp01(c.b)}; }
using render::clamp01;

// The same on a colour in lanes 0, 1 and 2 of four (lane 3 plays no part):
// the sums, bounds and tests are the same scalars in the same order, and each
// step on the components is one vector step of the same operations.
[[gnu::always_inline]] inline double lum(Lanes4 c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }
[[gnu::always_inline]] inline double maxOf(Lanes4 c) { return std::max(std::max(c[0], c[1]), c[2]); }
[[gnu::always_inline]] inline double minOf(Lanes4 c) { return std::min(std::min(c[0], c[1]), c[2]); }
[[gnu::always_inline]] inline double sat(Lanes4 c) { return maxOf(c) - minOf(c); }

[[gnu::always_inline]] inline Lanes4 setSat(Lanes4 c, double s) {
    const double mx = maxOf(c);
    const double mn = minOf(c);
    if (!(mx > mn)) return Lanes4{};
    const double range = mx - mn;
    return (c - mn) * s / range;
}

[[gnu::always_inline]] inline Lanes4 fitColor(Lanes4 c) {
    const double l = lum(c);
    const double n = minOf(c);
    const double x = maxOf(c);
    if (n < 0.0) c = l + (c - l) * l / std::max(l - n, kTiny);
    if (x > 1.0) c = l + (c - l) * (1.0 - l) / std::max(x - l, kTiny);
    return c;
}

[[gnu::always_inline]] inline Lanes4 setLum(Lanes4 c, double l) { return fitColor(c + (l - lum(c))); }

// B(Cb, Cs) of whole-colour mode M, for T Rgb or Lanes4.
template <int32_t M>
struct WholeColor;

#define ORVEL_WHOLE_FORMULA(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_WHOLE_##kind(template <> struct WholeColor<number> {                   \
        template <typename T>                                                             \
        [[gnu::always_inline]] static T of(const T& cb, const T& cs) { return __VA_ARGS__; } \
    };)
ORVEL_BLEND_MODES(ORVEL_WHOLE_FORMULA)
#undef ORVEL_WHOLE_FORMULA

// B(b, s) of separable or premultiplied mode M (not clamped), for T double
// or lanes.
template <int32_t M>
struct Channel;

#define ORVEL_CHANNEL_FORMULA(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_COMPONENTS_##kind(template <> struct Channel<number> {                      \
        template <typename T>                                                                \
        [[gnu::always_inline]] static T of(T b, T s) { return __VA_ARGS__; }                 \
    };)
ORVEL_BLEND_MODES(ORVEL_CHANNEL_FORMULA)
#undef ORVEL_CHANNEL_FORMULA

}  // namespace formula

template <int32_t M, typename T>
[[gnu::always_inline]] inline T channel(T b, T s) {
    return formula::Channel<M>::of(b, s);
}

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

#pragma GCC diagnostic pop
