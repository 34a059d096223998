// Every blend mode in one table: the number a layer's composite column
// stores, the mode's name, its kind and its formula. Everything else about
// modes is derived from this table: the mode constants, the kind of each
// number, the formulas and their compile-time specialisations
// (blend_formulas.hpp), the cases of blendColor (blend.cpp), the
// span blender's shortcuts and the tests' lists of modes. Adding a mode is
// one row here.
//
// Columns of ORVEL_BLEND_MODES(X), one X(...) per mode:
//   number   the stored value (a layer's composite taken as a 32-bit integer)
//   Id       C++ name: the constant kMode<Id>
//   NAME     user-facing name, upper snake case, stable (kBlendModes[].name)
//   kind     what the compositor does with it:
//            normal        B = Cs; every number not in the table blends so too
//            separable     B per colour component: the formula in b and s
//                          (backdrop and source component, 0..1), clamped to 0..1;
//                          written with min, max, fabs, colorBurn, colorDodge,
//                          softLight and ?: only, so that it also reads lane by
//                          lane on vectors (blend_formulas.hpp)
//            premultiplied as separable, but the source colour is multiplied by
//                          its alpha first and the premultiplied source-over
//                          rule applies; a fully transparent source still
//                          clears transparent destination pixels
//            whole         B of the whole colour: the formula in cb and cs
//                          (Rgb), with lum, sat, setSat, setLum and clamp01 of
//                          blend_formulas.hpp; the formula clamps where the
//                          mode needs it
//            passThrough   folders only: the children are drawn straight into
//                          the folder's level; on any other layer it blends as
//                          normal
//   formula  the expression the kind asks for (unused for normal and passThrough)
#pragma once

#include <cstdint>

namespace orvel {

// clang-format off
#define ORVEL_BLEND_MODES(X) \
    X(0,  Normal,       NORMAL,        normal,        s) \
    X(1,  Darken,       DARKEN,        separable,     min(b, s)) \
    X(2,  Multiply,     MULTIPLY,      separable,     b * s) \
    X(3,  ColorBurn,    COLOR_BURN,    separable,     colorBurn(b, s)) \
    X(4,  LinearBurn,   LINEAR_BURN,   separable,     b + s - 1.0) \
    X(5,  Subtract,     SUBTRACT,      separable,     b - s) \
    X(6,  DarkerColor,  DARKER_COLOR,  whole,         lum(cb) <= lum(cs) ? cb : cs) \
    X(7,  Lighten,      LIGHTEN,       separable,     max(b, s)) \
    X(8,  Screen,       SCREEN,        separable,     b + s - b * s) \
    X(9,  ColorDodge,   COLOR_DODGE,   separable,     colorDodge(b, s)) \
    X(10, GlowDodge,    GLOW_DODGE,    premultiplied, colorDodge(b, s)) \
    X(11, Add,          ADD,           separable,     b + s) \
    X(12, GlowAdd,      GLOW_ADD,      premultiplied, b + s) \
    X(13, LighterColor, LIGHTER_COLOR, whole,         lum(cb) >= lum(cs) ? cb : cs) \
    X(14, Overlay,      OVERLAY,       separable,     b <= 0.5 ? 2.0 * s * b : 1.0 - 2.0 * (1.0 - s) * (1.0 - b)) \
    X(15, SoftLight,    SOFT_LIGHT,    separable,     softLight(b, s)) \
    X(16, HardLight,    HARD_LIGHT,    separable,     s <= 0.5 ? 2.0 * b * s : 1.0 - 2.0 * (1.0 - b) * (1.0 - s)) \
    X(17, VividLight,   VIVID_LIGHT,   separable,     s <= 0.5 ? colorBurn(b, 2.0 * s) : colorDodge(b, 2.0 * (s - 0.5))) \
    X(18, LinearLight,  LINEAR_LIGHT,  separable,     2.0 * s + b - 1.0) \
    X(19, PinLight,     PIN_LIGHT,     separable,     s <= 0.5 ? min(b, 2.0 * s) : max(b, 2.0 * s - 1.0)) \
    X(20, HardMix,      HARD_MIX,      separable,     b + s >= 1.0 ? 1.0 : 0.0) \
    X(21, Difference,   DIFFERENCE,    separable,     fabs(b - s)) \
    X(22, Exclusion,    EXCLUSION,     separable,     b + s - 2.0 * b * s) \
    X(23, Hue,          HUE,           whole,         clamp01(setLum(setSat(cs, sat(cb)), lum(cb)))) \
    X(24, Saturation,   SATURATION,    whole,         clamp01(setLum(setSat(cb, sat(cs)), lum(cb)))) \
    X(25, Color,        COLOR,         whole,         clamp01(setLum(cs, lum(cb)))) \
    X(26, Luminosity,   LUMINOSITY,    whole,         clamp01(setLum(cb, lum(cs)))) \
    X(30, PassThrough,  PASS_THROUGH,  passThrough,   s) \
    X(36, Divide,       DIVIDE,        separable,     b / max(s, kTiny))
// clang-format on

enum class BlendKind { normal, separable, premultiplied, whole, passThrough };

// ORVEL_BLEND_ON_<filter>_<kind>(...) keeps its arguments when the kind
// passes the filter and drops them otherwise, so a row macro can expand only
// for the modes of some kinds.
// Per-component formula (separable and premultiplied).
#define ORVEL_BLEND_ON_COMPONENTS_normal(...)
#define ORVEL_BLEND_ON_COMPONENTS_separable(...) __VA_ARGS__
#define ORVEL_BLEND_ON_COMPONENTS_premultiplied(...) __VA_ARGS__
#define ORVEL_BLEND_ON_COMPONENTS_whole(...)
#define ORVEL_BLEND_ON_COMPONENTS_passThrough(...)
// Whole-colour formula.
#define ORVEL_BLEND_ON_WHOLE_normal(...)
#define ORVEL_BLEND_ON_WHOLE_separable(...)
#define ORVEL_BLEND_ON_WHOLE_premultiplied(...)
#define ORVEL_BLEND_ON_WHOLE_whole(...) __VA_ARGS__
#define ORVEL_BLEND_ON_WHOLE_passThrough(...)
// Premultiplied source.
#define ORVEL_BLEND_ON_PREMULTIPLIED_normal(...)
#define ORVEL_BLEND_ON_PREMULTIPLIED_separable(...)
#define ORVEL_BLEND_ON_PREMULTIPLIED_premultiplied(...) __VA_ARGS__
#define ORVEL_BLEND_ON_PREMULTIPLIED_whole(...)
#define ORVEL_BLEND_ON_PREMULTIPLIED_passThrough(...)

// The mode constants: kModeNormal = 0, kModeDarken = 1, ...
#define ORVEL_BLEND_CONSTANT(number, Id, NAME, kind, ...) inline constexpr int32_t kMode##Id = number;
ORVEL_BLEND_MODES(ORVEL_BLEND_CONSTANT)
#undef ORVEL_BLEND_CONSTANT

struct BlendModeInfo {
    int32_t number;
    const char* name;
    BlendKind kind;
};

// The table as data, in number order: for tests, listings and bindings.
inline constexpr BlendModeInfo kBlendModes[] = {
#define ORVEL_BLEND_INFO(number, Id, NAME, kind, ...) {number, #NAME, BlendKind::kind},
    ORVEL_BLEND_MODES(ORVEL_BLEND_INFO)
#undef ORVEL_BLEND_INFO
};

// The kind of any mode number; numbers not in the table are normal.
constexpr BlendKind blendKind(int32_t mode) {
    switch (mode) {
#define ORVEL_BLEND_KIND_CASE(number, Id, NAME, kind, ...) \
    case number: return BlendKind::kind;
        ORVEL_BLEND_MODES(ORVEL_BLEND_KIND_CASE)
#undef ORVEL_BLEND_KIND_CASE
        default: return BlendKind::normal;
    }
}

// The mode's user-facing name, or nullptr for a number not in the table.
constexpr const char* blendModeName(int32_t mode) {
    for (const BlendModeInfo& m : kBlendModes)
        if (m.number == mode) return m.name;
    return nullptr;
}

// Modes that blend the source premultiplied by its alpha and change
// transparent destination pixels even under a fully transparent source.
constexpr bool isPremultipliedMode(int32_t mode) {
    switch (mode) {
#define ORVEL_BLEND_PREMULTIPLIED_CASE(number, Id, NAME, kind, ...) ORVEL_BLEND_ON_PREMULTIPLIED_##kind(case number:)
        ORVEL_BLEND_MODES(ORVEL_BLEND_PREMULTIPLIED_CASE)
#undef ORVEL_BLEND_PREMULTIPLIED_CASE
        return true;
        default: return false;
    }
}

// True for the numbers with a per-component formula (separable or premultiplied).
constexpr bool isSeparable(int32_t mode) {
    const BlendKind k = blendKind(mode);
    return k == BlendKind::separable || k == BlendKind::premultiplied;
}

// Every number with a blend function of its own; all others blend as normal.
constexpr bool hasBlendFunction(int32_t mode) { return isSeparable(mode) || blendKind(mode) == BlendKind::whole; }

// A folder with this mode is drawn pass-through.
constexpr bool isPassThrough(int32_t mode) { return blendKind(mode) == BlendKind::passThrough; }

}  // namespace orvel
