// Small decoders on their own: the first byte picks the decoder, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel/attribute.hpp"
#include "orvel/blocks.hpp"
#include "orvel/orvel_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const uint8_t which = data[0];
    const uint8_t* body = data + 1;
    const auto length = int32_t(size - 1);
    switch (which % 3) {
    case 0: {
        orvel::OffscreenAttr attr;
        orvel::parseAttribute(body, length, attr);
        break;
    }
    case 1: {
        // A filter record applied to a small image of every channel value.
        orvel::OrvelFile file;
        orvel::Image image;
        image.width = 64;
        image.height = 16;
        image.pixels.resize(size_t(64) * 16 * 4);
        for (size_t k = 0; k < image.pixels.size(); ++k) image.pixels[k] = uint8_t(k * 7);
        file.applyFilter(image, body, length);
        break;
    }
    default: {
        if (size - 1 < orvel::kRgbaBlockRawSize) return 0;
        std::vector<uint8_t> out;
        orvel::decodeRgbaBlock(body, 256, uint32_t(which) % 257, out);
        break;
    }
    }
    return 0;
}
