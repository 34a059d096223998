// Filter records applied to images: the worked numbers, damaged records and
// the prepared program against the per-pixel rule.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_file.hpp"
#include "render/compositor.hpp"
#include "render/filter.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a record as a big-endian type, a length in bytes and the parameters, four bytes each. A
// negative `declared` writes the true length, so {120, 0, 0} gives 12; any other value goes into
// the header as it is, without changing the bytes that follow. It is 64 bits wide so that
// 0xFFFFFFFF can be passed without reading as negative.
Bytes record(uint32_t type, std::vector<int32_t> params, int64_t declared = -1) {
    Bytes r;
    orvel::detail::appendBe32(r, type);
    orvel::detail::appendBe32(r, declared >= 0 ? uint32_t(declared) : uint32_t(params.size() * 4));
    for (int32_t p : params) orvel::detail::appendBe32(r, uint32_t(p));
    return r;
}

// Builds a type 3 record: after the header come a 16-bit point count and x, y pairs of 16 bits,
// all big-endian. Two points make a length of 2 + 4 * 2 = 10. `declared` and `count` override the
// two fields separately, so either can disagree with the points really stored.
Bytes curve(const std::vector<std::pair<uint16_t, uint16_t>>& points, int64_t declared = -1, int64_t count = -1) {
    Bytes r;
    orvel::detail::appendBe32(r, 3);
    const uint32_t n = declared >= 0 ? uint32_t(declared) : uint32_t(2 + 4 * points.size());
    orvel::detail::appendBe32(r, n);
    const uint16_t k = count >= 0 ? uint16_t(count) : uint16_t(points.size());
    r.push_back(uint8_t(k >> 8));
    r.push_back(uint8_t(k));
    for (auto [x, y] : points) {
        r.push_back(uint8_t(x >> 8));
        r.push_back(uint8_t(x));
        r.push_back(uint8_t(y >> 8));
        r.push_back(uint8_t(y));
    }
    return r;
}

// Lays the pixels out as a single row, so the width follows from the list and tests need not state
// it.
orvel::Image image(std::vector<std::array<uint8_t, 4>> px) {
    orvel::Image im;
    im.width = uint32_t(px.size());
    im.height = 1;
    for (auto& p : px) im.pixels.insert(im.pixels.end(), p.begin(), p.end());
    return im;
}

orvel::Image greyRamp(std::vector<uint8_t> values) {
    std::vector<std::array<uint8_t, 4>> px;
    for (uint8_t v : values) px.push_back({v, v, v, 255});
    return image(px);
}

// Reads one byte per pixel, which is enough for the grey ramps of the curve tests; the other
// channels and alpha go unchecked there.
std::vector<uint8_t> reds(const orvel::Image& im) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < im.pixels.size(); i += 4) out.push_back(im.pixels[i]);
    return out;
}

// Goes through the public entry point on a file object that has opened no document, since a filter
// needs only the image and the record.
void applyRecord(orvel::Image& im, const Bytes& r) {
    orvel::OrvelFile file;
    file.applyFilter(im, r.data(), int32_t(r.size()));
}

// `in` and `out` are RGBA pixels of a one-row image and must have the same length, because the
// whole buffers are compared, alpha included.
struct FilterCase {
    const char* name;
    Bytes record;
    std::vector<std::array<uint8_t, 4>> in, out;
};

class FilterExample : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterExample, GivesTheWorkedBytes) {
    const FilterCase& c = GetParam();
    orvel::Image im = image(c.in);
    applyRecord(im, c.record);
    EXPECT_EQ(im.pixels, image(c.out).pixels) << c.name;
}

// Hue -30 takes blue from 240 to 210 degrees, where green is 127.5 and stores as 128. Threshold
// 128 sends 127 to 0 and 128 to 255, so the limit itself counts as above. A parameter is used if
// the declared length covers it, and reads as 0 if the record ends before it: a huge length with
// 40 present still adds 40, while hue with length 8 does nothing although all three parameters are
// there.
INSTANTIATE_TEST_SUITE_P(
    Examples, FilterExample,
    ::testing::Values(
        FilterCase{"invert keeps alpha", record(6, {}), {{10, 20, 30, 0}}, {{245, 235, 225, 0}}},
        FilterCase{"brightness -300", record(1, {-300}), {{10, 200, 255, 9}}, {{0, 0, 0, 9}}},
        FilterCase{"brightness 40", record(1, {40}), {{230, 0, 215, 1}}, {{255, 40, 255, 1}}},
        FilterCase{"brightness without n", record(1, {40}, 0), {{230, 0, 215, 1}}, {{230, 0, 215, 1}}},
        FilterCase{"brightness P0 past the end reads 0", record(1, {}, 4), {{3, 4, 5, 6}}, {{3, 4, 5, 6}}},
        FilterCase{"threshold 128", record(8, {128}), {{127, 128, 0, 5}, {200, 100, 150, 5}},
                   {{0, 255, 0, 5}, {255, 0, 255, 5}}},
        FilterCase{"threshold -1", record(8, {-1}), {{0, 1, 2, 3}}, {{255, 255, 255, 3}}},
        FilterCase{"hue +120", record(4, {120, 0, 0}), {{255, 0, 0, 255}}, {{0, 255, 0, 255}}},
        FilterCase{"hue -120", record(4, {-120, 0, 0}), {{255, 0, 0, 255}}, {{0, 0, 255, 255}}},
        FilterCase{"hue 360", record(4, {360, 0, 0}), {{255, 0, 0, 255}}, {{255, 0, 0, 255}}},
        FilterCase{"hue -30 rounds half to even", record(4, {-30, 0, 0}), {{0, 0, 255, 7}}, {{0, 128, 255, 7}}},
        FilterCase{"hue keeps grey", record(4, {77, 0, 0}), {{9, 9, 9, 1}, {200, 200, 200, 0}},
                   {{9, 9, 9, 1}, {200, 200, 200, 0}}},
        FilterCase{"hue needs n 12", record(4, {120, 0, 0}, 8), {{255, 0, 0, 255}}, {{255, 0, 0, 255}}},
        FilterCase{"type 2 does nothing", record(2, {50}), {{1, 2, 3, 4}}, {{1, 2, 3, 4}}},
        FilterCase{"type 5 does nothing", record(5, {50}), {{1, 2, 3, 4}}, {{1, 2, 3, 4}}},
        FilterCase{"type 7 does nothing", record(7, {50}), {{1, 2, 3, 4}}, {{1, 2, 3, 4}}},
        FilterCase{"type 9 does nothing", record(9, {50}), {{1, 2, 3, 4}}, {{1, 2, 3, 4}}},
        FilterCase{"type 0 does nothing", record(0, {50}), {{1, 2, 3, 4}}, {{1, 2, 3, 4}}},
        FilterCase{"brightness with a lying huge length", record(1, {40}, 0xFFFFFFFF), {{1, 2, 3, 4}},
                   {{41, 42, 43, 4}}},
        FilterCase{"hue with a lying length and no parameters", record(4, {}, 0x7FFFFFFF), {{255, 0, 0, 255}},
                   {{255, 0, 0, 255}}}));

// `in` holds grey levels, each becoming one opaque pixel, and `out` the expected red bytes in the
// same order.
struct CurveCase {
    const char* name;
    Bytes record;
    std::vector<uint8_t> in, out;
};

class ToneCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P(ToneCurve, MapsValues) {
    const CurveCase& c = GetParam();
    orvel::Image im = greyRamp(c.in);
    applyRecord(im, c.record);
    EXPECT_EQ(reds(im), c.out) << c.name;
}

// The points are control points of one Bezier curve, so an inner point pulls the curve without
// lying on it. With three points, input 128 gives t = 0.502 and 2t(1-t) * 0.75 + t * t = 0.627,
// stored as 160, not the 191 of the middle point. Inputs left of the first x or right of the last
// take that end's y. A single point, or a count or length that doesn't fit the data, leaves the
// image unchanged.
INSTANTIATE_TEST_SUITE_P(
    Examples, ToneCurve,
    ::testing::Values(
        CurveCase{"identity", curve({{0, 0}, {65535, 65535}}), {0, 1, 64, 127, 128, 254, 255},
                  {0, 1, 64, 127, 128, 254, 255}},
        CurveCase{"inverse", curve({{0, 65535}, {65535, 0}}), {0, 1, 64, 127, 128, 254, 255},
                  {255, 254, 191, 128, 127, 1, 0}},
        CurveCase{"three points", curve({{0, 0}, {32768, 49152}, {65535, 65535}}), {0, 32, 64, 128, 192, 255},
                  {0, 46, 88, 160, 216, 255}},
        CurveCase{"one point", curve({{0, 65535}}), {0, 100, 255}, {0, 100, 255}},
        CurveCase{"count beyond the declared length", curve({{0, 65535}, {65535, 0}}, -1, 3), {0, 100, 255},
                  {0, 100, 255}},
        CurveCase{"length beyond the record", curve({{0, 65535}, {65535, 0}}, 11), {0, 100, 255}, {0, 100, 255}},
        CurveCase{"length 1", curve({{0, 65535}, {65535, 0}}, 1), {0, 100, 255}, {0, 100, 255}},
        CurveCase{"flat at the ends", curve({{16384, 0}, {49152, 65535}}), {0, 63, 64, 128, 192, 255},
                  {0, 0, 0, 128, 255, 255}}));

// A curve whose binomial coefficients overflow: every sample is inf or NaN,
// so every colour byte stores as 0; alpha stays.
TEST(ToneCurveHuge, OverflowingCoefficientsGiveZeroQuickly) {
    // 65535 is the largest count the 16-bit field can hold.
    std::vector<std::pair<uint16_t, uint16_t>> points;
    for (int i = 0; i < 65535; ++i) points.push_back({uint16_t(i), uint16_t(65535 - i)});
    using Px = std::array<uint8_t, 4>;
    orvel::Image im = image({Px{10, 20, 30, 40}, Px{255, 255, 255, 255}});
    applyRecord(im, curve(points));
    EXPECT_EQ(im.pixels, image({Px{0, 0, 0, 40}, Px{0, 0, 0, 255}}).pixels);
}

// The shortcut for overflowing coefficients against full sampling, just past
// the point where they overflow.
TEST(ToneCurveHuge, ShortcutEqualsSampling) {
    // Finds the smallest point count whose coefficients leave the range of double. Multiplying
    // before dividing matters, as the product can overflow before the coefficient itself does.
    // Once c is infinite it stays so, because each later factor is at least 1, so one check after
    // the loop is enough. For k = 4, c runs through 3, 3, 1.
    int firstOverflow = 0;
    for (int k = 2; k < 2000 && firstOverflow == 0; ++k) {
        double c = 1.0;
        for (int j = 1; j < k; ++j) c = c * double(k - 1 - j + 1) / double(j);
        if (!std::isfinite(c)) firstOverflow = k;
    }
    // Also fails if the search found nothing and left 0.
    ASSERT_GT(firstOverflow, 1000);
    // One count on each side of the boundary: the last with finite coefficients and the first
    // without.
    for (int k : {firstOverflow - 1, firstOverflow}) {
        std::vector<std::pair<uint16_t, uint16_t>> points;
        // x climbs evenly from 0 to 65535, while y jumps about, so that neighbouring samples
        // differ clearly.
        for (int i = 0; i < k; ++i) points.push_back({uint16_t(i * 65535 / (k - 1)), uint16_t((i * 7919) % 65536)});
        const Bytes r = curve(points);
        double quick[256], full[256];
        ASSERT_TRUE(orvel::render::toneCurveTable(r.data(), int64_t(r.size()), quick));
        ASSERT_TRUE(orvel::render::toneCurveTable(r.data(), int64_t(r.size()), full, true));
        for (int v = 0; v < 256; ++v) {
            // NaN never equals itself and needs its own check; finite and infinite values must
            // match exactly.
            if (std::isnan(full[v]))
                EXPECT_TRUE(std::isnan(quick[v])) << k << " " << v;
            else
                EXPECT_EQ(quick[v], full[v]) << k << " " << v;
        }
    }
}

TEST(Filter, ShortOrMissingRecordsChangeNothing) {
    orvel::Image im = image({std::array<uint8_t, 4>{1, 2, 3, 4}});
    // An invert record is the bare 8-byte header, so a size of 7 is one byte too short. Invert
    // would also alter every colour here, so a wrongly accepted record shows.
    const Bytes r = record(6, {});
    orvel::OrvelFile file;
    file.applyFilter(im, r.data(), 7);
    file.applyFilter(im, nullptr, 8);
    file.applyFilter(im, r.data(), -5);
    EXPECT_EQ(im.pixels, image({std::array<uint8_t, 4>{1, 2, 3, 4}}).pixels);
}

TEST(Filter, EmptyImageIsLeftAlone) {
    orvel::Image im;
    // The width claims pixels that the buffer doesn't hold.
    im.width = 5;
    applyRecord(im, record(6, {}));
    EXPECT_TRUE(im.pixels.empty());
}

// The prepared program (tables, cached hue) against the plain per-pixel rule
// on random pixels, for every filter type and a spread of parameters.
TEST(Filter, ProgramMatchesThePlainRule) {
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    orvel::Image base;
    base.width = 4096;
    base.height = 1;
    for (uint32_t i = 0; i < base.width; ++i) {
        const uint8_t g = uint8_t(byte(rng));
        // Repeats copy the previous pixel whole, so a cached hue result gets reused; greys have no
        // hue and take the special case. The test for i > 0 keeps the copy from reaching before
        // the first pixel. Where both apply, as at 35, the repeat wins.
        const bool grey = i % 5 == 0, repeat = i % 7 == 0 && i > 0;
        for (int k = 0; k < 4; ++k) {
            if (repeat)
                base.pixels.push_back(base.pixels[(i - 1) * 4 + size_t(k)]);
            else
                base.pixels.push_back(grey && k < 3 ? g : uint8_t(byte(rng)));
        }
    }
    std::vector<Bytes> records;
    // The values sit on and beside the edges: no change, full turns of 360, and the byte range at
    // 255 and 256.
    for (int32_t p : {-1000, -361, -360, -300, -120, -45, -1, 0, 1, 13, 40, 90, 128, 180, 255, 256, 359, 360, 721}) {
        records.push_back(record(1, {p}));
        records.push_back(record(4, {p, 5, 6}));
        records.push_back(record(8, {p}));
    }
    // At the ends of int32, negating the angle or adding a turn before reducing it would overflow.
    records.push_back(record(4, {INT32_MIN, 0, 0}));
    records.push_back(record(4, {INT32_MAX, 0, 0}));
    records.push_back(record(6, {}));
    records.push_back(curve({{0, 0}, {32768, 49152}, {65535, 65535}}));
    records.push_back(curve({{0, 65535}, {10000, 0}, {30000, 65535}, {65535, 100}}));
    // Points in falling x order, then two that coincide and leave an x range of zero width.
    records.push_back(curve({{65535, 0}, {0, 65535}}));
    records.push_back(curve({{0, 0}, {0, 0}}));
    for (const Bytes& r : records) {
        orvel::Image fast = base, plain = base;
        applyRecord(fast, r);
        orvel::render::applyFilterReference(plain, r.data(), int64_t(r.size()));
        ASSERT_EQ(fast.pixels, plain.pixels) << "type " << int(r[3]) << " p0 " << int32_t(orvel::detail::be32(&r[8]));
    }
}

// A table applied to rows of every length up to a few vector steps, from
// offsets through a row, keeping or changing pixels of alpha 0: the bytes
// applying it one pixel at a time gives.
TEST(Filter, RowsOfEveryLengthMatchOnePixelAtATime) {
    std::mt19937 rng(8);
    std::vector<uint8_t> row(4 * 300);
    // About a third of the alphas are 0, so both settings of `skip` meet pixels they treat
    // differently.
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i % 4 == 3 && rng() % 3 == 0 ? 0 : rng());
    for (const Bytes& r : {curve({{0, 65535}, {10000, 0}, {30000, 65535}, {65535, 100}}), record(6, {}),
                           record(1, {40})}) {
        const orvel::render::FilterProgram program(r.data(), int64_t(r.size()));
        // An inactive program would change nothing and make the comparison below pass without
        // testing anything.
        ASSERT_TRUE(program.active());
        for (const bool skip : {false, true})
            for (size_t n = 0; n <= 40; ++n)
                for (size_t at = 0; at + n <= 300; at += 13) {
                    // Both copies start from the same untouched pixels; n = 0 gives empty rows,
                    // which must be accepted too.
                    std::vector<uint8_t> got(row.begin() + int64_t(4 * at), row.begin() + int64_t(4 * (at + n)));
                    std::vector<uint8_t> want = got;
                    program.apply(got.data(), n, skip);
                    // Calls of one pixel are too short for a vector step, so they serve as the
                    // reference.
                    for (size_t i = 0; i < n; ++i) program.apply(want.data() + 4 * i, 1, skip);
                    ASSERT_EQ(got, want) << "type " << int(r[3]) << " skip " << skip << " n " << n << " at " << at;
                }
    }
}

// Grey stays grey under any rotation: all 256 greys, a spread of angles.
TEST(Filter, HueKeepsEveryGrey) {
    // Whole turns, a third of a turn and odd angles, passed straight to the rotation without the
    // prepared program. A grey's largest and smallest channels are equal, so a hue formula that
    // divides by their difference must handle zero.
    for (int32_t deg : {-720, -120, 1, 77, 180, 359}) {
        for (int c = 0; c < 256; ++c) {
            const uint8_t in[3] = {uint8_t(c), uint8_t(c), uint8_t(c)};
            uint8_t out[3];
            orvel::render::rotateHue(in, deg, out);
            ASSERT_EQ(out[0], c);
            ASSERT_EQ(out[1], c);
            ASSERT_EQ(out[2], c);
        }
    }
}

}  // namespace
