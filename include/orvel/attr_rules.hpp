// What the writer accepts as a layer name, a layer attribute value and a
// canvas resolution. The editing operations refuse anything else before they
// change the document, and the Python binding asks the same questions first so
// that it can raise ValueError with the same reason.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "orvel/orvel_writer.hpp"

namespace orvel {

inline constexpr int64_t kMaxLayerOpacity = 256;         // fully opaque
inline constexpr int64_t kMaxLayerComposite = std::numeric_limits<int32_t>::max();  // the reader keeps 32 bits

// A name must be valid UTF-8 (it is read back as text) without a NUL (a C
// string would end there and store a shorter name). False, with the reason in
// why, otherwise.
bool checkLayerName(std::string_view name, std::string& why);

// Every given field of attr (a name that is not null, a value that is not
// negative) must be one the reader reads back unchanged: opacity 0..256,
// composite at most INT32_MAX, the name as checkLayerName says. visible,
// clipping and folder take any value: documents use more bits than bit 0 and
// the reader keeps all 64.
bool checkLayerAttr(const LayerAttr& attr, std::string& why);

// A canvas resolution in dots per inch: 0 keeps the stored one, any other
// value must be finite and positive.
bool checkResolution(double dpi, std::string& why);

}  // namespace orvel
