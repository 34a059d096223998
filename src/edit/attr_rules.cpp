// The values the writer refuses to store, in one place.
#include "orvel/attr_rules.hpp"

#include <cmath>
#include <cstring>

namespace orvel {

namespace {

// Strict UTF-8 as Python decodes it: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool validUtf8(std::string_view s) {
    // Bytes are compared as unsigned, because with a signed char every byte from 0x80 up would be
    // negative and pass for ASCII.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    // Tests the position before reading, so a sequence cut off at the end fails instead of reading
    // past the view.
    auto continuation = [&](size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return at < n && p[at] >= lo && p[at] <= hi;
    };
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Leads 0xC0 and 0xC1 fall through to the final else, since they could only encode
            // ASCII in overlong form.
            if (!continuation(i + 1)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // The second byte's range narrows for two leads: E0 80..9F would be overlong, and ED
            // A0..BF would be a surrogate (ED A0 80 is U+D800).
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (!continuation(i + 1, lo, hi) || !continuation(i + 2)) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF
            // is U+10FFFF, the last one allowed.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!continuation(i + 1, lo, hi) || !continuation(i + 2) || !continuation(i + 3)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

bool inRange(const char* field, int64_t value, int64_t max, std::string& why) {
    if (value <= max) return true;  // negative: left alone
    why = std::string(field) + " " + std::to_string(value) + " out of range 0.." + std::to_string(max);
    return false;
}

}  // namespace

bool checkLayerName(std::string_view name, std::string& why) {
    // Can only match for a caller that passes its own view: checkLayerAttr measures with strlen,
    // which stops at the first NUL.
    if (name.find('\0') != std::string_view::npos) {
        why = "layer name contains a NUL character";
        return false;
    }
    if (!validUtf8(name)) {
        why = "layer name is not valid UTF-8";
        return false;
    }
    return true;
}

bool checkLayerAttr(const LayerAttr& attr, std::string& why) {
    if (attr.name != nullptr && !checkLayerName(std::string_view(attr.name, std::strlen(attr.name)), why))
        return false;
    // Stops at the first value refused, so why describes one problem even when both are out of
    // range.
    return inRange("opacity", attr.opacity, kMaxLayerOpacity, why) &&
           inRange("composite", attr.composite, kMaxLayerComposite, why);
}

bool checkResolution(double dpi, std::string& why) {
    // NaN and both infinities fail isfinite.
    if (std::isfinite(dpi) && dpi >= 0) return true;
    why = "resolution must be a finite number of 0 or more (0 keeps the stored one)";
    return false;
}

}  // namespace orvel
