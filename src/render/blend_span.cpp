// The out-of-line parts of the span blender.
#include "render/blend_span.hpp"

#include <algorithm>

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

}  // namespace

SpanBlender::SpanBlender(int32_t mode)
    : mode_(mode), normal_(!hasBlendFunction(mode)), premultiplied_(isPremultipliedMode(mode)) {
    if (blendChannel(mode, 0.0, 0.0).separable) {
        // Both alphas 1: the source-over weights are exactly 0, 0 and 1 and the
        // divisor is 1, so the result is the clamped B itself (either rule).
        opaque_.resize(size_t(1) << 16);
        for (int b = 0; b < 256; ++b) {
            for (int s = 0; s < 256; ++s) {
                const double x = blendChannel(mode, b / 255.0, s / 255.0).value;
                opaque_[size_t(b) << 8 | size_t(s)] = storeByte(std::clamp(x, 0.0, 1.0) * 255.0);
            }
        }
    }
}

// Normal mode (B = Cs) with both alphas between 0 and 1: the general rule
// with the same operations in the same order as compositePixel.
void SpanBlender::normalOver(const uint8_t* rgb, uint8_t a, uint8_t* dst) const {
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    const double ao = (1.0 - as) * ab + as;
    const double den = std::max(ao, 1e-9);
    const double wb = (1.0 - as) * ab;
    const double ws = (1.0 - ab) * as;
    const double wx = as * ab;
    for (int k = 0; k < 3; ++k) {
        const double cs = kUnit.v[rgb[k]];
        const double cb = kUnit.v[dst[k]];
        dst[k] = storeByte((wb * cb + (ws * cs + wx * cs)) / den * 255.0);
    }
    dst[3] = storeByte(ao * 255.0);
}

void SpanBlender::general(const uint8_t* rgb, uint8_t a, uint8_t* dst) const {
    const uint8_t src[4] = {rgb[0], rgb[1], rgb[2], a};
    compositePixel(mode_, src, dst);
}

}  // namespace orvel::render
