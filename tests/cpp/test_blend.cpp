// Blend functions and single-pixel compositing against worked examples.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "orvel/blend.hpp"
#include "render/blend_modes.hpp"

namespace {

using Px = std::array<uint8_t, 4>;

// The destination is passed by value: compositePixel writes into the copy, and the caller's pixel
// can be used again for the next mode.
Px composite(int32_t mode, Px source, Px destination) {
    orvel::compositePixel(mode, source.data(), destination.data());
    return destination;
}

struct StoreCase {
    double value;
    uint8_t expected;
};

class StoreByte : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreByte, FollowsTheStoreRule) { EXPECT_EQ(orvel::storeByte(GetParam().value), GetParam().expected); }

// Halves go to the even neighbour: 42.5 gives 42, 127.5 gives 128 and 254.5 gives 254. Values
// outside 0..255 are clamped, infinities included, and NaN becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Values, StoreByte,
    ::testing::Values(StoreCase{0.0, 0}, StoreCase{-0.0, 0}, StoreCase{-1.0, 0}, StoreCase{0.4999, 0},
                      StoreCase{0.5, 0}, StoreCase{0.5000001, 1}, StoreCase{1.5, 2}, StoreCase{2.5, 2},
                      StoreCase{42.5, 42}, StoreCase{127.5, 128}, StoreCase{253.5, 254}, StoreCase{254.5, 254},
                      StoreCase{254.50001, 255}, StoreCase{254.9, 255}, StoreCase{255.0, 255}, StoreCase{1e300, 255},
                      StoreCase{std::numeric_limits<double>::infinity(), 255},
                      StoreCase{-std::numeric_limits<double>::infinity(), 0},
                      StoreCase{std::numeric_limits<double>::quiet_NaN(), 0},
                      StoreCase{std::numeric_limits<double>::denorm_min(), 0}, StoreCase{1e-300, 0}));

TEST(StoreByte, EveryByteValueRoundTrips) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(orvel::storeByte(double(c)), c);
        // Dividing and multiplying back can miss the integer by a rounding error, which the store
        // has to absorb.
        EXPECT_EQ(orvel::storeByte(c / 255.0 * 255.0), c);
    }
}

struct PixelCase {
    const char* name;
    int32_t mode;
    Px source, destination, expected;
};

class CompositeExample : public ::testing::TestWithParam<PixelCase> {};

TEST_P(CompositeExample, GivesTheWorkedBytes) {
    const PixelCase& c = GetParam();
    EXPECT_EQ(composite(c.mode, c.source, c.destination), c.expected) << c.name;
}

// In the first row source alpha is 128/255, so green keeps 255 * 127/255 = 127 while red stays
// 255. Dividing 1 by 6 gives 255/6 = 42.5, stored as 42 by the tie rule. In mode 12 a transparent
// source clears the pixel only when the destination alpha is 0 too; with alpha 7 the bytes stay.
INSTANTIATE_TEST_SUITE_P(
    Examples, CompositeExample,
    ::testing::Values(
        PixelCase{"normal half red on white", 0, {255, 0, 0, 128}, {255, 255, 255, 255}, {255, 127, 127, 255}},
        PixelCase{"divide 1/6 computes 42.5", 36, {6, 6, 6, 255}, {1, 1, 1, 255}, {42, 42, 42, 255}},
        PixelCase{"divide 1/2 computes 127.5", 36, {2, 2, 2, 255}, {1, 1, 1, 255}, {128, 128, 128, 255}},
        PixelCase{"mode 10 transparent source clears", 10, {1, 2, 3, 0}, {10, 20, 30, 0}, {0, 0, 0, 0}},
        PixelCase{"mode 12 transparent source clears", 12, {1, 2, 3, 0}, {10, 20, 30, 0}, {0, 0, 0, 0}},
        PixelCase{"mode 12 transparent source keeps", 12, {1, 2, 3, 0}, {10, 20, 30, 7}, {10, 20, 30, 7}},
        PixelCase{"normal transparent source", 0, {1, 2, 3, 0}, {10, 20, 30, 0}, {10, 20, 30, 0}},
        PixelCase{"multiply grey on white", 2, {128, 128, 128, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}},
        PixelCase{"burn with source 0", 3, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}},
        PixelCase{"dodge with source 1", 9, {255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}},
        PixelCase{"hard mix at the tie", 20, {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}},
        PixelCase{"divide by 0", 36, {0, 0, 0, 255}, {1, 0, 255, 255}, {255, 0, 255, 255}},
        PixelCase{"darker colour tie keeps backdrop", 6, {0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}},
        PixelCase{"mode 12 half red on transparent", 12, {255, 0, 0, 128}, {0, 0, 0, 0}, {255, 0, 0, 128}},
        PixelCase{"screen on transparent copies", 8, {9, 99, 199, 255}, {50, 60, 70, 0}, {9, 99, 199, 255}},
        PixelCase{"hue on transparent copies", 23, {9, 99, 199, 255}, {50, 60, 70, 0}, {9, 99, 199, 255}}));

// 0.5 is exactly representable; 0.5 + 0.5 >= 1 picks 1.
TEST(BlendChannel, HardMixTieIsOne) { EXPECT_EQ(orvel::blendChannel(20, 0.5, 0.5).value, 1.0); }

// The loop runs past both ends of the expected ranges, so the gaps at 0, 6 and 13, the numbers 23
// to 26 and the neighbours of 36 are all checked to be not separable.
TEST(BlendChannel, SeparableNumbers) {
    for (int32_t m = -2; m < 40; ++m) {
        const bool expected = (m >= 1 && m <= 5) || (m >= 7 && m <= 12) || (m >= 14 && m <= 22) || m == 36;
        EXPECT_EQ(orvel::blendChannel(m, 0.25, 0.75).separable, expected) << m;
    }
    EXPECT_FALSE(orvel::blendChannel(1000, 0.25, 0.75).separable);
}

TEST(BlendChannel, DividesAndBurnsAtTheBounds) {
    // The first number is the backdrop, the second the source. Burn with source 0 and dodge with
    // source 1 would both divide by zero, so their results are fixed at the bounds.
    EXPECT_EQ(orvel::blendChannel(3, 1.0, 0.0).value, 0.0);
    EXPECT_EQ(orvel::blendChannel(9, 0.0, 1.0).value, 1.0);
    // A zero divisor is replaced by 1e-9, and the quotient of about 5e8 comes back unclamped;
    // limiting it to 1 is left to the later steps.
    EXPECT_EQ(orvel::blendChannel(36, 0.5, 0.0).value, 0.5 / 1e-9);
    EXPECT_EQ(orvel::blendChannel(17, 0.5, 0.25).value, 0.0);  // burn with 2s = 0.5: 1 - min(1, 0.5/0.5)
}

// The comparison is exact because the source colour must come back untouched, not recomputed. 35
// and 37 are the neighbours of 36, which does have a function.
TEST(BlendColor, UnknownNumbersBlendAsNormal) {
    const orvel::Rgb cb{0.1, 0.2, 0.3}, cs{0.7, 0.5, 0.9};
    for (int32_t m : {0, 27, 30, 35, 37, 1000, -1}) {
        const orvel::Rgb x = orvel::blendColor(m, cb, cs);
        EXPECT_EQ(x.r, cs.r);
        EXPECT_EQ(x.g, cs.g);
        EXPECT_EQ(x.b, cs.b);
    }
}

TEST(BlendColor, SeparableResultsAreClamped) {
    // Red adds up to 1.6 and is cut to 1, while green stays below the bound and keeps its plain
    // sum.
    const orvel::Rgb x = orvel::blendColor(11, {0.8, 0.1, 0.0}, {0.8, 0.1, 0.0});
    EXPECT_EQ(x.r, 1.0);
    EXPECT_EQ(x.g, 0.1 + 0.1);
    const orvel::Rgb y = orvel::blendColor(5, {0.1, 0.5, 0.0}, {0.8, 0.1, 0.0});
    EXPECT_EQ(y.r, 0.0);
}

// Yellow and blue lie far apart in brightness, so giving one the luminosity of the other can push
// channels out of range unless they are pulled back.
TEST(BlendColor, LuminosityKeepsItInRange) {
    for (int32_t m : {23, 24, 25, 26}) {
        const orvel::Rgb x = orvel::blendColor(m, {1.0, 1.0, 0.0}, {0.0, 0.0, 1.0});
        for (double v : {x.r, x.g, x.b}) {
            EXPECT_GE(v, 0.0) << m;
            EXPECT_LE(v, 1.0) << m;
        }
    }
}

TEST(CompositePixel, OpaqueSourceOnTransparentIsTheSourceInEveryMode) {
    for (int32_t m = -1; m <= 40; ++m) {
        // The destination has colour bytes but alpha 0; none of that hidden colour may leak into
        // the result. The loop also covers numbers without a row in the table.
        const Px src{12, 200, 99, 255};
        EXPECT_EQ(composite(m, src, {255, 3, 77, 0}), src) << m;
    }
}

// Both alphas are partial, so the weighting by coverage has to agree as well as the colour. The
// two extreme integers catch a lookup that uses the number as an index without a range check.
TEST(CompositePixel, NormalNumbersAllBlendAlike) {
    const Px src{200, 30, 60, 77}, dst{10, 220, 130, 190};
    const Px expected = composite(0, src, dst);
    for (int32_t m : {27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 1000, -1, INT32_MIN, INT32_MAX})
        EXPECT_EQ(composite(m, src, dst), expected) << m;
}

// The blend table: one row per number, each with a distinct upper snake case
// name; numbers outside it have none.
TEST(BlendTable, NumbersAndNamesAreDistinct) {
    std::set<int32_t> numbers;
    std::set<std::string> names;
    for (const orvel::BlendModeInfo& m : orvel::kBlendModes) {
        // insert() reports false in second when the value was already there, which is how a
        // duplicate row shows.
        EXPECT_TRUE(numbers.insert(m.number).second) << m.number;
        const std::string name = m.name;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_FALSE(name.empty());
        // The cast is needed because isupper is undefined for negative values, which a plain char
        // can hold.
        for (char c : name) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || c == '_') << name;
        EXPECT_EQ(orvel::blendKind(m.number), m.kind) << name;
        EXPECT_EQ(std::string(orvel::blendModeName(m.number)), name);
    }
    // Numbers without a row have no name but still have a kind, normal, in line with how they
    // composite.
    for (int32_t m : {-1, 27, 35, 37, 1000}) {
        EXPECT_EQ(orvel::blendModeName(m), nullptr) << m;
        EXPECT_EQ(orvel::blendKind(m), orvel::BlendKind::normal) << m;
    }
    EXPECT_EQ(std::string(orvel::blendModeName(orvel::kModeGlowDodge)), "GLOW_DODGE");
    EXPECT_EQ(orvel::blendKind(orvel::kModePassThrough), orvel::BlendKind::passThrough);
}

// Each row's kind is what the blend functions do with its number.
TEST(BlendTable, KindsAreWhatTheModesDo) {
    // The pairs mix partial and opaque alphas on both sides. A mode may match normal on one pair
    // by chance, so it counts as like normal only if all four agree.
    const Px pairs[][2] = {{{200, 30, 60, 77}, {10, 220, 130, 190}},
                           {{12, 200, 99, 255}, {255, 3, 77, 255}},
                           {{250, 250, 5, 128}, {40, 90, 200, 255}},
                           {{0, 128, 255, 255}, {128, 128, 128, 128}}};
    for (const orvel::BlendModeInfo& m : orvel::kBlendModes) {
        const orvel::BlendKind k = m.kind;
        // Premultiplied modes also work channel by channel, so both kinds must report separable.
        const bool components = k == orvel::BlendKind::separable || k == orvel::BlendKind::premultiplied;
        EXPECT_EQ(orvel::blendChannel(m.number, 0.25, 0.75).separable, components) << m.name;
        EXPECT_EQ(orvel::isSeparable(m.number), components) << m.name;
        bool likeNormal = true;
        for (const auto& p : pairs) likeNormal = likeNormal && composite(m.number, p[0], p[1]) == composite(0, p[0], p[1]);
        // Pass-through has a kind of its own, yet on single pixels it composites as normal and has
        // no blend function.
        const bool normal = k == orvel::BlendKind::normal || k == orvel::BlendKind::passThrough;
        EXPECT_EQ(likeNormal, normal) << m.name;
        EXPECT_EQ(orvel::hasBlendFunction(m.number), !normal) << m.name;
        // Only a premultiplied source clears a transparent pixel under a transparent source.
        const bool clears = composite(m.number, {1, 2, 3, 0}, {10, 20, 30, 0}) == Px{0, 0, 0, 0};
        // The equality works both ways: each premultiplied row must clear the pixel, and a row of
        // another kind must not.
        EXPECT_EQ(clears, k == orvel::BlendKind::premultiplied) << m.name;
        EXPECT_EQ(orvel::isPremultipliedMode(m.number), k == orvel::BlendKind::premultiplied) << m.name;
    }
}

}  // namespace
