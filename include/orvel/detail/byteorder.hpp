// Fixed-width integer access to unaligned bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace orvel::detail {

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

inline void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void putBe64(uint8_t* p, uint64_t v) { putBe32(p, uint32_t(v >> 32)); putBe32(p + 4, uint32_t(v)); }

// Byte-wise appends: a range insert from a small array trips a false
// -Wstringop-overflow in GCC 12.
inline void appendBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
inline void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 0; s <= 24; s += 8) out.push_back(uint8_t(v >> s));
}
inline void appendBe64(std::vector<uint8_t>& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
// A name as the format stores it: a 32-bit count of UTF-16 units, then
// UTF-16BE text (ASCII only in this format).
inline void appendName(std::vector<uint8_t>& out, const char* ascii) {
    size_t n = std::strlen(ascii);
    appendBe32(out, uint32_t(n));
    for (size_t i = 0; i < n; ++i) { out.push_back(0); out.push_back(uint8_t(ascii[i])); }
}

// a + b without wrapping; false when the sum does not fit in 64 bits.
inline bool addU64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace orvel::detail
