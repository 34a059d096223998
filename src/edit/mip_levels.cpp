// Mipmap level sizes for a canvas.
#include "orvel/blocks.hpp"
#include "orvel/mipmap.hpp"

namespace orvel {

namespace {

bool fitsOneBlock(const std::pair<uint32_t, uint32_t>& s) {
    return s.first >= 1 && s.first <= kBlockSide && s.second >= 1 && s.second <= kBlockSide;
}

uint32_t halve(uint32_t v) { return v < 2 ? 1 : v / 2; }

}  // namespace

// Level 0 is the full size; halving stops one level below the first level
// that fits in a single block, so every list has at least two levels.
LevelList mipLevels(uint32_t width, uint32_t height) {
    LevelList out;
    for (;;) {
        out.emplace_back(width, height);
        const size_t n = out.size();
        if (n >= 2 && fitsOneBlock(out[n - 1]) && fitsOneBlock(out[n - 2])) return out;
        width = halve(width);
        height = halve(height);
    }
}

}  // namespace orvel
