// Filter records: reading one and turning it into a per-pixel colour change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::render {

inline constexpr uint32_t kFilterBrightness = 1;
inline constexpr uint32_t kFilterToneCurve = 3;
inline constexpr uint32_t kFilterHue = 4;
inline constexpr uint32_t kFilterInvert = 6;
inline constexpr uint32_t kFilterThreshold = 8;
inline constexpr int kCurveSamples = 20001;

// The fields of a filter record that the filters use.
struct FilterParams {
    uint32_t type = 0;
    uint32_t length = 0;    // declared parameter bytes
    bool hasP0 = false;     // length >= 4
    bool hasP0to2 = false;  // length >= 12
    int32_t p0 = 0;         // 0 when its bytes lie beyond the record
};

// Reads type, length and P0; false when the record is shorter than 8 bytes.
bool readFilterParams(const uint8_t* record, int64_t size, FilterParams& out);

// Validates a tone curve record and fills its 256 real outputs; false for an
// invalid curve. With literal set, every sample is evaluated even when the
// coefficients have overflowed (tests compare the two ways).
bool toneCurveTable(const uint8_t* record, int64_t size, double table[256], bool literal = false);

// Hue rotation of one pixel's colour by the given degrees; alpha not touched.
void rotateHue(const uint8_t* in, double degrees, uint8_t* out);

// The colour value a byte-wise filter gives one byte, before the store rule;
// only for the types other than hue rotation.
double filterValue(const FilterParams& p, const double* curve, int c);

// A filter record prepared for a pixel pass: byte filters become one
// 256-entry table, hue rotation stays per pixel.
class FilterProgram {
public:
    FilterProgram(const uint8_t* record, int64_t size);
    // False when the record changes no pixel.
    bool active() const { return kind_ != Kind::none; }
    // Applies the filter to n RGBA pixels in place. skipTransparent leaves
    // pixels of alpha 0 alone (for images whose transparent colours are never
    // seen again).
    void apply(uint8_t* pixels, size_t n, bool skipTransparent) const;

private:
    enum class Kind { none, table, hue };
    Kind kind_ = Kind::none;
    uint8_t lut_[256] = {};
    double degrees_ = 0.0;
};

}  // namespace orvel::render
