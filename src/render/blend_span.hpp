// Blending many pixels of one mode with shortcuts that give exactly the bytes
// of compositePixel; everything that no shortcut covers goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvel/blend.hpp"
#include "render/blend_modes.hpp"

namespace orvel::render {

class SpanBlender {
public:
    // Everything no shortcut covers: compositePixel, or the same arithmetic
    // with the mode fixed at compile time for the separable modes.
    using General = void (*)(int32_t mode, const uint8_t* rgb, uint8_t a, uint8_t* dst);

    explicit SpanBlender(int32_t mode);

    int32_t mode() const { return mode_; }
    // True when a transparent source still changes the destination.
    bool premultiplied() const { return premultiplied_; }
    // B = Cs: an opaque source pixel replaces the destination pixel whole.
    bool normal() const { return normal_; }

    // Blends the source pixel (r, g, b from rgb, alpha a) onto dst.
    void pixel(const uint8_t* rgb, uint8_t a, uint8_t* dst) const {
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
                normalOver(rgb, a, dst);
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

private:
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
    void normalOver(const uint8_t* rgb, uint8_t a, uint8_t* dst) const;

    int32_t mode_;
    bool normal_;         // B = Cs: the normal and pass-through kinds, and numbers not in the table
    bool premultiplied_;  // the premultiplied kind
    General general_;
    // For separable modes: the stored byte of B(b, s) at [b << 8 | s], which
    // is the whole result when both pixels are opaque; null otherwise.
    const uint8_t* opaque_ = nullptr;
};

}  // namespace orvel::render
