// Opacity as a percentage: the document stores 0..256 (LayerInfo.opacity_raw,
// set_layer_attr's opacity); 0.0..100.0 maps onto it and back without drift.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "python/bindings.hpp"

namespace orvel::python {

inline constexpr double kOpacityScale = 256.0;  // the stored value of a fully opaque layer

inline double opacityPercent(int64_t raw) { return double(raw) * 100.0 / kOpacityScale; }

// The stored value set_layer_attr passes on: opacity as given, or the
// percentage rounded to the nearest stored step. Both at once is refused.
inline int64_t storedOpacity(int64_t opacity, const std::optional<double>& percent) {
    if (!percent) return opacity;
    if (opacity >= 0) throw py::value_error("set_layer_attr(): give opacity or opacity_percent, not both");
    if (!(*percent >= 0.0 && *percent <= 100.0))
        throw py::value_error("set_layer_attr(): opacity_percent must be between 0.0 and 100.0");
    return int64_t(std::lround(*percent * kOpacityScale / 100.0));
}

}  // namespace orvel::python
