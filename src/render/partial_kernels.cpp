// The kernels of partly covering pixels on opaque ones, of opaque pixels on
// partly covered ones, and of normal and polynomial modes on partly covered
// ones, by fours or, in normal mode, by runs (see partial_kernels.hpp).
#include "render/partial_kernels.hpp"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "orvel/detail/cpu.hpp"
#include "render/blend_modes.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVEL_PARTIAL_AVX2 1
#endif

namespace orvel::render {

namespace {

#if defined(ORVEL_PARTIAL_AVX2)

#define ORVEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

ORVEL_AVX2 __m256i k(int32_t v) { return _mm256_set1_epi32(v); }
ORVEL_AVX2 __m256i mul(__m256i a, __m256i b) { return _mm256_mullo_epi32(a, b); }
ORVEL_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
ORVEL_AVX2 __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
// where ? x : y, lane by lane (where all ones or all zeros).
ORVEL_AVX2 __m256i pick(__m256i where, __m256i x, __m256i y) { return _mm256_blendv_epi8(y, x, where); }
ORVEL_AVX2 __m256i below128(__m256i v) { return _mm256_cmpgt_epi32(k(128), v); }
// 2xy, or 65025 - 2(255 - x)(255 - y) where `on` is above 127: overlay
// (on b) and hard light (on s).
ORVEL_AVX2 __m256i halves(__m256i on, __m256i b, __m256i s) {
    const __m256i low = _mm256_slli_epi32(mul(b, s), 1);
    const __m256i high = sub(k(65025), _mm256_slli_epi32(mul(sub(k(255), b), sub(k(255), s)), 1));
    return pick(below128(on), low, high);
}
ORVEL_AVX2 __m256i clampByte(__m256i v) { return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), k(255)); }

// 65025 * B of each mode on backdrop bytes b and source bytes s in 32-bit
// lanes, clamped to [0, 65025] as the rule clamps B to [0, 1].
struct Darken {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return mul(_mm256_min_epi32(b, s), k(255)); }
};
struct Lighten {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return mul(_mm256_max_epi32(b, s), k(255)); }
};
struct Add {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return mul(_mm256_min_epi32(add(b, s), k(255)), k(255)); }
};
struct Subtract {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return mul(clampByte(sub(b, s)), k(255)); }
};
struct LinearBurn {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return mul(clampByte(sub(add(b, s), k(255))), k(255)); }
};
struct Difference {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return mul(_mm256_abs_epi32(sub(b, s)), k(255)); }
};
struct Multiply {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return mul(b, s); }
};
struct Screen {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return sub(mul(add(b, s), k(255)), mul(b, s)); }
};
struct Exclusion {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) {
        return sub(mul(add(b, s), k(255)), _mm256_slli_epi32(mul(b, s), 1));
    }
};
struct Overlay {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return halves(b, b, s); }
};
struct HardLight {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return halves(s, b, s); }
};
struct LinearLight {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) {
        return mul(clampByte(sub(add(add(s, s), b), k(255))), k(255));
    }
};
struct PinLight {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) {
        const __m256i twice = add(s, s);
        const __m256i v = pick(below128(s), _mm256_min_epi32(b, twice), _mm256_max_epi32(b, sub(twice, k(255))));
        return mul(v, k(255));
    }
};

struct HardMix {
    ORVEL_AVX2 static __m256i of(__m256i b, __m256i s) { return _mm256_and_si256(_mm256_cmpgt_epi32(add(b, s), k(254)), k(65025)); }
};
// The premultiplied glow add on an opaque backdrop is B itself, on the
// source weighted by its alpha: 255 * min(1, cb + as * cs).
struct GlowAdd {
    ORVEL_AVX2 static __m256i numerator(__m256i a, __m256i b, __m256i s) {
        return mul(_mm256_min_epi32(add(mul(b, k(255)), mul(a, s)), k(65025)), k(255));
    }
};

// 65025 * 255 * ((1 - as) * cb + as * B): (255 - a) * b * 255 + a * 65025 B.
template <typename Op>
ORVEL_AVX2 __m256i numerator(__m256i a, __m256i b, __m256i s) {
    if constexpr (requires { Op::numerator(a, b, s); })
        return Op::numerator(a, b, s);
    else
        return add(mul(mul(sub(k(255), a), b), k(255)), mul(a, Op::of(b, s)));
}

// The eight low bytes of two pixels as eight 32-bit lanes.
ORVEL_AVX2 __m256i widen(__m128i eight) { return _mm256_cvtepu8_epi32(eight); }

// Lanes 4k to 4k + 3 of eight as doubles.
ORVEL_AVX2 __m256d fourOf(__m256i v, int k) {
    return _mm256_cvtepi32_pd(k == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1));
}

// The nearest integer to n / 65025 in each lane, n below 2^31: exact in
// doubles, and the quotient never near a half (see the header).
ORVEL_AVX2 __m128i over65025(__m256i n) {
    const __m256d unit = _mm256_set1_pd(1.0 / 65025.0);
    return _mm_packs_epi32(_mm256_cvtpd_epi32(_mm256_mul_pd(fourOf(n, 0), unit)),
                           _mm256_cvtpd_epi32(_mm256_mul_pd(fourOf(n, 1), unit)));
}

// What a kernel blends: four backdrop and four source pixels, and the four
// blend alphas as one word.
struct Four {
    __m128i backdrop, source;
    uint32_t alphas;
};
ORVEL_AVX2 Four load(const uint8_t* src, const uint8_t* alpha, const uint8_t* dst) {
    Four f{_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), 0};
    std::memcpy(&f.alphas, alpha, 4);
    return f;
}

template <typename Op>
__attribute__((target("avx2"))) void partialRun(const uint8_t* src, const uint8_t* alpha, uint8_t* dst) {
    const auto [b16, s16, four] = load(src, alpha, dst);
    __m128i a16 = _mm_cvtsi32_si128(int32_t(four));
    a16 = _mm_unpacklo_epi8(a16, a16);
    a16 = _mm_unpacklo_epi16(a16, a16);  // each alpha four times
    __m128i words[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i b = widen(h == 0 ? b16 : _mm_srli_si128(b16, 8));
        const __m256i s = widen(h == 0 ? s16 : _mm_srli_si128(s16, 8));
        const __m256i a = widen(h == 0 ? a16 : _mm_srli_si128(a16, 8));
        words[h] = over65025(numerator<Op>(a, b, s));
    }
    const __m128i out = _mm_or_si128(_mm_packus_epi16(words[0], words[1]), _mm_set1_epi32(int32_t(0xFF000000u)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
}

// Four opaque source pixels on backdrops of any alpha. With As = 255 the
// rule's alpha is 1 and the channel 255 * ((1 - ab) * cs + ab * B) is
// N / 65025 for N = 255 (255 - Ab) Cs + Ab * 65025 B, an integer: the
// partial kernel's argument with the two sides' roles exchanged, and never a
// half. A transparent backdrop gives the source colour, an opaque one B.
template <typename Op>
__attribute__((target("avx2"))) void opaqueOnAny(const uint8_t* src, uint8_t* dst) {
    const __m128i b16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i s16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Each backdrop alpha four times.
    const __m128i ab16 = _mm_shuffle_epi8(b16, _mm_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15));
    __m128i words[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i b = widen(h == 0 ? b16 : _mm_srli_si128(b16, 8));
        const __m256i s = widen(h == 0 ? s16 : _mm_srli_si128(s16, 8));
        const __m256i ab = widen(h == 0 ? ab16 : _mm_srli_si128(ab16, 8));
        words[h] = over65025(add(mul(mul(sub(k(255), ab), s), k(255)), mul(ab, Op::of(b, s))));
    }
    const __m128i out = _mm_or_si128(_mm_packus_epi16(words[0], words[1]), _mm_set1_epi32(int32_t(0xFF000000u)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
}

// Pixels 2h and 2h + 1 of four 32-bit values, each in four lanes.
ORVEL_AVX2 __m256i twoOf(__m128i w, int h) {
    return _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(h == 0 ? w : _mm_srli_si128(w, 8)),
                                       _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
}
// Lane `pixel` of four doubles in all four.
ORVEL_AVX2 __m256d each(__m256d v, int pixel) {
    switch (pixel) {
        case 0: return _mm256_permute4x64_pd(v, 0x00);
        case 1: return _mm256_permute4x64_pd(v, 0x55);
        case 2: return _mm256_permute4x64_pd(v, 0xAA);
        default: return _mm256_permute4x64_pd(v, 0xFF);
    }
}

// Normal mode's B: the source.
struct Normal {
    ORVEL_AVX2 static __m256i of(__m256i, __m256i s) { return mul(s, k(255)); }
};

// Normal mode over backdrops of any alpha, one pixel a 32-bit lane (a lane
// of all zero bytes is alpha 0 on alpha 0): with wb and D as below, the
// channel is the nearest integer to N / D for N = wb Cb + 255 As Cs, below
// 2^24. A float quotient is within 1 of floor(N / D), the remainder puts it
// right, and twice the remainder against D rounds it, or finds it exactly
// on a half: then nothing is written and it says false.
ORVEL_AVX2 bool normalAnyLanes(__m256i b, __m256i s, __m256i as, __m256i& out) {
    const __m256i c255 = k(255), zero = _mm256_setzero_si256();
    const __m256i as255 = mul(as, c255);
    const __m256i wb = mul(sub(c255, as), _mm256_srli_epi32(b, 24));
    const __m256i d = add(wb, as255);
    const __m256i none = _mm256_cmpeq_epi32(d, zero);  // changes nothing
    const __m256 inverse = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_cvtepi32_ps(d));
    __m256i colour = zero, ties = zero;
    for (int c = 0; c < 3; ++c) {
        const __m256i n = add(mul(wb, _mm256_and_si256(_mm256_srli_epi32(b, 8 * c), c255)),
                              mul(as255, _mm256_and_si256(_mm256_srli_epi32(s, 8 * c), c255)));
        __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), inverse));
        __m256i r = sub(n, mul(q, d));
        const __m256i low = _mm256_cmpgt_epi32(zero, r);  // q one too many
        q = add(q, low);
        r = add(r, _mm256_and_si256(low, d));
        const __m256i high = _mm256_cmpgt_epi32(r, sub(d, k(1)));  // one too few
        q = sub(q, high);
        r = sub(r, _mm256_and_si256(high, d));
        const __m256i twice = add(r, r);
        ties = _mm256_or_si256(ties, _mm256_cmpeq_epi32(twice, d));
        q = sub(q, _mm256_cmpgt_epi32(twice, d));
        colour = _mm256_or_si256(colour, _mm256_slli_epi32(q, 8 * c));
    }
    if (!_mm256_testz_si256(_mm256_andnot_si256(none, ties), _mm256_andnot_si256(none, ties))) return false;
    // (D + 127) * 0x8081 >> 23 is the floor of (D + 127) / 255 for D + 127 below 2^16.
    const __m256i alphaOut = _mm256_srli_epi32(mul(add(d, k(127)), k(0x8081)), 23);
    out = pick(none, b, _mm256_or_si256(colour, _mm256_slli_epi32(alphaOut, 24)));
    return true;
}

// Backdrops of any alpha. With the weights wb = (255 - As) Ab,
// ws = (255 - Ab) As and wx = As Ab, and D = wb + 255 As (65025 times the
// rule's alpha), the channel is 255 * co = Q / (255 D) for the integer
// Q = 255 (wb Cb + ws Cs) + wx * 65025 B, and the alpha byte the nearest to
// D / 255. Q and every product in it are exact in doubles; Q / (255 D) is
// never nearer a half than 1 / (510 D) unless it is one, and there the
// rule's rounding errors decide, so such a four is refused.
template <typename Op>
__attribute__((target("avx2"))) bool anyBackdrop(const uint8_t* src, const uint8_t* alpha, uint8_t* dst) {
    const auto [b16, s16, four] = load(src, alpha, dst);
    const __m128i as = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(int32_t(four)));
    if constexpr (std::is_same_v<Op, Normal>) {
        // B is the source, and Q / (255 D) comes down to (wb Cb + 255 As Cs) / D.
        __m256i out;
        if (!normalAnyLanes(_mm256_zextsi128_si256(b16), _mm256_zextsi128_si256(s16), _mm256_zextsi128_si256(as), out))
            return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(out));
        return true;
    }
    const __m128i c255 = _mm_set1_epi32(255);
    const __m128i ab = _mm_srli_epi32(b16, 24);
    const __m128i as255 = _mm_mullo_epi32(as, c255);
    const __m128i wb = _mm_mullo_epi32(_mm_sub_epi32(c255, as), ab);
    const __m128i ws = _mm_mullo_epi32(_mm_sub_epi32(c255, ab), as);
    const __m128i wx = _mm_mullo_epi32(as, ab);
    const __m128i d = _mm_add_epi32(wb, as255);
    // (D + 127) * 0x8081 >> 23 is the floor of (D + 127) / 255 for D + 127 below 2^16.
    const __m128i alphaOut =
        _mm_srli_epi32(_mm_mullo_epi32(_mm_add_epi32(d, _mm_set1_epi32(127)), _mm_set1_epi32(0x8081)), 23);
    const __m256d inverse =
        _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(_mm256_cvtepi32_pd(d), _mm256_set1_pd(255.0)));
    const __m256d wxd = _mm256_cvtepi32_pd(wx);
    const __m256d half = _mm256_set1_pd(0.5), near = _mm256_set1_pd(1e-10), sign = _mm256_set1_pd(-0.0);
    __m128i words[2];
    int ties = 0;
    for (int h = 0; h < 2; ++h) {
        const __m256i b = widen(h == 0 ? b16 : _mm_srli_si128(b16, 8));
        const __m256i s = widen(h == 0 ? s16 : _mm_srli_si128(s16, 8));
        // wb Cb + ws Cs fits 32 bits; 255 times it and wx * 65025 B do not.
        const __m256i t = add(mul(twoOf(wb, h), b), mul(twoOf(ws, h), s));
        const __m256i x = Op::of(b, s);
        __m128i q[2];
        for (int k = 0; k < 2; ++k) {
            const int pixel = 2 * h + k;
            const __m256d qd = _mm256_add_pd(_mm256_mul_pd(fourOf(t, k), _mm256_set1_pd(255.0)),
                                             _mm256_mul_pd(each(wxd, pixel), fourOf(x, k)));
            const __m256d v = _mm256_mul_pd(qd, each(inverse, pixel));
            const __m256d off = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_sub_pd(v, _mm256_floor_pd(v)), half));
            ties |= _mm256_movemask_pd(_mm256_cmp_pd(off, near, _CMP_LT_OQ)) & 0x7;  // the colour lanes
            q[k] = _mm256_cvtpd_epi32(v);
        }
        words[h] = _mm_packs_epi32(q[0], q[1]);
    }
    if (ties != 0) return false;
    const __m128i top = _mm_set1_epi32(int32_t(0xFF000000u));
    const __m128i out = _mm_or_si128(_mm_andnot_si128(top, _mm_packus_epi16(words[0], words[1])), _mm_slli_epi32(alphaOut, 24));
    // Alpha 0 on alpha 0 (D = 0) changes nothing.
    const __m128i none = _mm_cmpeq_epi32(d, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(_mm_and_si128(none, b16), _mm_andnot_si128(none, out)));
    return true;
}

// ((255 - a) cb + a cs + 127) / 255 on 16-bit lanes, as normalOverOpaque.
ORVEL_AVX2 __m256i overOpaque(__m256i a, __m256i cb, __m256i cs) {
    const __m256i x = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(255), a), cb),
                                                        _mm256_mullo_epi16(a, cs)),
                                       _mm256_set1_epi16(127));
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(int16_t(0x8081))), 7);
}

// Normal mode, eight pixels a step, over backdrops each opaque or
// transparent: what quad() does to them (opaque ones take normalOverOpaque's
// integers on 16-bit lanes, transparent ones the source colour and the
// alpha, or stay as they are for alpha 0); eight with a partly covered
// backdrop pixel take normalAnyLanes. A step whose eight alphas are all 0 or all
// 255 ends the span: the caller skips or copies such runs whole.
__attribute__((target("avx2"))) size_t normalSpan(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, size_t n) {
    const __m256i top = _mm256_set1_epi32(int32_t(0xFF000000u));
    const __m256i zero = _mm256_setzero_si256();
    // Each lane of 128 bits holds all eight alphas; these put pixel p's in its four bytes.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,  //
                                            4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t eight;
        std::memcpy(&eight, alpha + i, 8);
        if (eight == 0 || eight == ~uint64_t(0)) break;
        __m256i* d = reinterpret_cast<__m256i*>(dst + 4 * i);
        const __m256i backdrop = _mm256_loadu_si256(d);
        const __m256i backdropAlpha = _mm256_and_si256(backdrop, top);
        const __m256i opaque = _mm256_cmpeq_epi32(backdropAlpha, top);
        const __m256i clear = _mm256_cmpeq_epi32(backdropAlpha, zero);
        const __m256i source = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        if (_mm256_movemask_epi8(_mm256_or_si256(opaque, clear)) != -1) {
            // A partly covered backdrop pixel: all eight in the general form.
            __m256i out;
            const __m256i as = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha + i)));
            if (!normalAnyLanes(backdrop, source, as, out)) break;
            _mm256_storeu_si256(d, out);
            continue;
        }
        const __m256i a = _mm256_shuffle_epi8(_mm256_set1_epi64x(int64_t(eight)), spread);
        const __m256i lo = overOpaque(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(backdrop, zero),
                                      _mm256_unpacklo_epi8(source, zero));
        const __m256i hi = overOpaque(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(backdrop, zero),
                                      _mm256_unpackhi_epi8(source, zero));
        const __m256i over = _mm256_or_si256(_mm256_packus_epi16(lo, hi), top);
        const __m256i a32 = _mm256_and_si256(a, top);
        const __m256i taken = _mm256_or_si256(_mm256_andnot_si256(top, source), a32);
        const __m256i onClear = pick(_mm256_cmpeq_epi32(a32, zero), backdrop, taken);
        _mm256_storeu_si256(d, pick(opaque, over, onClear));
    }
    return i;
}

#undef ORVEL_AVX2

#endif

#if defined(ORVEL_PARTIAL_AVX2)
// The modes whose 65025 B is one of the forms above, by their names in the
// blend table (the glow add, premultiplied, has a partial kernel only).
#define ORVEL_POLYNOMIAL_MODES(X) \
    X(Darken) X(Lighten) X(Add) X(Subtract) X(LinearBurn) X(Difference) X(Multiply) X(Screen) X(Exclusion) \
    X(Overlay) X(HardLight) X(LinearLight) X(PinLight) X(HardMix)

// make(Op{}) for the mode's form Op; null for other modes.
template <typename Kernel, typename Make>
Kernel byMode(int32_t mode, Make make) {
    switch (mode) {
#define ORVEL_POLYNOMIAL_CASE(Id) \
    case kMode##Id: return make(Id{});
        ORVEL_POLYNOMIAL_MODES(ORVEL_POLYNOMIAL_CASE)
#undef ORVEL_POLYNOMIAL_CASE
        default: return nullptr;
    }
}
#endif

}  // namespace

#if defined(ORVEL_PARTIAL_AVX2)

PartialKernel partialKernel(int32_t mode) {
    if (!detail::hasAvx2()) return nullptr;
    if (mode == kModeGlowAdd) return &partialRun<GlowAdd>;
    return byMode<PartialKernel>(mode, []<typename Op>(Op) -> PartialKernel { return &partialRun<Op>; });
}

OpaqueOnAnyKernel opaqueOnAnyKernel(int32_t mode) {
    if (!detail::hasAvx2()) return nullptr;
    return byMode<OpaqueOnAnyKernel>(mode, []<typename Op>(Op) -> OpaqueOnAnyKernel { return &opaqueOnAny<Op>; });
}

AnyBackdropKernel anyBackdropKernel(int32_t mode) {
    if (!detail::hasAvx2()) return nullptr;
    if (!hasBlendFunction(mode)) return &anyBackdrop<Normal>;
    return byMode<AnyBackdropKernel>(mode, []<typename Op>(Op) -> AnyBackdropKernel { return &anyBackdrop<Op>; });
}

NormalSpanKernel normalSpanKernel() { return detail::hasAvx2() ? &normalSpan : nullptr; }

#else

// Built without the AVX2 forms: no kernels.
PartialKernel partialKernel(int32_t) { return nullptr; }
OpaqueOnAnyKernel opaqueOnAnyKernel(int32_t) { return nullptr; }
AnyBackdropKernel anyBackdropKernel(int32_t) { return nullptr; }
NormalSpanKernel normalSpanKernel() { return nullptr; }

#endif

}  // namespace orvel::render
