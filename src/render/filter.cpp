// Filter layers: brightness, tone curve, hue rotation, invert and threshold,
// applied to the colour bytes of an image in place; alpha never changes.
#include "render/filter.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "orvel/blend.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/detail/cpu.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace orvel::render {

namespace {

constexpr int64_t kHeaderBytes = 8;
constexpr int64_t kCurveCountOffset = 8;
constexpr int64_t kCurvePointsOffset = 10;
constexpr int64_t kCurvePointBytes = 4;
constexpr double kCurveUnit = 65535.0;
constexpr int kLastSample = kCurveSamples - 1;  // t = i / 20000

}  // namespace

bool readFilterParams(const uint8_t* record, int64_t size, FilterParams& out) {
    out = {};
    if (record == nullptr || size < kHeaderBytes) return false;
    out.type = detail::be32(record);
    out.length = detail::be32(record + 4);
    out.hasP0 = out.length >= 4;
    out.hasP0to2 = out.length >= 12;
    if (out.hasP0 && size >= kHeaderBytes + 4) out.p0 = int32_t(detail::be32(record + kHeaderBytes));
    return true;
}

// The curve is one Bezier of degree K-1 through its first and last control
// points, sampled 20001 times and inverted along x by a forward-only cursor.
//
// Bounding the work: the cost is 2*K pow calls per sample. From K = 1022 on
// the binomial coefficients overflow to infinity, and then every sample holds
// an inf or NaN term (weights and points are never negative, so nothing
// cancels): every sample is inf or NaN, the cursor never moves, the
// interpolation multiplies 0 by NaN and every table entry is NaN (stored as 0).
// That outcome is filled in directly, so sampling is only ever done for
// K <= 1021 (at most about 41 million pow calls, under a second) and the table
// is the same as sampling would give.
bool toneCurveTable(const uint8_t* record, int64_t size, double table[256], bool literal) {
    if (record == nullptr || size < kHeaderBytes) return false;
    const uint64_t n = detail::be32(record + 4);
    if (n < 2) return false;
    if (uint64_t(kHeaderBytes) + n > uint64_t(size)) return false;
    const uint64_t k = detail::be16(record + kCurveCountOffset);
    if (k < 2) return false;
    if (kCurvePointBytes * k + 2 > n) return false;

    const size_t count = size_t(k);
    const int64_t degree = int64_t(k) - 1;
    std::vector<double> xs(count), ys(count), coef(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = record + kCurvePointsOffset + kCurvePointBytes * int64_t(i);
        xs[i] = detail::be16(p) / kCurveUnit * 255.0;
        ys[i] = detail::be16(p + 2) / kCurveUnit * 255.0;
    }
    coef[0] = 1.0;
    bool overflow = false;
    for (int64_t c = 1; c <= degree; ++c) {
        coef[size_t(c)] = coef[size_t(c - 1)] * double(degree - c + 1) / double(c);
        if (!std::isfinite(coef[size_t(c)])) overflow = true;
    }
    if (overflow && !literal) {
        for (int v = 0; v < 256; ++v) table[v] = std::numeric_limits<double>::quiet_NaN();
        return true;
    }

    std::vector<double> sx(kCurveSamples), sy(kCurveSamples);
    for (int i = 0; i < kCurveSamples; ++i) {
        const double t = double(i) / double(kLastSample);
        const double s = 1.0 - t;
        double ax = 0.0, ay = 0.0;
        for (int64_t j = 0; j <= degree; ++j) {
            const double w = (std::pow(s, double(degree - j)) * coef[size_t(j)]) * std::pow(t, double(j));
            ax += w * xs[size_t(j)];
            ay += w * ys[size_t(j)];
        }
        sx[size_t(i)] = ax;
        sy[size_t(i)] = ay;
    }

    int j = 0;
    for (int v = 0; v < 256; ++v) {
        while (j <= kLastSample - 2 && double(v) > sx[size_t(j + 1)]) ++j;
        double f = 0.0;
        if (sx[size_t(j + 1)] > sx[size_t(j)]) f = (double(v) - sx[size_t(j)]) / (sx[size_t(j + 1)] - sx[size_t(j)]);
        if (f < 0.0) f = 0.0;
        if (f > 1.0) f = 1.0;
        table[v] = sy[size_t(j)] + f * (sy[size_t(j + 1)] - sy[size_t(j)]);
    }
    return true;
}

// HSV round trip with the hue turned; saturation and value come out as they
// went in. Ties of the maximum go to red, then green.
void rotateHue(const uint8_t* in, double degrees, uint8_t* out) {
    const double r = in[0] / 255.0;
    const double g = in[1] / 255.0;
    const double b = in[2] / 255.0;
    const double mx = std::fmax(std::fmax(r, g), b);
    const double mn = std::fmin(std::fmin(r, g), b);
    const double d = mx - mn;
    double h = 0.0;
    if (d > 0.0) {
        if (mx == r)
            h = std::fmod((g - b) / d, 6.0);
        else if (mx == g)
            h = (b - r) / d + 2.0;
        else
            h = (r - g) / d + 4.0;
    }
    h = h * 60.0;
    const double s = mx > 0.0 ? d / mx : 0.0;
    const double v = mx;
    h = std::fmod(h + degrees, 360.0);
    h = std::fmod(h + 360.0, 360.0);
    const double h6 = h / 60.0;
    const double fl = std::floor(h6);
    const double f = h6 - fl;
    const double p = v * (1.0 - s);
    const double q = v * (1.0 - s * f);
    const double t = v * (1.0 - s * (1.0 - f));
    // h6 lies in 0..6 here, so the conversion is defined; a NaN cannot reach it.
    const int sector = (fl >= 0.0 && fl <= 6.0) ? int(fl) % 6 : 0;
    double nr = v, ng = p, nb = q;
    switch (sector) {
        case 0: nr = v; ng = t; nb = p; break;
        case 1: nr = q; ng = v; nb = p; break;
        case 2: nr = p; ng = v; nb = t; break;
        case 3: nr = p; ng = q; nb = v; break;
        case 4: nr = t; ng = p; nb = v; break;
        default: nr = v; ng = p; nb = q; break;
    }
    out[0] = storeByte(nr * 255.0);
    out[1] = storeByte(ng * 255.0);
    out[2] = storeByte(nb * 255.0);
}

double filterValue(const FilterParams& p, const double* curve, int c) {
    const double value = double(c);
    switch (p.type) {
        case kFilterBrightness: return p.hasP0 ? value + double(p.p0) : value;
        case kFilterToneCurve: return curve != nullptr ? curve[c] : value;
        case kFilterInvert: return 255.0 - value;
        case kFilterThreshold: return p.hasP0 ? (value >= double(p.p0) ? 255.0 : 0.0) : value;
        default: return value;
    }
}

FilterProgram::FilterProgram(const uint8_t* record, int64_t size) {
    FilterParams p;
    if (!readFilterParams(record, size, p)) return;
    double curve[256];
    const double* table = nullptr;
    switch (p.type) {
        case kFilterBrightness:
        case kFilterThreshold:
            if (!p.hasP0) return;
            break;
        case kFilterToneCurve:
            if (!toneCurveTable(record, size, curve)) return;
            table = curve;
            break;
        case kFilterInvert: break;
        case kFilterHue:
            if (!p.hasP0to2) return;
            kind_ = Kind::hue;
            degrees_ = double(p.p0);
            return;
        default: return;
    }
    kind_ = Kind::table;
    for (int c = 0; c < 256; ++c) lut_[c] = storeByte(filterValue(p, table, c));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {

// The table on the colour bytes of eight pixels a step, with the same bytes
// as the loop in apply(): four permutes of two 32-byte quarters of the table
// each look up every byte by its low six bits, its two high bits pick one,
// and the store leaves the alpha bytes (and, with skipTransparent, every
// byte of a pixel of alpha 0) as they were. How many pixels it did.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) size_t tableVbmi(const uint8_t* lut, uint8_t* px,
                                                                                 size_t n, bool skipTransparent) {
    __m256i t[8];
    for (int q = 0; q < 8; ++q) t[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + 32 * q));
    const __m256i bit6 = _mm256_set1_epi8(0x40), colour = _mm256_set1_epi32(0x00FFFFFF);
    const __m256i alpha = _mm256_set1_epi32(int32_t(0xFF000000u));
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i* p = reinterpret_cast<__m256i*>(px + 4 * i);
        const __m256i v = _mm256_loadu_si256(p);
        const __mmask32 second = _mm256_test_epi8_mask(v, bit6);
        const __m256i low = _mm256_mask_blend_epi8(second, _mm256_permutex2var_epi8(t[0], v, t[1]),
                                                   _mm256_permutex2var_epi8(t[2], v, t[3]));
        const __m256i high = _mm256_mask_blend_epi8(second, _mm256_permutex2var_epi8(t[4], v, t[5]),
                                                    _mm256_permutex2var_epi8(t[6], v, t[7]));
        const __m256i looked = _mm256_mask_blend_epi8(_mm256_movepi8_mask(v), low, high);
        // The colour bytes, of the pixels that count.
        const __m256i write =
            skipTransparent ? _mm256_maskz_mov_epi32(_mm256_test_epi32_mask(v, alpha), colour) : colour;
        _mm256_mask_storeu_epi8(p, _mm256_test_epi8_mask(write, write), looked);
    }
    return i;
}

}  // namespace
#endif

void FilterProgram::apply(uint8_t* px, size_t n, bool skipTransparent) const {
    if (kind_ == Kind::table) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        if (detail::hasAvx512Vbmi()) {
            const size_t done = tableVbmi(lut_, px, n, skipTransparent);
            px += 4 * done;
            n -= done;
        }
#endif
        for (size_t i = 0; i < n; ++i, px += 4) {
            if (skipTransparent && px[3] == 0) continue;
            px[0] = lut_[px[0]];
            px[1] = lut_[px[1]];
            px[2] = lut_[px[2]];
        }
    } else if (kind_ == Kind::hue) {
        // Neighbouring pixels often repeat; the last result is reused for them.
        uint8_t lastIn[3] = {0, 0, 0}, lastOut[3] = {0, 0, 0};
        rotateHue(lastIn, degrees_, lastOut);
        for (size_t i = 0; i < n; ++i, px += 4) {
            if (skipTransparent && px[3] == 0) continue;
            if (px[0] != lastIn[0] || px[1] != lastIn[1] || px[2] != lastIn[2]) {
                lastIn[0] = px[0];
                lastIn[1] = px[1];
                lastIn[2] = px[2];
                rotateHue(lastIn, degrees_, lastOut);
            }
            px[0] = lastOut[0];
            px[1] = lastOut[1];
            px[2] = lastOut[2];
        }
    }
}

}  // namespace orvel::render
