// PNG encoding of RGBA pixels (8-bit, colour type 6, one IDAT).
#pragma once

#include <cstdint>
#include <vector>

#include "orvel/types.hpp"

namespace orvel {

// The pixels are in the given order (R, G, B, A by default); the PNG holds
// R, G, B, A either way. False for a zero width or height (out untouched) or a
// compression failure.
bool encodePng(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
               PixelOrder order = PixelOrder::rgba);

}  // namespace orvel
