// Mipmap level sizes for a canvas.
#include <gtest/gtest.h>

#include "orvel/mipmap.hpp"

namespace orvel {
namespace {

struct LevelCase {
    uint32_t width, height;
    LevelList expected;
};

class MipLevels : public ::testing::TestWithParam<LevelCase> {};

// Sizes halve rounding down, never below 1, until the last two levels each fit in 256x256. For
// 257x100 the next level, 128x50, is the first to fit, and 64x25 follows as the second. Even a 1x1
// canvas therefore has two levels.
TEST_P(MipLevels, HalvesUntilTwoLevelsFitOneBlock) {
    const LevelCase& c = GetParam();
    EXPECT_EQ(mipLevels(c.width, c.height), c.expected);
}

// A zero side is kept in the first level and becomes 1 from the next level on.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MipLevels,
    ::testing::Values(LevelCase{1000, 800, {{1000, 800}, {500, 400}, {250, 200}, {125, 100}}},
                      LevelCase{256, 256, {{256, 256}, {128, 128}}},
                      LevelCase{257, 100, {{257, 100}, {128, 50}, {64, 25}}},
                      LevelCase{4000, 3000,
                                {{4000, 3000}, {2000, 1500}, {1000, 750}, {500, 375}, {250, 187}, {125, 93}}},
                      LevelCase{1, 1, {{1, 1}, {1, 1}}},
                      LevelCase{0, 0, {{0, 0}, {1, 1}, {1, 1}}},
                      LevelCase{2048, 2048, {{2048, 2048}, {1024, 1024}, {512, 512}, {256, 256}, {128, 128}}},
                      // One side stays 1 while the other halves.
                      LevelCase{1024, 1, {{1024, 1}, {512, 1}, {256, 1}, {128, 1}}},
                      LevelCase{0, 600, {{0, 600}, {1, 300}, {1, 150}, {1, 75}}}));

// The sides run 2^32 - 1, 2^31 - 1 and so on down to 511, 255, 127; the bound of 64 catches a list
// that fails to stop in time.
TEST(MipLevelsLimits, LargestSizeEndsWithTwoSingleBlockLevels) {
    const LevelList v = mipLevels(0xFFFFFFFFu, 0xFFFFFFFFu);
    ASSERT_GE(v.size(), 2u);
    EXPECT_LE(v.size(), 64u);
    for (size_t i = v.size() - 2; i < v.size(); ++i) {
        EXPECT_LE(v[i].first, 256u);
        EXPECT_LE(v[i].second, 256u);
    }
    // The level before the final two must still be too large, otherwise the list went on longer
    // than needed.
    EXPECT_GT(v[v.size() - 3].first, 256u);
}

}  // namespace
}  // namespace orvel
