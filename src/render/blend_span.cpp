// The out-of-line parts of the span blender.
#include "render/blend_span.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "render/blend_formulas.hpp"

namespace orvel::render {

namespace {

// c / 255 for every byte, the same values as dividing on the spot.
struct UnitTable {
    double v[256];
    constexpr UnitTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = i / 255.0;
    }
};
constexpr UnitTable kUnit;

// The opaque table of a separable mode depends on the mode alone, so it is
// built once per process, on first use, and then shared read-only by every
// blender of that mode in every thread: a composite of one small tile would
// otherwise spend most of its time rebuilding 64 KiB per mode.
const uint8_t* opaqueTable(int32_t mode) {
    constexpr int32_t kModes = 64;  // above every mode number of the blend table
    static std::array<std::once_flag, kModes> built;
    static std::array<std::unique_ptr<uint8_t[]>, kModes> tables;
    if (mode < 0 || mode >= kModes) return nullptr;
    std::call_once(built[size_t(mode)], [mode] {
        // Both alphas 1: the source-over weights are exactly 0, 0 and 1 and the
        // divisor is 1, so the result is the clamped B itself (either rule).
        auto table = std::make_unique<uint8_t[]>(size_t(1) << 16);
        for (int b = 0; b < 256; ++b)
            for (int s = 0; s < 256; ++s)
                table[size_t(b) << 8 | size_t(s)] = storeByte(clamp01(blendChannel(mode, b / 255.0, s / 255.0).value) * 255.0);
        tables[size_t(mode)] = std::move(table);
    });
    return tables[size_t(mode)].get();
}

void referencePixel(int32_t mode, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    const uint8_t src[4] = {rgb[0], rgb[1], rgb[2], a};
    compositePixel(mode, src, dst);
}

// Either alpha 1: the rule's alpha (1 - as) * ab + as is then exactly 1 for
// every byte (checked by the tests), so its divisor is 1 and the terms
// weighted by 1 - 1 are exactly 0. What is left of a channel is one weighted
// sum, the same operations on the same values, with no division.
inline double overOneOpaque(bool opaqueBackdrop, double as, double ab, double cb, double cs, double x) {
    return opaqueBackdrop ? (1.0 - as) * cb + as * x : (1.0 - ab) * cs + ab * x;
}

// compositePixel for separable or premultiplied mode M, step by step the same
// operations.
template <int32_t M>
void separablePixel(int32_t, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    constexpr bool premultiplied = isPremultipliedMode(M);
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    if (as <= 0.0 && !premultiplied) return;
    if (a == 255 || dst[3] == 255) {
        const bool opaqueBackdrop = dst[3] == 255;
        for (int k = 0; k < 3; ++k) {
            const double cs = kUnit.v[rgb[k]];
            const double cb = kUnit.v[dst[k]];
            double co;
            if constexpr (premultiplied) {
                // The source weight as * (1 - ab) is 0 on an opaque backdrop.
                const double x = clamp01(channel<M>(cb, as * cs));
                co = opaqueBackdrop ? x : (1.0 - ab) * cs + ab * x;
            } else {
                co = overOneOpaque(opaqueBackdrop, as, ab, cb, cs, clamp01(channel<M>(cb, cs)));
            }
            dst[k] = storeByte(co * 255.0);
        }
        dst[3] = 255;
        return;
    }
    const double ao = (1.0 - as) * ab + as;
    const double den = std::max(ao, 1e-9);
    double co[3];
    for (int k = 0; k < 3; ++k) {
        const double cs = kUnit.v[rgb[k]];
        const double cb = kUnit.v[dst[k]];
        if constexpr (premultiplied) {
            const double x = clamp01(channel<M>(cb, as * cs));
            co[k] = (as * (1.0 - ab) * cs + ab * x) / den;
        } else {
            const double x = clamp01(channel<M>(cb, cs));
            co[k] = ((1.0 - as) * ab * cb + ((1.0 - ab) * as * cs + as * ab * x)) / den;
        }
    }
    if (ao <= 0.0) co[0] = co[1] = co[2] = 0.0;
    dst[0] = storeByte(co[0] * 255.0);
    dst[1] = storeByte(co[1] * 255.0);
    dst[2] = storeByte(co[2] * 255.0);
    dst[3] = storeByte(ao * 255.0);
}

// compositePixel for a whole-colour mode, with the shortcut of either alpha 1.
void wholePixel(int32_t mode, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    if (a == 0) return;
    if (a != 255 && dst[3] != 255) {
        referencePixel(mode, rgb, a, dst);
        return;
    }
    const bool opaqueBackdrop = dst[3] == 255;
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    const Rgb cs{kUnit.v[rgb[0]], kUnit.v[rgb[1]], kUnit.v[rgb[2]]};
    const Rgb cb{kUnit.v[dst[0]], kUnit.v[dst[1]], kUnit.v[dst[2]]};
    const Rgb x = blendColor(mode, cb, cs);
    dst[0] = storeByte(overOneOpaque(opaqueBackdrop, as, ab, cb.r, cs.r, x.r) * 255.0);
    dst[1] = storeByte(overOneOpaque(opaqueBackdrop, as, ab, cb.g, cs.g, x.g) * 255.0);
    dst[2] = storeByte(overOneOpaque(opaqueBackdrop, as, ab, cb.b, cs.b, x.b) * 255.0);
    dst[3] = 255;
}

SpanBlender::General generalFor(int32_t mode) {
    switch (mode) {
#define ORVEL_GENERAL_CASE(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_COMPONENTS_##kind(case number: return &separablePixel<number>;)
        ORVEL_BLEND_MODES(ORVEL_GENERAL_CASE)
#undef ORVEL_GENERAL_CASE
        default: return blendKind(mode) == BlendKind::whole ? &wholePixel : &referencePixel;
    }
}

}  // namespace

SpanBlender::SpanBlender(int32_t mode)
    : mode_(mode),
      normal_(!hasBlendFunction(mode)),
      premultiplied_(isPremultipliedMode(mode)),
      normalOnly_(normal_ && !premultiplied_),
      general_(generalFor(mode)) {
    if (isSeparable(mode)) opaque_ = opaqueTable(mode);
}

// Normal mode (B = Cs) with both alphas between 0 and 1: the general rule
// with the same operations in the same order as compositePixel.
void SpanBlender::normalOver(const uint8_t* rgb, uint8_t a, uint8_t* dst) const {
    // Two lanes of IEEE doubles do exactly what two scalar operations do.
    typedef double Pair __attribute__((vector_size(16)));
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    const double ao = (1.0 - as) * ab + as;
    const double den = std::max(ao, 1e-9);
    const double wb = (1.0 - as) * ab;
    const double ws = (1.0 - ab) * as;
    const double wx = as * ab;
    const Pair cs = {kUnit.v[rgb[0]], kUnit.v[rgb[1]]};
    const Pair cb = {kUnit.v[dst[0]], kUnit.v[dst[1]]};
    const Pair rg = (wb * cb + (ws * cs + wx * cs)) / den * 255.0;
    const double cs2 = kUnit.v[rgb[2]];
    const double b = (wb * kUnit.v[dst[2]] + (ws * cs2 + wx * cs2)) / den * 255.0;
    dst[0] = storeByte(rg[0]);
    dst[1] = storeByte(rg[1]);
    dst[2] = storeByte(b);
    dst[3] = storeByte(ao * 255.0);
}

}  // namespace orvel::render
