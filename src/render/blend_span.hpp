// Blending many pixels of one mode with shortcuts that give exactly the bytes
// of compositePixel; everything that no shortcut covers goes through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvel/blend.hpp"
#include "render/alpha_runs.hpp"
#include "render/blend_modes.hpp"
#include "render/lanes.hpp"
#include "render/opaque_kernels.hpp"
#include "render/partial_kernels.hpp"
#include "render/whole_kernels.hpp"

namespace orvel::render {

// The vector lanes the arithmetic of partly covered pixels may use: the
// widest this CPU has (four doubles with AVX2), or two (SSE2's, so that tests
// reach that path on any CPU). Both give the same bytes.
enum class LaneWidth { widest, two };

class SpanBlender {
public:
    // Everything no shortcut covers: compositePixel, or the same arithmetic
    // with the mode fixed at compile time for the separable modes.
    using General = void (*)(int32_t mode, const uint8_t* rgb, uint8_t a, uint8_t* dst);

    explicit SpanBlender(int32_t mode, LaneWidth lanes = LaneWidth::widest);

    int32_t mode() const { return mode_; }
    // True when a transparent source still changes the destination.
    bool premultiplied() const { return premultiplied_; }
    // B = Cs: an opaque source pixel replaces the destination pixel whole.
    bool normal() const { return normal_; }

    // Blends the source pixel (r, g, b from rgb, alpha a) onto dst.
    [[gnu::always_inline]] void pixel(const uint8_t* rgb, uint8_t a, uint8_t* dst) const {
        if (a == 0) {
            if (premultiplied_ && dst[3] == 0) std::memset(dst, 0, 4);
            return;
        }
        if (dst[3] == 0) {
            std::memcpy(dst, rgb, 3);
            dst[3] = a;
            return;
        }
        if (normal_) {
            if (a == 255) {
                std::memcpy(dst, rgb, 3);
                dst[3] = 255;
            } else if (dst[3] == 255) {
                normalOverOpaque(rgb, a, dst);
            } else {
                normalOver_(rgb, a, dst);
            }
            return;
        }
        if (a == 255 && dst[3] == 255 && opaque_ != nullptr) {
            const uint8_t* row = opaque_;
            dst[0] = row[size_t(dst[0]) << 8 | rgb[0]];
            dst[1] = row[size_t(dst[1]) << 8 | rgb[1]];
            dst[2] = row[size_t(dst[2]) << 8 | rgb[2]];
            return;
        }
        general_(mode_, rgb, a, dst);
    }

    // True when opaqueRun may be used: a separable mode, whose opaque source
    // pixels on opaque backdrop pixels are a table lookup per channel.
    bool hasOpaqueTable() const { return opaque_ != nullptr; }

    // n opaque source pixels (their alpha bytes play no part) onto n
    // destination pixels, as pixel() with alpha 255 does each; only for a
    // blender with hasOpaqueTable(). Where the mode has a verified integer
    // kernel, fours of opaque backdrop pixels take it; the other pixels one
    // at a time take the table, except that runs over transparent ones take
    // the source whole and, where the mode has the kernel for it, a four
    // from a partly covered one on is done in integers.
    void opaqueRun(const uint8_t* src, uint8_t* dst, size_t n) const {
        const uint8_t* table = opaque_;
        size_t i = 0;
        while (i < n) {
            size_t end = n;
            if (kernel_ != nullptr) {
                i += kernel_(src + 4 * i, dst + 4 * i, n - i);
                // Four with a backdrop pixel that is not opaque, or the tail.
                end = std::min(n, i + 4);
            }
            for (; i < end; ++i) {
                uint8_t* d = dst + 4 * i;
                const uint8_t* s = src + 4 * i;
                if (d[3] == 255) {
                    d[0] = table[size_t(d[0]) << 8 | s[0]];
                    d[1] = table[size_t(d[1]) << 8 | s[1]];
                    d[2] = table[size_t(d[2]) << 8 | s[2]];
                } else if (opaqueOnAny_ != nullptr && d[3] != 0 && i + 4 <= n) {
                    // A partly covered backdrop: the four from here in integers.
                    opaqueOnAny_(s, d);
                    i += 3;
                } else if (d[3] == 0) {
                    // Over transparent pixels the source is taken as it is,
                    // opaque: a run of them at once.
                    const size_t j = size_t(firstVisible(dst, int64_t(i) + 1, int64_t(n)));
                    takeOpaque(src + 4 * i, d, j - i);
                    i = j - 1;
                } else {
                    pixel(s, 255, d);
                }
            }
        }
    }

    // True when opaqueRun takes an integer kernel for fours of opaque pixels.
    bool hasOpaqueKernel() const { return kernel_ != nullptr; }

    // n RGBA source pixels onto n RGBA destination pixels.
    void span(const uint8_t* src, uint8_t* dst, size_t n) const {
        for (size_t i = 0; i < n; ++i) pixel(src + 4 * i, src[4 * i + 3], dst + 4 * i);
    }

    // What a fully transparent source does to n destination pixels in the
    // premultiplied modes: pixels with alpha 0 become (0, 0, 0, 0), the
    // others keep their bytes. Other modes leave them alone.
    void transparentSpan(uint8_t* dst, size_t n) const {
        if (!premultiplied_) return;
        size_t i = 0;
#if defined(__SSE2__)
        // Four pixels a step: each whose alpha is 0 becomes all zero bytes.
        const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
        for (; i + 4 <= n; i += 4) {
            __m128i* p = reinterpret_cast<__m128i*>(dst + 4 * i);
            const __m128i v = _mm_loadu_si128(p);
            const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(v, alpha), _mm_setzero_si128());
            _mm_storeu_si128(p, _mm_andnot_si128(clear, v));
        }
#endif
        for (; i < n; ++i)
            if (dst[4 * i + 3] == 0) std::memset(dst + 4 * i, 0, 4);
    }

    // Four source pixels blending with alphas alpha[0..3] (the source's own
    // alpha bytes play no part) onto four destination pixels: what pixel()
    // does to each. When the four destination pixels are each transparent or,
    // in normal mode or a mode with a partial kernel, opaque, all four are
    // done at once: transparent ones take the source colour and the alpha
    // (or, for alpha 0, stay as they are, or become all zero in the
    // premultiplied modes); opaque ones take normalOverOpaque's integers on
    // 16-bit lanes, which also give alpha 0 (unchanged) and alpha 255 (the
    // source colour) exactly, or the mode's kernel.
    [[gnu::always_inline]] void quad(const uint8_t* src, const uint8_t* alpha, uint8_t* dst) const {
#if defined(__SSE2__)
        __m128i* d = reinterpret_cast<__m128i*>(dst);
        const __m128i backdrop = _mm_loadu_si128(d);
        const __m128i zero = _mm_setzero_si128();
        const __m128i top = _mm_set1_epi32(int32_t(0xFF000000u));
        const __m128i backdropAlpha = _mm_and_si128(backdrop, top);
        const __m128i opaqueLanes = _mm_cmpeq_epi32(backdropAlpha, top);
        const __m128i clearLanes = _mm_cmpeq_epi32(backdropAlpha, zero);
        const int opaque = _mm_movemask_epi8(opaqueLanes), clear = _mm_movemask_epi8(clearLanes);
        if ((opaque | clear) == 0xFFFF && (opaque == 0 || normalOnly_ || partial_ != nullptr)) {
            const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            uint32_t four;
            std::memcpy(&four, alpha, 4);
            const __m128i a8 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(four)), zero);  // a0 a1 a2 a3 as words
            __m128i out = zero;
            if (clear != 0) {
                const __m128i a32 = _mm_slli_epi32(_mm_unpacklo_epi16(a8, zero), 24);
                const __m128i taken = _mm_or_si128(_mm_andnot_si128(top, source), a32);
                const __m128i none = _mm_cmpeq_epi32(a32, zero);
                const __m128i kept = premultiplied_ ? zero : _mm_and_si128(none, backdrop);
                out = _mm_and_si128(clearLanes, _mm_or_si128(_mm_andnot_si128(none, taken), kept));
            }
            if (opaque != 0 && !normalOnly_) {
                // It writes all four; the transparent ones are put right below.
                partial_(src, alpha, dst);
                out = _mm_or_si128(out, _mm_and_si128(opaqueLanes, _mm_loadu_si128(d)));
            } else if (opaque != 0) {
                const __m128i a16 = _mm_unpacklo_epi16(a8, a8);  // a0 a0 a1 a1 a2 a2 a3 a3
                const __m128i all = _mm_set1_epi16(255);
                const __m128i half = _mm_set1_epi16(127);
                const auto blend = [&](__m128i a, __m128i cb, __m128i cs) {
                    return div255Lanes(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(all, a), cb), _mm_mullo_epi16(a, cs)), half));
                };
                const __m128i lo = blend(_mm_unpacklo_epi32(a16, a16), _mm_unpacklo_epi8(backdrop, zero), _mm_unpacklo_epi8(source, zero));
                const __m128i hi = blend(_mm_unpackhi_epi32(a16, a16), _mm_unpackhi_epi8(backdrop, zero), _mm_unpackhi_epi8(source, zero));
                out = _mm_or_si128(out, _mm_and_si128(opaqueLanes, _mm_or_si128(_mm_packus_epi16(lo, hi), top)));
            }
            _mm_storeu_si128(d, out);
            return;
        }
        // Over partly covered backdrops, unless a channel is a half.
        if (anyBackdrop_ != nullptr && anyBackdrop_(src, alpha, dst)) return;
#endif
        if (whole_ != nullptr) {
            whole_(src, alpha, dst);
            return;
        }
        for (int k = 0; k < 4; ++k) pixel(src + 4 * k, alpha[k], dst + 4 * k);
    }

    // Source pixels blending with alphas alpha[0..n) onto n destination
    // pixels, from the first on, eight at a time in normal mode where the
    // CPU has the kernel (see NormalSpanKernel): how many it did, a multiple
    // of eight and 0 when it did none.
    [[gnu::always_inline]] size_t partialSpan(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, size_t n) const {
        return normalSpan_ != nullptr && n >= 8 ? normalSpan_(src, alpha, dst, n) : 0;
    }

private:
    // n source pixels' colours onto n transparent ones, opaque: what pixel()
    // with alpha 255 does there.
    static void takeOpaque(const uint8_t* src, uint8_t* dst, size_t n) {
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i top = _mm_set1_epi32(int32_t(0xFF000000u));
        for (; i + 4 <= n; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i),
                             _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)), top));
#endif
        for (; i < n; ++i) {
            std::memcpy(dst + 4 * i, src + 4 * i, 3);
            dst[4 * i + 3] = 255;
        }
    }

    // Normal mode onto an opaque destination. The rule's weights are then
    // 1 - as and as over a divisor of 1, so each channel is the exact
    // ((255 - a) * cb + a * cs) / 255 rounded to the nearest byte (never a
    // tie: 255 is odd), and the alpha stays 255. Integers give the same bytes
    // (checked for every a, cb and cs) several times faster.
    static void normalOverOpaque(const uint8_t* rgb, uint32_t a, uint8_t* dst) {
        const uint32_t b = 255 - a;
        dst[0] = uint8_t((b * dst[0] + a * rgb[0] + 127) / 255);
        dst[1] = uint8_t((b * dst[1] + a * rgb[1] + 127) / 255);
        dst[2] = uint8_t((b * dst[2] + a * rgb[2] + 127) / 255);
    }
    // Normal mode with both alphas between 0 and 1.
    using Over = void (*)(const uint8_t* rgb, uint8_t a, uint8_t* dst);

    int32_t mode_;
    bool normal_;         // B = Cs: the normal and pass-through kinds, and numbers not in the table
    bool premultiplied_;  // the premultiplied kind
    bool normalOnly_;     // normal_ and not premultiplied_
    General general_;
    Over normalOver_;
    // For separable modes: the stored byte of B(b, s) at [b << 8 | s], which
    // is the whole result when both pixels are opaque; null otherwise.
    const uint8_t* opaque_ = nullptr;
    OpaqueKernel kernel_ = nullptr;  // of opaque_, when one gives its bytes
    PartialKernel partial_ = nullptr;  // for partly covering pixels on opaque ones
    OpaqueOnAnyKernel opaqueOnAny_ = nullptr;  // for opaque pixels on partly covered ones
    AnyBackdropKernel anyBackdrop_ = nullptr;  // on backdrops of any alpha
    NormalSpanKernel normalSpan_ = nullptr;    // normal mode, eight at a time
    WholeKernel whole_ = nullptr;              // whole-colour modes, four at a time
};

}  // namespace orvel::render
