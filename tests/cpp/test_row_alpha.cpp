// A row's blend alphas worked out sixteen at a time equal the per-pixel
// rules, and the byte-run scans find exactly where runs end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "render/alpha_runs.hpp"
#include "render/compositor.hpp"
#include "render/row_alpha.hpp"

namespace {

using orvel::render::RowModulation;

// The alphas the compositor's per-pixel rules give.
std::vector<uint8_t> perPixel(const std::vector<uint8_t>& src, int64_t n, const RowModulation& m) {
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        uint32_t a = src[size_t(4 * i + 3)];
        if (m.mask != nullptr && i >= m.maskBegin && i < m.maskEnd) a = orvel::render::applyMask(a, m.mask[4 * (i - m.maskBegin) + 3]);
        a = orvel::render::applyOpacity(a, m.opacity);
        if (m.base != nullptr) a = orvel::render::applyClip(a, m.base[i]);
        out[size_t(i)] = uint8_t(a);
    }
    return out;
}

// Both vector forms, which must agree (the wider one only where the CPU has
// it), and the form that starts from the alphas as bytes.
std::vector<uint8_t> fast(const std::vector<uint8_t>& src, int64_t n, const RowModulation& m) {
    std::vector<uint8_t> out(static_cast<size_t>(n)), narrow(static_cast<size_t>(n)), ofBytes(static_cast<size_t>(n));
    orvel::render::rowAlpha(src.data(), n, m, out.data());
    orvel::render::rowAlphaSse2(src.data(), n, m, narrow.data());
    EXPECT_EQ(out, narrow);
    std::vector<uint8_t> alphas(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) alphas[size_t(i)] = src[size_t(4 * i + 3)];
    orvel::render::rowAlphaOfBytes(alphas.data(), n, m, ofBytes.data());
    EXPECT_EQ(out, ofBytes);
    if (orvel::render::modulatesNothing(m)) EXPECT_EQ(out, alphas);
    return out;
}

// Every source alpha against every mask alpha, opacity and base byte: a row
// of 256 pixels per value of the second operand.
TEST(RowAlpha, EveryPairOfOperands) {
    std::vector<uint8_t> src(256 * 4), mask(256 * 4), base(256);
    for (int a = 0; a < 256; ++a) src[size_t(4 * a + 3)] = uint8_t(a);
    for (int v = 0; v < 256; ++v) {
        for (int i = 0; i < 256; ++i) mask[size_t(4 * i + 3)] = uint8_t(v);
        std::fill(base.begin(), base.end(), uint8_t(v));
        RowModulation masked;
        masked.mask = mask.data();
        masked.maskEnd = 256;
        RowModulation clipped;
        clipped.base = base.data();
        RowModulation faded;
        faded.opacity = v;
        for (const RowModulation* m : {&masked, &clipped, &faded}) ASSERT_EQ(fast(src, 256, *m), perPixel(src, 256, *m)) << v;
    }
    RowModulation full;
    full.opacity = 256;
    EXPECT_EQ(fast(src, 256, full), perPixel(src, 256, full));
}

// All three at once on random rows of every length around the vector width,
// the mask over any part of the row.
TEST(RowAlpha, EverythingTogetherOnRandomRows) {
    std::mt19937 rng(5);
    for (int t = 0; t < 5000; ++t) {
        const int64_t n = int64_t(rng() % 140);
        std::vector<uint8_t> src(static_cast<size_t>(4 * n)), mask(static_cast<size_t>(4 * n)), base(static_cast<size_t>(n));
        for (uint8_t& b : src) b = rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? 255 : uint8_t(rng());
        for (uint8_t& b : mask) b = uint8_t(rng());
        for (uint8_t& b : base) b = uint8_t(rng());
        RowModulation m;
        if (rng() % 2 != 0) {
            m.mask = mask.data();
            m.maskBegin = int64_t(rng() % uint64_t(n + 1));
            m.maskEnd = m.maskBegin + int64_t(rng() % uint64_t(n + 1 - m.maskBegin));
        }
        m.opacity = rng() % 2 != 0 ? 256 : int64_t(rng() % 257);
        if (rng() % 2 != 0) m.base = base.data();
        ASSERT_EQ(fast(src, n, m), perPixel(src, n, m)) << "case " << t;
    }
}

// Runs of 0 and 255 of every length from every start, the end of what is
// not 0 and where the 255s begin and end, in rows long enough for the
// sixteen-byte steps.
TEST(RowAlpha, ByteRunsEndWhereTheValueChanges) {
    std::mt19937 rng(9);
    for (int t = 0; t < 300; ++t) {
        std::vector<uint8_t> row;
        while (row.size() < 80) {
            const uint8_t value = rng() % 3 == 0 ? uint8_t(rng()) : rng() % 2 != 0 ? 255 : 0;
            row.insert(row.end(), rng() % 40, value);
        }
        const int64_t n = int64_t(row.size());
        std::vector<uint8_t> pixels(4 * row.size());
        for (size_t k = 0; k < row.size(); ++k) {
            for (int c = 0; c < 3; ++c) pixels[4 * k + size_t(c)] = uint8_t(rng());
            pixels[4 * k + 3] = row[k];
        }
        for (int64_t i = 0; i <= n; ++i) {
            int64_t zeros = i, opaque = i;
            while (zeros < n && row[size_t(zeros)] == 0) ++zeros;
            while (opaque < n && row[size_t(opaque)] == 255) ++opaque;
            ASSERT_EQ(orvel::render::firstByteNot<0>(row.data(), i, n), zeros);
            ASSERT_EQ(orvel::render::firstByteNot<255>(row.data(), i, n), opaque);
            // From i on: one past the last byte that is not 0.
            int64_t end = n;
            while (end > i && row[size_t(end - 1)] == 0) --end;
            ASSERT_EQ(orvel::render::endOfNonZero(row.data(), i, n), end);
            // From i on: the first and one past the last 255, as bytes and as the alphas of pixels.
            int64_t first = i, last = n;
            while (first < n && row[size_t(first)] != 255) ++first;
            while (last > first && row[size_t(last - 1)] != 255) --last;
            const auto span = orvel::render::opaqueSpan(row.data() + i, n - i);
            ASSERT_EQ(span, std::make_pair(first - i, first == n ? n - i : last - i)) << "from " << i;
            ASSERT_EQ(orvel::render::firstOpaque(pixels.data(), i, n), first);
            ASSERT_EQ(orvel::render::endOfOpaque(pixels.data(), i, n), first == n ? i : last);
        }
    }
}

// Alphas under opaque bytes of the layer above become 0 and no others
// change, with the alphas above as bytes or in RGBA pixels: every byte
// above, over rows of every length up to three steps of sixteen, from
// offsets all through them.
TEST(RowAlpha, HiddenUnderOnlyWhereTheLayerAboveIsOpaque) {
    std::mt19937 rng(11);
    std::vector<uint8_t> over(256 + 48), alphas(over.size());
    for (size_t i = 0; i < over.size(); ++i) over[i] = uint8_t(i < 256 ? i : rng() % 2 != 0 ? 255 : rng());
    std::shuffle(over.begin(), over.end(), rng);
    for (uint8_t& a : alphas) a = uint8_t(1 + rng() % 255);
    for (int64_t n = 0; n <= 48; ++n)
        for (size_t at = 0; at + size_t(n) <= over.size(); at += 7) {
            std::vector<uint8_t> got(alphas.begin() + int64_t(at), alphas.begin() + int64_t(at) + n);
            std::vector<uint8_t> fromPixels = got, pixels(4 * size_t(n));
            for (int64_t i = 0; i < n; ++i) {
                for (int c = 0; c < 3; ++c) pixels[4 * size_t(i) + size_t(c)] = uint8_t(rng());
                pixels[4 * size_t(i) + 3] = over[at + size_t(i)];
            }
            orvel::render::hideUnder(over.data() + at, got.data(), n);
            orvel::render::hideUnderPixels(pixels.data(), fromPixels.data(), n);
            for (int64_t i = 0; i < n; ++i)
                ASSERT_EQ(got[size_t(i)], over[at + size_t(i)] == 255 ? 0 : alphas[at + size_t(i)])
                    << "n " << n << " at " << at << " i " << i;
            ASSERT_EQ(fromPixels, got) << "n " << n << " at " << at;
        }
}

}  // namespace
