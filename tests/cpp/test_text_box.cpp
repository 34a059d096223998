// The bounding-box scan over a text layer's attribute blob.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/text_box.hpp"

namespace orvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Shifting writes the lowest byte first whatever the host's byte order: 42 becomes 2A 00 00 00.
void le32(Bytes& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

// Gives 24 bytes, six fields of four. Negative coordinates are stored as their two's-complement
// bits.
Bytes record(uint32_t tag, uint32_t length, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    Bytes out;
    for (uint32_t v : {tag, length, uint32_t(left), uint32_t(top), uint32_t(right), uint32_t(bottom)}) le32(out, v);
    return out;
}

struct Case {
    const char* what;
    Bytes blob;
    uint32_t width;
    bool found;
    int32_t x, y;
};

// Drops the last n bytes; n must not exceed the size of b.
Bytes cut(Bytes b, size_t n) {
    b.erase(b.end() - std::ptrdiff_t(n), b.end());
    return b;
}

// A pad of 7 puts the record at an offset that is no multiple of four, so the scan has to look at
// every byte position.
Bytes prefixed(size_t pad, Bytes tail) {
    tail.insert(tail.begin(), pad, 0xAB);
    return tail;
}

class TextBox : public ::testing::TestWithParam<Case> {};

TEST_P(TextBox, Scan) {
    const Case& c = GetParam();
    // No matching case expects 7, so the value shows whether a failed scan left the outputs alone.
    int32_t x = 7, y = 7;
    EXPECT_EQ(findTextBox(c.blob.data(), c.blob.size(), c.width, x, y), c.found);
    if (c.found) {
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    } else {
        EXPECT_EQ(x, 7);
        EXPECT_EQ(y, 7);
    }
}

// Both edges belong to the box, so a match needs right = left + width - 1: 10 + 120 - 1 is 129,
// and 130 is refused. In the wrapping case INT32_MAX + 2 - 1 comes round to INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextBox,
    ::testing::Values(
        Case{"aligned", record(42, 16, 10, 20, 129, 59), 120, true, 10, 20},
        Case{"unaligned", prefixed(7, record(42, 16, 10, 20, 129, 59)), 120, true, 10, 20},
        Case{"width mismatch", record(42, 16, 10, 20, 130, 59), 120, false, 0, 0},
        Case{"wrong tag", record(43, 16, 10, 20, 129, 59), 120, false, 0, 0},
        Case{"wrong length", record(42, 12, 10, 20, 129, 59), 120, false, 0, 0},
        // The bottom is never read but must be there.
        Case{"negative origin", record(42, 16, -5, -9, 14, -1), 20, true, -5, -9},
        Case{"one byte short", cut(record(42, 16, 1, 2, 20, 0), 1), 20, false, 0, 0},
        // Widths compare in 32-bit two's-complement arithmetic.
        Case{"wrapping width", record(42, 16, INT32_MAX, 3, INT32_MIN, 0), 2, true, INT32_MAX, 3},
        Case{"width 0 wants right = left - 1", record(42, 16, 5, 6, 4, 0), 0, true, 5, 6},
        Case{"empty", Bytes{}, 1, false, 0, 0}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, and the names must stay
        // distinct after the replacement. The cast matters because isalnum is undefined for
        // negative char values.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(TextBoxScan, FirstMatchWinsAndNullIsNothing) {
    // Both records are 10 wide, so only their order can decide which one is reported.
    Bytes blob = record(42, 16, 1, 2, 10, 0);
    const Bytes second = record(42, 16, 100, 200, 109, 0);
    blob.insert(blob.end(), second.begin(), second.end());
    int32_t x = 0, y = 0;
    ASSERT_TRUE(findTextBox(blob.data(), blob.size(), 10, x, y));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 2);
    EXPECT_FALSE(findTextBox(nullptr, 100, 10, x, y));
}

}  // namespace
}  // namespace orvel
