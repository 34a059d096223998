// Value types shared by every part of the library.
#pragma once

#include <cstdint>
#include <vector>

namespace orvel {

// RGBA pixels, straight alpha, rows top to bottom without padding.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // exactly width * height * 4 bytes
};

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
};

enum class ImageMode : int { image = 0, mask = 1, masked = 2 };

// One decoded 256x256 block. The pixel buffer is kept between reads so a
// reused Block costs no allocation per block.
struct Block {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // RGBA, width * height * 4 bytes; empty for an empty block
    bool empty = true;
};

// Largest image any read or write may allocate: far above any real canvas,
// small enough that a lying attribute cannot make us allocate gigabytes.
inline constexpr uint64_t kMaxImagePixels = uint64_t(1) << 30;

}  // namespace orvel
