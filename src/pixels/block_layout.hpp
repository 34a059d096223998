// The layouts of a block's decompressed data: which one a block uses follows
// from its offscreen's attribute, and where the four-channel layout keeps each
// row of colour and of alpha. The encoder writes, and the decoder reads, the
// four-channel layout through these positions.
#pragma once

#include <algorithm>
#include <cstdint>

#include "orvel/attribute.hpp"
#include "orvel/limits.hpp"

namespace orvel::pixels {

// Rows of 4W bytes before the colour plane; they hold the alpha plane.
inline constexpr uint64_t kRgbaColourRows = 64;
// Alpha rows interleave four to one 4W-byte row, 256 bytes apart.
inline constexpr uint64_t kRgbaAlphaRowStride = 256;

enum class Layout { rgba, alpha, bitPlanes, bytePlanes };

// The layout an offscreen's blocks use.
inline Layout layoutOf(const OffscreenAttr& a) {
    if (a.num_channels == 4) return Layout::rgba;
    if (a.num_channels == 0) return Layout::alpha;
    return a.bit_depth == 1 ? Layout::bitPlanes : Layout::bytePlanes;
}

// Where the four-channel layout of a block width pixels wide keeps colour row
// y (B, G, R, A per pixel) and alpha row y (one byte per pixel).
inline uint64_t rgbaColourRowAt(uint32_t width, uint64_t y) { return (kRgbaColourRows + y) * 4 * uint64_t(width); }
inline uint64_t rgbaAlphaRowAt(uint32_t width, uint64_t y) {
    return (y / 4) * 4 * uint64_t(width) + (y % 4) * kRgbaAlphaRowStride;
}

// Size of the four-channel layout of a W x H block, (H + 64) * 4W bytes; 0
// when it is beyond the image limit (nothing is then encoded).
inline uint64_t rgbaLayoutBytes(uint32_t width, uint32_t height) {
    const uint64_t rows = uint64_t(height) + kRgbaColourRows;
    return uint64_t(width) * rows > kMaxImagePixels ? 0 : rows * 4 * uint64_t(width);
}

// Bytes the layout reads for a W x H block (at most 256 by 256: the record
// checks refuse larger blocks first).
inline uint64_t layoutNeeds(const OffscreenAttr& a, uint32_t width, uint32_t height) {
    const uint64_t w = width, h = height, pixels = w * h;
    const uint64_t planes = 2 * uint64_t(a.plane_bytes);
    switch (layoutOf(a)) {
        case Layout::rgba: {
            uint64_t need = (h + kRgbaColourRows) * 4 * w;
            // For blocks narrower than 256 the alpha rows reach past 4W; take the
            // furthest of the last four rows.
            if (w != 0)
                for (uint64_t y = h >= 4 ? h - 4 : 0; y < h; ++y) need = std::max(need, rgbaAlphaRowAt(width, y) + w);
            return need;
        }
        case Layout::alpha:
            return pixels;
        case Layout::bitPlanes:
            return std::max(planes, uint64_t(a.plane_bytes) + (pixels + 7) / 8);
        case Layout::bytePlanes:
            return std::max(planes, uint64_t(a.plane_bytes) + pixels);
    }
    return UINT64_MAX;
}

}  // namespace orvel::pixels
