// Red and blue exchanged: the one step between the two pixel orders
// (PixelOrder) a caller may hold, R, G, B, A and B, G, R, A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvel/types.hpp"

namespace orvel::pixels {

// Exchanges bytes 0 and 2 of every pixel of in (n bytes) into out; out may be in.
inline void swapRedBlue(const uint8_t* in, uint8_t* out, size_t n) {
    using Words = uint32_t __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Words v;
        std::memcpy(&v, in + i, 16);
        v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
        std::memcpy(out + i, &v, 16);
    }
    for (; i + 4 <= n; i += 4) {
        const uint8_t r = in[i], g = in[i + 1], b = in[i + 2], a = in[i + 3];
        out[i] = b;
        out[i + 1] = g;
        out[i + 2] = r;
        out[i + 3] = a;
    }
}

// n bytes of pixels held in order `from` written to out in order `to`; out
// may be in.
inline void convertPixels(const uint8_t* in, uint8_t* out, size_t n, PixelOrder from, PixelOrder to) {
    if (from != to)
        swapRedBlue(in, out, n);
    else if (in != out && n != 0)
        std::memcpy(out, in, n);
}

}  // namespace orvel::pixels
