// The out-of-line parts of the span blender.
#include "render/blend_span.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVEL_BLEND_AVX2 1
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "orvel/detail/cpu.hpp"
#include "render/blend_formulas.hpp"

// As in blend_formulas.hpp: lanes pass only into inlined functions (the
// templates that take them are instantiated at the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvel::render {

namespace {

// The opaque table of a separable mode depends on the mode alone, so it is
// built once per process, on first use, and then shared read-only by every
// blender of that mode in every thread: a composite of one small tile would
// otherwise spend most of its time rebuilding 64 KiB per mode. The mode's
// integer kernel, if it has one, is checked against it then too.
struct OpaqueBlend {
    const uint8_t* table = nullptr;
    OpaqueKernel kernel = nullptr;
};

OpaqueBlend opaqueBlend(int32_t mode) {
    constexpr int32_t kModes = 64;  // above every mode number of the blend table
    static std::array<std::once_flag, kModes> built;
    static std::array<std::unique_ptr<uint8_t[]>, kModes> tables;
    static std::array<OpaqueKernel, kModes> kernels{};
    if (mode < 0 || mode >= kModes) return {};
    std::call_once(built[size_t(mode)], [mode] {
        // Both alphas 1: the source-over weights are exactly 0, 0 and 1 and the
        // divisor is 1, so the result is the clamped B itself (either rule).
        auto table = std::make_unique<uint8_t[]>(size_t(1) << 16);
        for (int b = 0; b < 256; ++b)
            for (int s = 0; s < 256; ++s)
                table[size_t(b) << 8 | size_t(s)] = storeByte(clamp01(blendChannel(mode, b / 255.0, s / 255.0).value) * 255.0);
        const OpaqueKernel kernel = kernelCandidate(mode);
        if (kernel != nullptr && matchesTable(kernel, table.get())) kernels[size_t(mode)] = kernel;
        tables[size_t(mode)] = std::move(table);
    });
    return {tables[size_t(mode)].get(), kernels[size_t(mode)]};
}

void referencePixel(int32_t mode, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    const uint8_t src[4] = {rgb[0], rgb[1], rgb[2], a};
    compositePixel(mode, src, dst);
}

// Either alpha 1: the rule's alpha (1 - as) * ab + as is then exactly 1 for
// every byte (checked by the tests), so its divisor is 1 and the terms
// weighted by 1 - 1 are exactly 0. What is left of a channel is one weighted
// sum, the same operations on the same values, with no division.
// For T a double or lanes of components.
template <typename T>
[[gnu::always_inline]] inline T overOneOpaque(bool opaqueBackdrop, double as, double ab, T cb, T cs, T x) {
    return opaqueBackdrop ? (1.0 - as) * cb + as * x : (1.0 - ab) * cs + ab * x;
}

// The colour of separable or premultiplied mode M over the components in
// the lanes of cs and cb, step by step compositePixel's operations. Either
// alpha 1 (oneOpaque) or both below it (ao and den of the rule). The lanes
// pass by reference: a function built for AVX2 may not pass four lanes by
// value to one that is not.
template <int32_t M, Lanes V>
[[gnu::always_inline]] inline void oneOpaque(bool opaqueBackdrop, double as, double ab, const V& cs, const V& cb, V& co) {
    if constexpr (isPremultipliedMode(M)) {
        // The source weight as * (1 - ab) is 0 on an opaque backdrop.
        const V x = clamp01(channel<M>(cb, as * cs));
        co = opaqueBackdrop ? x : (1.0 - ab) * cs + ab * x;
    } else {
        co = overOneOpaque(opaqueBackdrop, as, ab, cb, cs, clamp01(channel<M>(cb, cs)));
    }
}

template <int32_t M, Lanes V>
[[gnu::always_inline]] inline void bothPartial(double as, double ab, double ao, double den, const V& cs, const V& cb, V& co) {
    if constexpr (isPremultipliedMode(M)) {
        const V x = clamp01(channel<M>(cb, as * cs));
        co = (as * (1.0 - ab) * cs + ab * x) / den;
    } else {
        const V x = clamp01(channel<M>(cb, cs));
        co = ((1.0 - as) * ab * cb + ((1.0 - ab) * as * cs + as * ab * x)) / den;
    }
    if (ao <= 0.0) co = V{};
}

// compositePixel for separable or premultiplied mode M, the same operations
// with the three components on lanes: a formula's branches then cost no
// mispredictions, and an operation is one or two vector steps rather than
// three. Two lanes at a time here (SSE2); four where the CPU has AVX2.
template <int32_t M>
void separablePixel(int32_t, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    if (as <= 0.0 && !isPremultipliedMode(M)) return;
    const Lanes2 csRG = {kUnit.v[rgb[0]], kUnit.v[rgb[1]]}, csB = {kUnit.v[rgb[2]], 0.0};
    const Lanes2 cbRG = {kUnit.v[dst[0]], kUnit.v[dst[1]]}, cbB = {kUnit.v[dst[2]], 0.0};
    Lanes2 rg, b;
    uint8_t alpha = 255;
    if (a == 255 || dst[3] == 255) {
        const bool opaqueBackdrop = dst[3] == 255;
        oneOpaque<M>(opaqueBackdrop, as, ab, csRG, cbRG, rg);
        oneOpaque<M>(opaqueBackdrop, as, ab, csB, cbB, b);
    } else {
        const double ao = (1.0 - as) * ab + as;
        const double den = std::max(ao, 1e-9);
        bothPartial<M>(as, ab, ao, den, csRG, cbRG, rg);
        bothPartial<M>(as, ab, ao, den, csB, cbB, b);
        alpha = storeByte(ao * 255.0);
    }
    rg *= 255.0;
    b *= 255.0;
    dst[0] = storeByte(rg[0]);
    dst[1] = storeByte(rg[1]);
    dst[2] = storeByte(b[0]);
    dst[3] = alpha;
}

#if defined(ORVEL_BLEND_AVX2)
// dst becomes storeByte of colour lanes 0, 1 and 2 and the alpha byte:
// maxpd gives its second operand (0) for NaN as maxsd does, and the
// conversion rounds as cvtsd2si does. The lanes pass by reference, as above.
__attribute__((target("avx2"))) inline void storeColourAvx2(const Lanes4& co, uint8_t alpha, uint8_t* dst) {
    const __m256d clamped = _mm256_min_pd(_mm256_max_pd(__m256d(co), _mm256_setzero_pd()), _mm256_set1_pd(255.0));
    const __m128i words = _mm256_cvtpd_epi32(clamped);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(words, words), words);
    const uint32_t colour = uint32_t(_mm_cvtsi128_si32(bytes)) & 0x00FFFFFFu;
    const uint32_t pixel = colour | uint32_t(alpha) << 24;
    std::memcpy(dst, &pixel, 4);
}

template <int32_t M>
__attribute__((target("avx2"))) void separablePixelAvx2(int32_t, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    if (as <= 0.0 && !isPremultipliedMode(M)) return;
    const Lanes4 cs = {kUnit.v[rgb[0]], kUnit.v[rgb[1]], kUnit.v[rgb[2]], 0.0};
    const Lanes4 cb = {kUnit.v[dst[0]], kUnit.v[dst[1]], kUnit.v[dst[2]], 0.0};
    Lanes4 co;
    uint8_t alpha = 255;
    if (a == 255 || dst[3] == 255) {
        oneOpaque<M>(dst[3] == 255, as, ab, cs, cb, co);
    } else {
        const double ao = (1.0 - as) * ab + as;
        const double den = std::max(ao, 1e-9);
        bothPartial<M>(as, ab, ao, den, cs, cb, co);
        alpha = storeByte(ao * 255.0);
    }
    co *= 255.0;
    storeColourAvx2(co, alpha, dst);
}

#endif

// compositePixel for whole-colour mode M, with the shortcut of either alpha 1
// and the mode's formula inlined.
template <int32_t M>
void wholePixel(int32_t, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    if (a == 0) return;
    if (a != 255 && dst[3] != 255) {
        referencePixel(M, rgb, a, dst);
        return;
    }
    const bool opaqueBackdrop = dst[3] == 255;
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    const Rgb cs{kUnit.v[rgb[0]], kUnit.v[rgb[1]], kUnit.v[rgb[2]]};
    const Rgb cb{kUnit.v[dst[0]], kUnit.v[dst[1]], kUnit.v[dst[2]]};
    const Rgb x = formula::WholeColor<M>::of(cb, cs);
    dst[0] = storeByte(overOneOpaque(opaqueBackdrop, as, ab, cb.r, cs.r, x.r) * 255.0);
    dst[1] = storeByte(overOneOpaque(opaqueBackdrop, as, ab, cb.g, cs.g, x.g) * 255.0);
    dst[2] = storeByte(overOneOpaque(opaqueBackdrop, as, ab, cb.b, cs.b, x.b) * 255.0);
    dst[3] = 255;
}

#if defined(ORVEL_BLEND_AVX2)
// wholePixel's colour on lanes, either alpha 1 (by reference: see oneOpaque).
template <int32_t M>
[[gnu::always_inline]] inline void wholeOneOpaque(bool opaqueBackdrop, double as, double ab, const Lanes4& cs, const Lanes4& cb,
                                                  Lanes4& co) {
    co = overOneOpaque(opaqueBackdrop, as, ab, cb, cs, formula::WholeColor<M>::of(cb, cs));
}

// wholePixel's colour on lanes, both alphas below 1: the rule's weights and
// divisor as compositePixel has them.
template <int32_t M>
[[gnu::always_inline]] inline void wholeBothPartial(double as, double ab, double den, const Lanes4& cs, const Lanes4& cb,
                                                    Lanes4& co) {
    const Lanes4 x = formula::WholeColor<M>::of(cb, cs);
    co = ((1.0 - as) * ab * cb + ((1.0 - ab) * as * cs + as * ab * x)) / den;
}

// wholePixel with the three components on four lanes, and both alphas
// below 1 too.
template <int32_t M>
__attribute__((target("avx2"))) void wholePixelAvx2(int32_t, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    if (a == 0) return;
    const double as = kUnit.v[a];
    const double ab = kUnit.v[dst[3]];
    const Lanes4 cs = {kUnit.v[rgb[0]], kUnit.v[rgb[1]], kUnit.v[rgb[2]], 0.0};
    const Lanes4 cb = {kUnit.v[dst[0]], kUnit.v[dst[1]], kUnit.v[dst[2]], 0.0};
    Lanes4 co;
    if (a == 255 || dst[3] == 255) {
        wholeOneOpaque<M>(dst[3] == 255, as, ab, cs, cb, co);
        storeColourAvx2(co * 255.0, 255, dst);
        return;
    }
    const double ao = (1.0 - as) * ab + as;
    wholeBothPartial<M>(as, ab, std::max(ao, 1e-9), cs, cb, co);
    if (ao <= 0.0) co = Lanes4{};
    storeColourAvx2(co * 255.0, storeByte(ao * 255.0), dst);
}
#endif

// Normal mode (B = Cs) with both alphas between 0 and 1: the general rule
// with the same operations in the same order as compositePixel, on lanes.
// Its weights and divisor, the same for every component:
struct OverWeights {
    double ao, den, wb, ws, wx;
    [[gnu::always_inline]] OverWeights(uint8_t a, uint8_t backdropAlpha) {
        const double as = kUnit.v[a];
        const double ab = kUnit.v[backdropAlpha];
        ao = (1.0 - as) * ab + as;
        den = std::max(ao, 1e-9);
        wb = (1.0 - as) * ab;
        ws = (1.0 - ab) * as;
        wx = as * ab;
    }
};

void normalOver(const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    const OverWeights w(a, dst[3]);
    const Lanes2 cs = {kUnit.v[rgb[0]], kUnit.v[rgb[1]]};
    const Lanes2 cb = {kUnit.v[dst[0]], kUnit.v[dst[1]]};
    const Lanes2 rg = (w.wb * cb + (w.ws * cs + w.wx * cs)) / w.den * 255.0;
    const double cs2 = kUnit.v[rgb[2]];
    const double b = (w.wb * kUnit.v[dst[2]] + (w.ws * cs2 + w.wx * cs2)) / w.den * 255.0;
    dst[0] = storeByte(rg[0]);
    dst[1] = storeByte(rg[1]);
    dst[2] = storeByte(b);
    dst[3] = storeByte(w.ao * 255.0);
}

#if defined(ORVEL_BLEND_AVX2)
__attribute__((target("avx2"))) void normalOverAvx2(const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    const OverWeights w(a, dst[3]);
    const Lanes4 cs = {kUnit.v[rgb[0]], kUnit.v[rgb[1]], kUnit.v[rgb[2]], 0.0};
    const Lanes4 cb = {kUnit.v[dst[0]], kUnit.v[dst[1]], kUnit.v[dst[2]], 0.0};
    storeColourAvx2((w.wb * cb + (w.ws * cs + w.wx * cs)) / w.den * 255.0, storeByte(w.ao * 255.0), dst);
}
#endif

#if !defined(ORVEL_BLEND_AVX2)
// Without AVX2 forms (useAvx2 is then false, so these are never taken) the
// two-lane ones stand in for them.
template <int32_t M>
void separablePixelAvx2(int32_t mode, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    separablePixel<M>(mode, rgb, a, dst);
}
void normalOverAvx2(const uint8_t* rgb, uint8_t a, uint8_t* dst) { normalOver(rgb, a, dst); }
template <int32_t M>
void wholePixelAvx2(int32_t mode, const uint8_t* rgb, uint8_t a, uint8_t* dst) {
    wholePixel<M>(mode, rgb, a, dst);
}
#endif

bool useAvx2(LaneWidth lanes) {
#if defined(ORVEL_BLEND_AVX2)
    return detail::hasAvx2() && lanes == LaneWidth::widest;
#else
    (void)lanes;
    return false;
#endif
}

SpanBlender::General generalFor(int32_t mode, LaneWidth lanes) {
    const bool avx2 = useAvx2(lanes);
    switch (mode) {
#define ORVEL_GENERAL_CASE(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_COMPONENTS_##kind(case number: return avx2 ? &separablePixelAvx2<number> : &separablePixel<number>;)
        ORVEL_BLEND_MODES(ORVEL_GENERAL_CASE)
#undef ORVEL_GENERAL_CASE
#define ORVEL_WHOLE_CASE(number, Id, NAME, kind, ...) \
    ORVEL_BLEND_ON_WHOLE_##kind(case number: return avx2 ? &wholePixelAvx2<number> : &wholePixel<number>;)
        ORVEL_BLEND_MODES(ORVEL_WHOLE_CASE)
#undef ORVEL_WHOLE_CASE
        default: return &referencePixel;
    }
}

}  // namespace

SpanBlender::SpanBlender(int32_t mode, LaneWidth lanes)
    : mode_(mode),
      normal_(!hasBlendFunction(mode)),
      premultiplied_(isPremultipliedMode(mode)),
      normalOnly_(normal_ && !premultiplied_),
      general_(generalFor(mode, lanes)),
      normalOver_(useAvx2(lanes) ? &normalOverAvx2 : &normalOver),
      anyBackdrop_(!premultiplied_ && useAvx2(lanes) ? anyBackdropKernel(mode) : nullptr),
      normalSpan_(normalOnly_ && useAvx2(lanes) ? normalSpanKernel() : nullptr),
      whole_(useAvx2(lanes) ? wholeKernel(mode) : nullptr) {
    if (isSeparable(mode)) {
        const OpaqueBlend opaque = opaqueBlend(mode);
        opaque_ = opaque.table;
        kernel_ = opaque.kernel;
        if (useAvx2(lanes)) {
            partial_ = partialKernel(mode);
            opaqueOnAny_ = opaqueOnAnyKernel(mode);
        }
    }
}

}  // namespace orvel::render
