// The span blender's shortcuts give exactly compositePixel's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "orvel/blend.hpp"
#include "render/blend_modes.hpp"
#include "render/blend_span.hpp"
#include "render/opaque_kernels.hpp"
#include "render/partial_kernels.hpp"
#include "render/whole_kernels.hpp"

namespace {

using orvel::render::SpanBlender;

// Every number from 0 to one past the largest mode of the blend table (the
// table's modes and the gaps between them, which blend as normal), and
// numbers far outside it.
std::vector<int32_t> allModes() {
    int32_t largest = 0;
    for (const orvel::BlendModeInfo& m : orvel::kBlendModes) largest = std::max(largest, m.number);
    std::vector<int32_t> modes;
    for (int32_t m = 0; m <= largest + 1; ++m) modes.push_back(m);
    for (int32_t m : {-1, 1000, INT32_MIN, INT32_MAX}) modes.push_back(m);
    return modes;
}

// Blends through both paths and reports the first difference.
::testing::AssertionResult same(const SpanBlender& fast, const uint8_t* src, const uint8_t* dst) {
    uint8_t a[4], b[4];
    std::memcpy(a, dst, 4);
    std::memcpy(b, dst, 4);
    orvel::compositePixel(fast.mode(), src, a);
    fast.pixel(src, src[3], b);
    if (std::memcmp(a, b, 4) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "mode " << fast.mode() << " src " << int(src[0]) << "," << int(src[1]) << "," << int(src[2]) << ","
           << int(src[3]) << " dst " << int(dst[0]) << "," << int(dst[1]) << "," << int(dst[2]) << "," << int(dst[3])
           << " reference " << int(a[0]) << "," << int(a[1]) << "," << int(a[2]) << "," << int(a[3]) << " fast "
           << int(b[0]) << "," << int(b[1]) << "," << int(b[2]) << "," << int(b[3]);
}

class FastBlend : public ::testing::TestWithParam<int32_t> {};

// Edge alphas and colours in every combination, plus random pixels.
TEST_P(FastBlend, MatchesTheReferenceOnEdgeAndRandomPixels) {
    const SpanBlender fast(GetParam());
    const uint8_t alphas[] = {0, 1, 127, 128, 254, 255};
    const uint8_t colours[] = {0, 1, 127, 128, 254, 255};
    for (uint8_t as : alphas)
        for (uint8_t ab : alphas)
            for (uint8_t cs : colours)
                for (uint8_t cb : colours) {
                    const uint8_t src[4] = {cs, uint8_t(255 - cs), cs, as};
                    const uint8_t dst[4] = {cb, cb, uint8_t(255 - cb), ab};
                    ASSERT_TRUE(same(fast, src, dst));
                }
    std::mt19937 rng(uint32_t(GetParam()) * 7919u + 1u);
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 5);
    for (int i = 0; i < 400000; ++i) {
        uint8_t src[4], dst[4];
        for (int k = 0; k < 3; ++k) {
            src[k] = uint8_t(byte(rng));
            dst[k] = uint8_t(byte(rng));
        }
        src[3] = pick(rng) == 0 ? alphas[pick(rng)] : uint8_t(byte(rng));
        dst[3] = pick(rng) == 0 ? alphas[pick(rng)] : uint8_t(byte(rng));
        ASSERT_TRUE(same(fast, src, dst));
    }
}

// Source alpha 0 in the premultiplied modes: an opaque-enough destination
// keeps its bytes exactly, a transparent one is cleared. Every alpha and colour.
TEST_P(FastBlend, TransparentSourceExhaustively) {
    const SpanBlender fast(GetParam());
    for (int ab = 0; ab < 256; ++ab)
        for (int c = 0; c < 256; ++c) {
            const uint8_t src[4] = {uint8_t(c * 7), uint8_t(c), uint8_t(255 - c), 0};
            const uint8_t dst[4] = {uint8_t(c), uint8_t(255 - c), uint8_t(c * 3), uint8_t(ab)};
            ASSERT_TRUE(same(fast, src, dst));
            uint8_t span[4];
            std::memcpy(span, dst, 4);
            fast.transparentSpan(span, 1);
            uint8_t ref[4];
            std::memcpy(ref, dst, 4);
            orvel::compositePixel(fast.mode(), src, ref);
            ASSERT_EQ(0, std::memcmp(span, ref, 4)) << "mode " << fast.mode() << " ab " << ab << " c " << c;
        }
}

// A transparent destination under any visible source becomes the source.
TEST_P(FastBlend, TransparentDestinationExhaustively) {
    const SpanBlender fast(GetParam());
    for (int as = 1; as < 256; ++as)
        for (int c = 0; c < 256; ++c) {
            const uint8_t src[4] = {uint8_t(c), uint8_t(255 - c), uint8_t(c * 5), uint8_t(as)};
            const uint8_t dst[4] = {uint8_t(c * 3), uint8_t(c), uint8_t(200), 0};
            ASSERT_TRUE(same(fast, src, dst));
        }
}

// Both opaque: the separable table against every backdrop and source byte.
TEST_P(FastBlend, OpaqueOnOpaqueExhaustively) {
    const SpanBlender fast(GetParam());
    for (int b = 0; b < 256; ++b)
        for (int s = 0; s < 256; ++s) {
            const uint8_t src[4] = {uint8_t(s), uint8_t(255 - s), uint8_t(s ^ b), 255};
            const uint8_t dst[4] = {uint8_t(b), uint8_t(b), uint8_t(255 - b), 255};
            ASSERT_TRUE(same(fast, src, dst));
        }
}

// The spans give the same bytes as pixel by pixel.
TEST_P(FastBlend, SpanEqualsPixels) {
    const SpanBlender fast(GetParam());
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> src(4 * 1000), dst(4 * 1000);
    for (auto& v : src) v = uint8_t(byte(rng));
    for (auto& v : dst) v = uint8_t(byte(rng));
    for (size_t i = 0; i < 1000; i += 3) src[4 * i + 3] = 0;
    std::vector<uint8_t> ref = dst;
    for (size_t i = 0; i < 1000; ++i) orvel::compositePixel(fast.mode(), &src[4 * i], &ref[4 * i]);
    fast.span(src.data(), dst.data(), 1000);
    EXPECT_EQ(dst, ref);
}

// Four pixels at once equal four one at a time, whatever mixes of transparent,
// opaque and partly covered backdrops and of alphas 0, 255 and between.
TEST_P(FastBlend, QuadEqualsPixels) {
    const SpanBlender fast(GetParam());
    std::mt19937 rng(uint32_t(GetParam()) * 7919u + 3u);
    const auto alphaByte = [&] {
        const uint32_t pick = rng() % 4;
        return pick == 0 ? uint8_t(0) : pick == 1 ? uint8_t(255) : uint8_t(rng());
    };
    for (int t = 0; t < 20000; ++t) {
        uint8_t src[16], dst[16], expected[16], alpha[4];
        for (int k = 0; k < 16; ++k) {
            src[k] = uint8_t(rng());
            dst[k] = uint8_t(rng());
        }
        for (int k = 0; k < 4; ++k) {
            alpha[k] = alphaByte();
            dst[4 * k + 3] = t % 3 == 0 ? alphaByte() : t % 3 == 1 ? 255 : uint8_t(rng() % 2 == 0 ? 0 : 255);
        }
        std::memcpy(expected, dst, 16);
        for (int k = 0; k < 4; ++k) {
            const uint8_t s[4] = {src[4 * k], src[4 * k + 1], src[4 * k + 2], alpha[k]};
            fast.pixel(s, alpha[k], expected + 4 * k);
        }
        fast.quad(src, alpha, dst);
        ASSERT_EQ(0, std::memcmp(dst, expected, 16)) << "case " << t;
    }
}

// A span of partly covering pixels equals the same pixels one at a time, on
// rows of runs of transparent, opaque and partly covered backdrops and of
// alphas 0, 255 and between; it stops only where it says it does.
TEST_P(FastBlend, PartialSpanEqualsPixels) {
    const SpanBlender fast(GetParam());
    std::mt19937 rng(uint32_t(GetParam()) * 104729u + 11u);
    // Runs, so that eights of one kind and eights of mixed kinds both occur.
    const auto runs = [&](size_t n, auto make) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n;) {
            const size_t end = std::min(n, i + 1 + rng() % 24);
            const uint32_t kind = rng() % 3;
            for (; i < end; ++i) v[i] = make(kind);
        }
        return v;
    };
    size_t spans = 0;
    for (int t = 0; t < 3000; ++t) {
        const size_t n = 8 + rng() % 90;
        const bool partlyCovered = t % 2 == 0;  // else each backdrop opaque or transparent
        const std::vector<uint8_t> alpha =
            runs(n, [&](uint32_t kind) { return kind == 0 ? uint8_t(0) : kind == 1 ? uint8_t(255) : uint8_t(1 + rng() % 254); });
        const std::vector<uint8_t> backdropAlpha = runs(n, [&](uint32_t kind) {
            return kind == 0 ? uint8_t(0) : kind == 1 || !partlyCovered ? uint8_t(255) : uint8_t(1 + rng() % 254);
        });
        std::vector<uint8_t> src(4 * n), dst(4 * n);
        for (auto& v : src) v = uint8_t(rng());
        for (auto& v : dst) v = uint8_t(rng());
        for (size_t i = 0; i < n; ++i) dst[4 * i + 3] = backdropAlpha[i];
        std::vector<uint8_t> expected = dst;
        const size_t k = fast.partialSpan(src.data(), alpha.data(), dst.data(), n);
        ASSERT_EQ(k % 8, 0u);
        ASSERT_LE(k, n);
        for (size_t i = 0; i < k; ++i) fast.pixel(&src[4 * i], alpha[i], &expected[4 * i]);
        ASSERT_EQ(dst, expected) << "case " << t << ": " << k << " of " << n;
        if (k != 0) ++spans;
        if (k + 8 > n || fast.mode() != orvel::kModeNormal) continue;
        // It stopped early: at eight alphas all 0 or all 255, or at eight
        // with a partly covered backdrop and a channel on a half, which the
        // caller does four or one at a time.
        uint64_t eight;
        std::memcpy(&eight, &alpha[k], 8);
        const bool uniform = eight == 0 || eight == ~uint64_t(0);
        const bool partly = std::any_of(&backdropAlpha[k], &backdropAlpha[k + 8], [](uint8_t b) { return b != 0 && b != 255; });
        EXPECT_TRUE(uniform || (partly && partlyCovered)) << "case " << t << " stopped at " << k << " of " << n;
    }
    // Only normal mode has such a kernel, and only with AVX2.
    if (fast.mode() == orvel::kModeNormal && orvel::render::normalSpanKernel() != nullptr)
        EXPECT_GT(spans, 1000u);
    else if (!fast.normal() || fast.premultiplied() || orvel::render::normalSpanKernel() == nullptr)
        EXPECT_EQ(spans, 0u);
}

INSTANTIATE_TEST_SUITE_P(AllModes, FastBlend, ::testing::ValuesIn(allModes()));

// A run of opaque source pixels in a per-component mode, over backdrops of
// every kind (transparent, opaque, partly covered) pixel by pixel and in
// stretches (where the integer kernels take fours of opaque ones), in runs
// of every length up to 50, against the reference.
TEST(FastBlendSeparable, OpaqueRunEqualsTheReference) {
    std::mt19937 rng(4242);
    for (const orvel::BlendModeInfo& m : orvel::kBlendModes) {
        if (!orvel::isSeparable(m.number)) continue;
        const SpanBlender fast(m.number);
        ASSERT_TRUE(fast.hasOpaqueTable()) << m.name;
        for (const bool stretches : {false, true}) {
            constexpr size_t n = 6000;
            std::vector<uint8_t> src(4 * n), dst(4 * n);
            for (size_t i = 0; i < 4 * n; ++i) {
                src[i] = uint8_t(rng());
                dst[i] = uint8_t(rng());
            }
            uint32_t kind = 0;
            for (size_t i = 0, left = 0; i < n; ++i) {
                if (left == 0) {
                    kind = rng() % 4;
                    left = stretches ? 1 + rng() % 40 : 1;
                }
                --left;
                dst[4 * i + 3] = kind == 0 ? 0 : kind == 1 ? uint8_t(rng()) : 255;
            }
            std::vector<uint8_t> ref = dst;
            for (size_t i = 0; i < n; ++i) {
                const uint8_t s[4] = {src[4 * i], src[4 * i + 1], src[4 * i + 2], 255};
                orvel::compositePixel(m.number, s, &ref[4 * i]);
            }
            // The source's alpha bytes are random: they play no part.
            for (size_t i = 0; i < n;) {
                const size_t k = std::min(n - i, size_t(1 + rng() % 50));
                fast.opaqueRun(&src[4 * i], &dst[4 * i], k);
                i += k;
            }
            EXPECT_EQ(dst, ref) << m.name << (stretches ? " in stretches" : "");
        }
    }
}

// Each integer kernel against a table of the reference's bytes for every
// pair: the kernels written are all taken, and the check that decides it
// turns a kernel down for another mode's table.
TEST(FastBlendSeparable, OpaqueKernelsGiveTheTablesBytes) {
    const auto tableOf = [](int32_t mode) {
        std::vector<uint8_t> table(size_t(1) << 16);
        for (int b = 0; b < 256; ++b)
            for (int s = 0; s < 256; ++s) {
                const uint8_t src[4] = {uint8_t(s), 0, 0, 255};
                uint8_t dst[4] = {uint8_t(b), 0, 0, 255};
                orvel::compositePixel(mode, src, dst);
                table[size_t(b) << 8 | size_t(s)] = dst[0];
            }
        return table;
    };
    const int32_t kernelModes[] = {orvel::kModeDarken,     orvel::kModeLighten,     orvel::kModeAdd,
                                   orvel::kModeGlowAdd,    orvel::kModeSubtract,    orvel::kModeLinearBurn,
                                   orvel::kModeDifference, orvel::kModeMultiply,    orvel::kModeScreen,
                                   orvel::kModeOverlay,    orvel::kModeHardLight,   orvel::kModeLinearLight,
                                   orvel::kModePinLight,   orvel::kModeHardMix};
    for (const int32_t mode : kernelModes) {
        const orvel::render::OpaqueKernel kernel = orvel::render::kernelCandidate(mode);
        ASSERT_NE(kernel, nullptr) << mode;
        EXPECT_TRUE(orvel::render::matchesTable(kernel, tableOf(mode).data())) << mode;
        EXPECT_TRUE(SpanBlender(mode).hasOpaqueKernel()) << mode;
    }
    EXPECT_FALSE(orvel::render::matchesTable(orvel::render::kernelCandidate(orvel::kModeMultiply),
                                             tableOf(orvel::kModeScreen).data()));
    EXPECT_FALSE(orvel::render::matchesTable(orvel::render::kernelCandidate(orvel::kModeOverlay),
                                             tableOf(orvel::kModeHardLight).data()));
    for (const int32_t mode : {orvel::kModeDivide, orvel::kModeColorDodge, orvel::kModeSoftLight})
        EXPECT_FALSE(SpanBlender(mode).hasOpaqueKernel()) << mode;
}

// Fours of pixels onto opaque backdrops covering every blend alpha (0 and
// 255 too; each of the four pixels a different one), backdrop byte and
// source byte on every channel, each with what compositePixel makes of it
// in `mode`: blend(src, alpha, dst) must give `expected`. The source's own
// alpha byte, to which a mask or opacity has already been applied, plays no
// part.
template <typename Blend>
void everyFourOntoOpaque(int32_t mode, Blend blend) {
    for (int a = 0; a < 256; ++a)
        for (int cb = 0; cb < 256; ++cb)
            for (int cs = 0; cs < 256; cs += 4) {
                uint8_t src[16], dst[16], expected[16], alpha[4];
                for (int k = 0; k < 4; ++k) {
                    const int c = cs + k;
                    alpha[k] = uint8_t(a + 64 * k);
                    const uint8_t s[4] = {uint8_t(c), uint8_t(255 - c), uint8_t(c ^ cb), alpha[k]};
                    const uint8_t d[4] = {uint8_t(cb), uint8_t(255 - cb), uint8_t(c), 255};
                    std::memcpy(src + 4 * k, s, 4);
                    src[4 * k + 3] = uint8_t(c * 7);
                    std::memcpy(dst + 4 * k, d, 4);
                    std::memcpy(expected + 4 * k, d, 4);
                    orvel::compositePixel(mode, s, expected + 4 * k);
                }
                blend(src, alpha, dst);
                ASSERT_EQ(0, std::memcmp(dst, expected, 16)) << "mode " << mode << " alpha " << a << " cb " << cb << " cs " << cs;
            }
}

// The whole-colour kernels against four pixels one at a time: alphas and
// backdrop alphas of 0, 255 and between, and colours that are grey (no
// saturation to set), at the ends of the range (where setLum pulls a colour
// back in) or anything.
class WholeKernel : public ::testing::TestWithParam<int32_t> {};

TEST_P(WholeKernel, EqualsPixelsOneAtATime) {
    const orvel::render::WholeKernel kernel = orvel::render::wholeKernel(GetParam());
    if (kernel == nullptr) GTEST_SKIP() << "no AVX2";
    const SpanBlender fast(GetParam(), orvel::render::LaneWidth::two);  // the per-pixel path, without the kernel
    std::mt19937 rng(uint32_t(GetParam()) * 7u + 1u);
    const auto alphaByte = [&] {
        const uint32_t pick = rng() % 4;
        return pick == 0 ? uint8_t(0) : pick == 1 ? uint8_t(255) : uint8_t(rng());
    };
    const auto colour = [&](uint8_t* p) {
        switch (rng() % 4) {
            case 0: p[0] = p[1] = p[2] = uint8_t(rng()); break;  // grey
            case 1:
                for (int c = 0; c < 3; ++c) p[c] = rng() % 2 == 0 ? uint8_t(rng() % 8) : uint8_t(248 + rng() % 8);
                break;
            default:
                for (int c = 0; c < 3; ++c) p[c] = uint8_t(rng());
        }
    };
    for (int t = 0; t < 400000; ++t) {
        uint8_t src[16], dst[16], expected[16], alpha[4];
        for (int k = 0; k < 4; ++k) {
            colour(src + 4 * k);
            colour(dst + 4 * k);
            src[4 * k + 3] = uint8_t(rng());
            alpha[k] = alphaByte();
            dst[4 * k + 3] = alphaByte();
        }
        std::memcpy(expected, dst, 16);
        for (int k = 0; k < 4; ++k) fast.pixel(src + 4 * k, alpha[k], expected + 4 * k);
        kernel(src, alpha, dst);
        ASSERT_EQ(0, std::memcmp(dst, expected, 16)) << "mode " << GetParam() << " case " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(WholeModes, WholeKernel,
                         ::testing::Values(orvel::kModeHue, orvel::kModeSaturation, orvel::kModeColor,
                                           orvel::kModeLuminosity));

// The modes whose partly covering pixels on opaque ones take an integer
// kernel, four pixels at a time, exhaustively.
class PartialKernel : public ::testing::TestWithParam<int32_t> {};

TEST_P(PartialKernel, OntoOpaqueExhaustively) {
    const orvel::render::PartialKernel kernel = orvel::render::partialKernel(GetParam());
    if (kernel == nullptr) GTEST_SKIP() << "no AVX2";
    everyFourOntoOpaque(GetParam(), kernel);
}

// Opaque source pixels on backdrops of every alpha, every backdrop byte and
// source byte, against compositePixel; the source's alpha bytes play no part.
TEST_P(PartialKernel, OpaqueOnAnyBackdropExhaustively) {
    const orvel::render::OpaqueOnAnyKernel kernel = orvel::render::opaqueOnAnyKernel(GetParam());
    if (GetParam() == orvel::kModeGlowAdd) {
        EXPECT_EQ(kernel, nullptr);
        return;
    }
    if (kernel == nullptr) GTEST_SKIP() << "no AVX2";
    for (int ab = 0; ab < 256; ++ab)
        for (int cb = 0; cb < 256; ++cb)
            for (int cs = 0; cs < 256; cs += 4) {
                uint8_t src[16], dst[16], expected[16];
                for (int k = 0; k < 4; ++k) {
                    const int c = cs + k;
                    const uint8_t s[4] = {uint8_t(c), uint8_t(255 - c), uint8_t(c ^ cb), 255};
                    const uint8_t d[4] = {uint8_t(cb), uint8_t(255 - cb), uint8_t(c), uint8_t(ab)};
                    std::memcpy(src + 4 * k, s, 4);
                    src[4 * k + 3] = uint8_t(c * 7);
                    std::memcpy(dst + 4 * k, d, 4);
                    std::memcpy(expected + 4 * k, d, 4);
                    orvel::compositePixel(GetParam(), s, expected + 4 * k);
                }
                kernel(src, dst);
                ASSERT_EQ(0, std::memcmp(dst, expected, 16))
                    << "mode " << GetParam() << " ab " << ab << " cb " << cb << " cs " << cs;
            }
}

// The per-component modes whose B is a polynomial over 255 * 255, and more.
std::vector<int32_t> polynomialModesAnd(int32_t more) {
    return {orvel::kModeDarken,    orvel::kModeLighten,   orvel::kModeAdd,       orvel::kModeSubtract,
            orvel::kModeLinearBurn, orvel::kModeDifference, orvel::kModeMultiply, orvel::kModeScreen,
            orvel::kModeExclusion, orvel::kModeOverlay,   orvel::kModeHardLight, orvel::kModeLinearLight,
            orvel::kModePinLight,  orvel::kModeHardMix,   more};
}

INSTANTIATE_TEST_SUITE_P(KernelModes, PartialKernel, ::testing::ValuesIn(polynomialModesAnd(orvel::kModeGlowAdd)));

TEST(PartialKernels, OnlyForTheModesTheyAreWrittenFor) {
    for (const int32_t mode : {orvel::kModeNormal, orvel::kModeDivide, orvel::kModeColorDodge, orvel::kModeSoftLight,
                               orvel::kModeGlowDodge, orvel::kModeHue, orvel::kModeColor}) {
        EXPECT_EQ(orvel::render::partialKernel(mode), nullptr) << mode;
        if (mode != orvel::kModeNormal) EXPECT_EQ(orvel::render::anyBackdropKernel(mode), nullptr) << mode;
    }
    EXPECT_EQ(orvel::render::anyBackdropKernel(orvel::kModeGlowAdd), nullptr);
    for (const int32_t mode : {orvel::kModeNormal, orvel::kModeMultiply, orvel::kModeDarkerColor, orvel::kModeLighterColor})
        EXPECT_EQ(orvel::render::wholeKernel(mode), nullptr) << mode;
}

// The kernels for backdrops of any alpha, four pixels at a time, against
// compositePixel: every pair of alphas (each of the four pixels a different
// pair) with colours across the range, then every colour pair for a sample
// of alpha pairs. A kernel may refuse a four (leaving it as it was) only
// where a channel's exact value is a half: rarely, and in normal mode, where
// that value is simple, only there.
class AnyBackdropKernel : public ::testing::TestWithParam<int32_t> {};

TEST_P(AnyBackdropKernel, MatchesTheReferenceOrRefusesAHalf) {
    const int32_t mode = GetParam();
    const orvel::render::AnyBackdropKernel kernel = orvel::render::anyBackdropKernel(mode);
    if (kernel == nullptr) GTEST_SKIP() << "no AVX2";
    // In normal mode: some colour channel of the four is exactly a half, 2P = (2k + 1) D.
    const auto normalHalf = [](const uint8_t* src, const uint8_t* alpha, const uint8_t* dst) {
        for (int k = 0; k < 4; ++k) {
            const int64_t as = alpha[k], ab = dst[4 * k + 3], d = (255 - as) * ab + 255 * as;
            for (int c = 0; c < 3 && d != 0; ++c) {
                const int64_t p = (255 - as) * ab * dst[4 * k + c] + 255 * as * src[4 * k + c];
                if ((2 * p) % (2 * d) == d) return true;
            }
        }
        return false;
    };
    uint64_t refused = 0, fours = 0;
    const auto check = [&](const uint8_t* src, const uint8_t* alpha, const uint8_t* dst) {
        uint8_t got[16], want[16];
        std::memcpy(got, dst, 16);
        std::memcpy(want, dst, 16);
        for (int k = 0; k < 4; ++k) {
            const uint8_t s[4] = {src[4 * k], src[4 * k + 1], src[4 * k + 2], alpha[k]};
            orvel::compositePixel(mode, s, want + 4 * k);
        }
        ++fours;
        if (!kernel(src, alpha, got)) {
            ++refused;
            return (mode != orvel::kModeNormal || normalHalf(src, alpha, dst)) && std::memcmp(got, dst, 16) == 0;
        }
        return std::memcmp(got, want, 16) == 0;
    };
    for (int as = 0; as < 256; ++as)
        for (int ab = 0; ab < 256; ++ab)
            for (int c = 0; c < 256; c += 15) {
                uint8_t src[16], dst[16], alpha[4];
                for (int k = 0; k < 4; ++k) {
                    const int ck = (c + 61 * k) & 255;
                    alpha[k] = uint8_t(as + 67 * k);
                    const uint8_t sp[4] = {uint8_t(ck), uint8_t(255 - ck), uint8_t(ck ^ 0x3C), uint8_t(ck * 7)};
                    const uint8_t dp[4] = {uint8_t(255 - ck), uint8_t(ck / 3 + 40), uint8_t(ck), uint8_t(ab + 89 * k)};
                    std::memcpy(src + 4 * k, sp, 4);
                    std::memcpy(dst + 4 * k, dp, 4);
                }
                ASSERT_TRUE(check(src, alpha, dst)) << "alphas " << as << " " << ab << " colour " << c;
            }
    std::mt19937 rng(2027 + uint32_t(mode));
    for (int t = 0; t < 40; ++t) {
        const uint8_t as = uint8_t(rng()), ab = uint8_t(rng());
        for (int cb = 0; cb < 256; ++cb)
            for (int cs = 0; cs < 256; cs += 4) {
                uint8_t src[16], dst[16];
                const uint8_t alpha[4] = {as, as, as, as};
                for (int k = 0; k < 4; ++k) {
                    const uint8_t sp[4] = {uint8_t(cs + k), uint8_t(255 - cs - k), uint8_t(cb), 0};
                    const uint8_t dp[4] = {uint8_t(cb), uint8_t(cb), uint8_t(cs + k), ab};
                    std::memcpy(src + 4 * k, sp, 4);
                    std::memcpy(dst + 4 * k, dp, 4);
                }
                ASSERT_TRUE(check(src, alpha, dst)) << "alphas " << int(as) << " " << int(ab) << " cb " << cb << " cs " << cs;
            }
    }
    EXPECT_LT(refused * 20, fours);
}

INSTANTIATE_TEST_SUITE_P(KernelModes, AnyBackdropKernel, ::testing::ValuesIn(polynomialModesAnd(orvel::kModeNormal)));

// The arithmetic of the modes with a blend function of their own on lanes,
// two at a time and with the widest lanes the CPU has: every pair of alphas
// (each side opaque, partly covered or transparent) with colours across the
// range, each channel taking a different branch of the formulas where they
// have branches; then random pixels.
TEST(FastBlendFunctions, EveryLaneWidthEveryAlphaPair) {
    for (const orvel::BlendModeInfo& m : orvel::kBlendModes) {
        if (!orvel::hasBlendFunction(m.number)) continue;
        for (const orvel::render::LaneWidth lanes : {orvel::render::LaneWidth::two, orvel::render::LaneWidth::widest}) {
            const SpanBlender fast(m.number, lanes);
            for (int as = 0; as < 256; ++as)
                for (int ab = 0; ab < 256; ++ab)
                    for (int c = 0; c < 256; c += 51) {
                        const uint8_t src[4] = {uint8_t(c), uint8_t(255 - c), uint8_t(c ^ 0x5A), uint8_t(as)};
                        const uint8_t dst[4] = {uint8_t(255 - c), uint8_t(c / 2 + 64), uint8_t(c), uint8_t(ab)};
                        ASSERT_TRUE(same(fast, src, dst)) << m.name;
                    }
            std::mt19937 rng(uint32_t(m.number) * 104729u + uint32_t(lanes));
            for (int i = 0; i < 200000; ++i) {
                uint8_t src[4], dst[4];
                for (int k = 0; k < 4; ++k) {
                    src[k] = uint8_t(rng());
                    dst[k] = uint8_t(rng());
                }
                ASSERT_TRUE(same(fast, src, dst)) << m.name;
            }
        }
    }
}

// The modes with a blend function of their own, one side opaque and the
// other of any alpha: every alpha, every source byte, and backdrop bytes
// across the range (each channel a different one).
TEST(FastBlendFunctions, OneOpaqueSide) {
    for (const orvel::BlendModeInfo& m : orvel::kBlendModes) {
        if (!orvel::hasBlendFunction(m.number)) continue;
        const SpanBlender fast(m.number);
        for (int alpha = 0; alpha < 256; ++alpha)
            for (int s = 0; s < 256; ++s)
                for (int b = 0; b < 256; b += 37) {
                    const uint8_t partSrc[4] = {uint8_t(s), uint8_t(255 - s), uint8_t(s ^ 0x5A), uint8_t(alpha)};
                    const uint8_t opaqueDst[4] = {uint8_t(b), uint8_t(b + 13), uint8_t(255 - b), 255};
                    ASSERT_TRUE(same(fast, partSrc, opaqueDst));
                    const uint8_t opaqueSrc[4] = {uint8_t(s), uint8_t(255 - s), uint8_t(s ^ 0x5A), 255};
                    const uint8_t partDst[4] = {uint8_t(b), uint8_t(b + 13), uint8_t(255 - b), uint8_t(alpha)};
                    ASSERT_TRUE(same(fast, opaqueSrc, partDst));
                }
    }
}

// Normal mode with an opaque source: every backdrop alpha and colour byte.
TEST(FastBlendNormal, OpaqueSourceExhaustively) {
    const SpanBlender fast(0);
    for (int ab = 0; ab < 256; ++ab)
        for (int cb = 0; cb < 256; ++cb)
            for (int cs = 0; cs < 256; ++cs) {
                const uint8_t src[4] = {uint8_t(cs), uint8_t(cs), uint8_t(cs), 255};
                const uint8_t dst[4] = {uint8_t(cb), uint8_t(cs), uint8_t(255 - cb), uint8_t(ab)};
                ASSERT_TRUE(same(fast, src, dst));
            }
}

// Normal mode onto an opaque backdrop, which takes integer arithmetic: every
// source alpha, backdrop byte and source byte.
TEST(FastBlendNormal, OntoOpaqueExhaustively) {
    const SpanBlender fast(0);
    for (int as = 1; as < 255; ++as)
        for (int cb = 0; cb < 256; ++cb)
            for (int cs = 0; cs < 256; ++cs) {
                const uint8_t src[4] = {uint8_t(cs), uint8_t(255 - cs), uint8_t(cs ^ cb), uint8_t(as)};
                const uint8_t dst[4] = {uint8_t(cb), uint8_t(cs), uint8_t(255 - cb), 255};
                ASSERT_TRUE(same(fast, src, dst));
            }
}

// Normal mode, general case: every pair of alphas with sampled colours, with
// two lanes and with the widest the CPU has.
TEST(FastBlendNormal, EveryAlphaPair) {
    for (const orvel::render::LaneWidth lanes : {orvel::render::LaneWidth::two, orvel::render::LaneWidth::widest}) {
        const SpanBlender fast(0, lanes);
        for (int as = 0; as < 256; ++as)
            for (int ab = 0; ab < 256; ++ab)
                for (int c = 0; c < 256; c += 5) {
                    const uint8_t src[4] = {uint8_t(c), uint8_t(255 - c), uint8_t(c / 2), uint8_t(as)};
                    const uint8_t dst[4] = {uint8_t(255 - c), uint8_t(c), uint8_t(c * 3), uint8_t(ab)};
                    ASSERT_TRUE(same(fast, src, dst));
                }
    }
}

// Four pixels at once onto opaque backdrops in normal mode, in integers,
// against compositePixel for every alpha and byte pair.
TEST(FastBlendNormal, QuadOntoOpaqueExhaustively) {
    const SpanBlender fast(0);
    everyFourOntoOpaque(0, [&](const uint8_t* src, const uint8_t* alpha, uint8_t* dst) { fast.quad(src, alpha, dst); });
}

// Eight at a time: each four of the exhaustive loop twice over.
TEST(FastBlendNormal, PartialSpanOntoOpaqueExhaustively) {
    const SpanBlender fast(0);
    if (orvel::render::normalSpanKernel() == nullptr) GTEST_SKIP() << "no AVX2";
    everyFourOntoOpaque(0, [&](const uint8_t* src, const uint8_t* alpha, uint8_t* dst) {
        uint8_t s[32], a[8], d[32];
        for (int h = 0; h < 2; ++h) {
            std::memcpy(s + 16 * h, src, 16);
            std::memcpy(a + 4 * h, alpha, 4);
            std::memcpy(d + 16 * h, dst, 16);
        }
        ASSERT_EQ(fast.partialSpan(s, a, d, 8), 8u);
        ASSERT_EQ(0, std::memcmp(d, d + 16, 16));
        std::memcpy(dst, d, 16);
    });
}

}  // namespace
