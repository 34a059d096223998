// A row's blend alphas worked out sixteen at a time equal the per-pixel
// rules, and the byte-run scans find exactly where runs end.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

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

// Runs of 0 and 255 of every length from every start, and the end of what is
// not 0, in rows long enough for the sixteen-byte steps.
TEST(RowAlpha, ByteRunsEndWhereTheValueChanges) {
    std::mt19937 rng(9);
    for (int t = 0; t < 300; ++t) {
        std::vector<uint8_t> row;
        while (row.size() < 80) {
            const uint8_t value = rng() % 3 == 0 ? uint8_t(rng()) : rng() % 2 != 0 ? 255 : 0;
            row.insert(row.end(), rng() % 40, value);
        }
        const int64_t n = int64_t(row.size());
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
        }
    }
}

}  // namespace
