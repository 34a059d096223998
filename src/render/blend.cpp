// The blend functions of every mode number and source-over compositing of
// one pixel, in double precision. These are the definition of a blended
// pixel: every faster path elsewhere must give the same bytes.
#include "orvel/blend.hpp"

#include <algorithm>
#include <cmath>

#include "render/blend_formulas.hpp"
#include "render/blend_modes.hpp"

namespace orvel {

using render::kTiny;

// B for one colour component of a separable mode; {false, 0} for the rest.
ChannelBlend blendChannel(int32_t mode, double b, double s) {
    ChannelBlend out;
    out.separable = render::channelByNumber(mode, b, s, out.value);
    return out;
}

// B(Cb, Cs) for any mode number; separable results are clamped per component,
// whole-colour ones as their formula in the blend table says.
Rgb blendColor(int32_t mode, const Rgb& cb, const Rgb& cs) {
    const ChannelBlend r = blendChannel(mode, cb.r, cs.r);
    if (r.separable) {
        return {render::clamp01(r.value), render::clamp01(blendChannel(mode, cb.g, cs.g).value),
                render::clamp01(blendChannel(mode, cb.b, cs.b).value)};
    }
    switch (mode) {
#define ORVEL_WHOLE_CASE(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_WHOLE_##kind(case number: return render::formula::WholeColor<number>::of(cb, cs);)
        ORVEL_BLEND_MODES(ORVEL_WHOLE_CASE)
#undef ORVEL_WHOLE_CASE
        default: return cs;
    }
}

// Source-over of one RGBA pixel in the given mode, destination changed in
// place. Modes 10 and 12 blend a premultiplied source and also process a
// fully transparent source pixel.
void compositePixel(int32_t mode, const uint8_t* source, uint8_t* destination) {
    const double as = source[3] / 255.0;
    const double ab = destination[3] / 255.0;
    const bool premultiplied = isPremultipliedMode(mode);
    if (as <= 0.0 && !premultiplied) return;
    const Rgb cs{source[0] / 255.0, source[1] / 255.0, source[2] / 255.0};
    const Rgb cb{destination[0] / 255.0, destination[1] / 255.0, destination[2] / 255.0};
    const double ao = (1.0 - as) * ab + as;
    const double den = std::max(ao, kTiny);
    Rgb co;
    if (premultiplied) {
        const Rgb x = blendColor(mode, cb, {as * cs.r, as * cs.g, as * cs.b});
        co = {(as * (1.0 - ab) * cs.r + ab * x.r) / den, (as * (1.0 - ab) * cs.g + ab * x.g) / den,
              (as * (1.0 - ab) * cs.b + ab * x.b) / den};
    } else {
        const Rgb x = blendColor(mode, cb, cs);
        co = {((1.0 - as) * ab * cb.r + ((1.0 - ab) * as * cs.r + as * ab * x.r)) / den,
              ((1.0 - as) * ab * cb.g + ((1.0 - ab) * as * cs.g + as * ab * x.g)) / den,
              ((1.0 - as) * ab * cb.b + ((1.0 - ab) * as * cs.b + as * ab * x.b)) / den};
    }
    if (ao <= 0.0) co = {0.0, 0.0, 0.0};
    destination[0] = storeByte(co.r * 255.0);
    destination[1] = storeByte(co.g * 255.0);
    destination[2] = storeByte(co.b * 255.0);
    destination[3] = storeByte(ao * 255.0);
}

}  // namespace orvel
