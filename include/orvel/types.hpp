// Value types shared by every part of the library.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel/limits.hpp"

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

// The order of the four bytes of every pixel in a caller's buffer. An Image
// is always R, G, B, A; a pixel input or output of the library that takes a
// PixelOrder reads or writes the caller's order directly, so a caller holding
// B, G, R, A pixels (Python buffers) never converts them itself.
enum class PixelOrder { rgba, bgra };

// One decoded 256x256 block. The pixel buffer is kept between reads so a
// reused Block costs no allocation per block.
struct Block {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // RGBA, width * height * 4 bytes; empty for an empty block
    bool empty = true;
};

}  // namespace orvel
