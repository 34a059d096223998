// PNG encoding of RGBA pixels (8-bit, colour type 6, one IDAT).
#pragma once

#include <cstdint>
#include <vector>

namespace orvel {

// False for a zero width or height (out untouched) or a compression failure.
bool encodePng(const uint8_t* rgba, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

}  // namespace orvel
