// Decoding Offscreen.Attribute values.
#include <gtest/gtest.h>

#include "orvel/attribute.hpp"
#include "orvel/detail/byteorder.hpp"

namespace orvel {
namespace {

using Bytes = std::vector<uint8_t>;
using detail::appendBe32;

// The defaults describe a value that parses, so each test changes just the fields it is about. The
// length of sizes is independent of cols and rows.
struct AttrSpec {
    uint32_t width = 300, height = 300, cols = 2, rows = 2;
    uint32_t block_height = 256, block_width = 256;
    uint32_t init_flag = 0, init_color = 0;
    std::vector<uint32_t> extra;  // K values in InitColor
    std::vector<uint32_t> sizes{104, 104, 104, 104};
    const char* firstName = "Parameter";
    uint8_t nameHighByte = 0;
};

// Writes the character count and then two bytes per character, high byte first: 4 + 18 = 22 bytes.
// The name must have at least 9 characters.
void appendSectionName(Bytes& out, const char* name, uint8_t high) {
    appendBe32(out, 9);
    for (int i = 0; i < 9; ++i) { out.push_back(high); out.push_back(uint8_t(name[i])); }
}

// Builds the three sections apart so that the 16-byte header can state their real lengths. With
// the defaults they take 102, 42 and 50 bytes, 210 in all.
Bytes build(const AttrSpec& s) {
    Bytes param, init, block;
    appendSectionName(param, s.firstName, s.nameHighByte);
    for (uint32_t v : {s.width, s.height, s.cols, s.rows, 7u, 0u, 4u, 8u, 0u}) appendBe32(param, v);
    // Name and nine values end at byte 58; the filler carries on to 78, where the block dimensions
    // go. It is not zero, so a read at a wrong offset shows up as a wrong value.
    param.resize(78, 0xAB);
    appendBe32(param, s.block_height);
    appendBe32(param, s.block_width);
    param.resize(102, 0xCD);
    appendSectionName(init, "InitColor", 0);
    for (uint32_t v : {0u, s.init_flag, s.init_color, uint32_t(s.extra.size()), 0u}) appendBe32(init, v);
    for (uint32_t v : s.extra) appendBe32(init, v);
    appendSectionName(block, "BlockSize", 0);
    for (uint32_t v : {12u, uint32_t(s.sizes.size()), 0u}) appendBe32(block, v);
    for (uint32_t v : s.sizes) appendBe32(block, v);
    Bytes out;
    for (uint32_t v : {16u, uint32_t(param.size()), uint32_t(init.size()), uint32_t(block.size())}) appendBe32(out, v);
    out.insert(out.end(), param.begin(), param.end());
    out.insert(out.end(), init.begin(), init.end());
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

bool parse(const Bytes& b, OffscreenAttr& a) { return parseAttribute(b.data(), int32_t(b.size()), a); }

TEST(Attribute, DecodesEveryField) {
    AttrSpec s;
    s.sizes = {104, 3000, 104};
    // A flag other than 1, to check that it still counts as set.
    s.init_flag = 5;
    s.init_color = 0xFF000080;
    s.block_height = 256;
    s.block_width = 512;
    OffscreenAttr a;
    ASSERT_TRUE(parse(build(s), a));
    EXPECT_EQ(a.width, 300u);
    EXPECT_EQ(a.cols, 2u);
    EXPECT_EQ(a.color_mode, 7u);
    EXPECT_EQ(a.num_channels, 4u);
    EXPECT_EQ(a.bit_depth, 8u);
    EXPECT_EQ(a.block_height, 256u);
    EXPECT_EQ(a.block_width, 512u);
    EXPECT_TRUE(a.has_init_color);
    EXPECT_EQ(a.init_color, 0xFF000080u);
    EXPECT_EQ(a.block_sizes, (std::vector<uint32_t>{104, 3000, 104}));
    // Each offset is the sum of the sizes before it: 0, 104, 104 + 3000.
    EXPECT_EQ(a.block_offsets, (std::vector<uint64_t>{0, 104, 3104}));
}

TEST(Attribute, TooShortValuesFail) {
    OffscreenAttr a;
    // One byte less than the four section lengths need; the 16-byte value below has them all, but
    // they are zero.
    Bytes b(15, 0);
    EXPECT_FALSE(parse(b, a));
    b.resize(16, 0);
    EXPECT_FALSE(parse(b, a));
    // Every proper prefix of a valid value fails.
    const Bytes full = build(AttrSpec{});
    for (size_t n = 0; n < full.size(); ++n) {
        OffscreenAttr p;
        EXPECT_FALSE(parseAttribute(full.data(), int32_t(n), p)) << n;
    }
}

TEST(Attribute, SectionOrderIsFixed) {
    AttrSpec s;
    // Also nine letters, so the lengths stay right and only the name is out of place.
    s.firstName = "InitColor";
    OffscreenAttr a;
    EXPECT_FALSE(parse(build(s), a));
}

TEST(Attribute, HighBytesOfNamesAreIgnored) {
    AttrSpec s;
    s.nameHighByte = 0x4E;
    OffscreenAttr a;
    EXPECT_TRUE(parse(build(s), a));
}

TEST(Attribute, InitColorValuesShiftTheBlockSection) {
    AttrSpec s;
    // Two values stretch the section from 42 to 50 bytes, which moves BlockSize from offset 160 to
    // 168.
    s.extra = {0xDEADBEEF, 0x12345678};
    OffscreenAttr a;
    ASSERT_TRUE(parse(build(s), a));
    EXPECT_EQ(a.block_sizes.size(), 4u);
}

TEST(Attribute, EmptyBlockListAndTrailingBytes) {
    AttrSpec s;
    s.sizes = {};
    Bytes b = build(s);
    // Bytes after the last section must not make the value fail.
    b.push_back(1);
    b.push_back(2);
    OffscreenAttr a;
    ASSERT_TRUE(parse(b, a));
    EXPECT_TRUE(a.block_sizes.empty());
    EXPECT_TRUE(a.block_offsets.empty());
}

TEST(Attribute, CountsThatCannotFitFail) {
    // 5 is one more than the four sizes stored. The large counts wrap when multiplied by 4 in 32
    // bits, 0x40000000 to exactly 0, so a length check done in that width would let them pass.
    for (uint32_t count : {5u, 0x40000000u, 0xFFFFFFFFu}) {
        Bytes b = build(AttrSpec{});
        // N sits at offset 26 of the BlockSize section.
        const size_t blockSection = 16 + 102 + 42;
        detail::putBe32(b.data() + blockSection + 26, count);
        OffscreenAttr a;
        EXPECT_FALSE(parse(b, a)) << count;
    }
    // The section ends right after its fixed fields, so even a single announced value has no room.
    for (uint32_t k : {1u, 0xFFFFFFFFu}) {
        Bytes b = build(AttrSpec{});
        detail::putBe32(b.data() + 16 + 102 + 34, k);  // K of InitColor
        OffscreenAttr a;
        EXPECT_FALSE(parse(b, a)) << k;
    }
}

}  // namespace
}  // namespace orvel
