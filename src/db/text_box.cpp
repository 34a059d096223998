#include "db/text_box.hpp"

#include "orvel/detail/byteorder.hpp"

namespace orvel {

namespace {
constexpr uint32_t kTextBoxTag = 42;
constexpr uint32_t kTextBoxLength = 16;
constexpr size_t kTextRecordScan = 24;  // bytes a match needs from its start
}  // namespace

bool findTextBox(const uint8_t* data, size_t size, uint32_t width, int32_t& x, int32_t& y) {
    if (data == nullptr || size < kTextRecordScan) return false;
    for (size_t p = 0; p <= size - kTextRecordScan; ++p) {
        const uint8_t* r = data + p;
        const uint32_t left = detail::le32(r + 8);
        const uint32_t right = detail::le32(r + 16);
        // Unsigned subtraction is the record's 32-bit two's-complement width.
        if (detail::le32(r) == kTextBoxTag && detail::le32(r + 4) == kTextBoxLength &&
            uint32_t(right - left) == uint32_t(width - 1)) {
            x = int32_t(left);
            y = int32_t(detail::le32(r + 12));
            return true;
        }
    }
    return false;
}

}  // namespace orvel
