// Rewriting an offscreen attribute for a new surface size.
#include <gtest/gtest.h>

#include "orvel/attribute.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/mipmap.hpp"

namespace orvel {
namespace {

using Bytes = std::vector<uint8_t>;
using detail::appendBe32;
using detail::be32;

// Writes the character count and then two big-endian bytes per character, 4 + 2 * 9 = 22 bytes.
// The count is fixed because all three section names have nine letters, so fields start at offset
// 22 in each section.
void appendSectionName(Bytes& out, const char* name) {
    appendBe32(out, 9);
    for (int i = 0; i < 9; ++i) { out.push_back(0); out.push_back(uint8_t(name[i])); }
}

// The defaults describe a consistent attribute: 300x300 needs 2 by 2 blocks, hence four sizes. 104
// is the size of a record for an empty block.
struct Attr {
    uint32_t width = 300, height = 300;
    std::vector<uint32_t> sizes{3000, 104, 104, 104};
    std::vector<uint32_t> initExtra{0xDEADBEEF, 0x01020304};
    uint32_t blockWord30 = 0x55AA55AA;
    Bytes trailing;  // bytes after the size list
};

// Parameter, InitColor and BlockSize sections; uninterpreted bytes carry marks
// so the tests can see they are kept.
struct Sections {
    Bytes param, init, block;
};

Sections sections(const Attr& a) {
    Sections s;
    appendSectionName(s.param, "Parameter");
    // Rounds up to whole blocks: 300 gives 555 / 256 = 2, and 0 gives 0.
    uint32_t cols = (a.width + 255) / 256, rows = (a.height + 255) / 256;
    // These nine words start at offset 22, which puts width, height, cols and rows at 22, 26, 30
    // and 34, the only bytes of this section that a new size may change.
    for (uint32_t v : {a.width, a.height, cols, rows, 7u, 0x11111111u, 4u, 8u, 0u}) appendBe32(s.param, v);
    // Each filler byte differs from its neighbours, so a shifted copy is noticed as well as an
    // overwritten one.
    for (int i = 0; s.param.size() < 78; ++i) s.param.push_back(uint8_t(0xA0 + i));
    appendBe32(s.param, 256);
    appendBe32(s.param, 256);
    for (int i = 0; s.param.size() < 102; ++i) s.param.push_back(uint8_t(0xC0 + i));
    appendSectionName(s.init, "InitColor");
    for (uint32_t v : {0x22222222u, 1u, 0xFF000080u, uint32_t(a.initExtra.size()), 0x33333333u})
        appendBe32(s.init, v);
    for (uint32_t v : a.initExtra) appendBe32(s.init, v);
    appendSectionName(s.block, "BlockSize");
    // The size count lands at offset 26, the marked word at 30 and the list at 34, so the section
    // is 34 + 4 * count bytes before any trailing ones.
    for (uint32_t v : {12u, uint32_t(a.sizes.size()), a.blockWord30}) appendBe32(s.block, v);
    for (uint32_t v : a.sizes) appendBe32(s.block, v);
    s.block.insert(s.block.end(), a.trailing.begin(), a.trailing.end());
    return s;
}

// The header is four lengths, its own 16 first, and the sections follow without padding. The
// lengths come from the sections as given, so a section cut before this call still has a matching
// header.
Bytes assemble(const Sections& s) {
    Bytes out;
    for (size_t v : {size_t(16), s.param.size(), s.init.size(), s.block.size()}) appendBe32(out, uint32_t(v));
    for (const Bytes* b : {&s.param, &s.init, &s.block}) out.insert(out.end(), b->begin(), b->end());
    return out;
}

// Without a size list, every block of the new surface is entered as empty.
bool retarget(const Bytes& in, uint32_t w, uint32_t h, Bytes& out, const std::vector<uint32_t>* sizes = nullptr) {
    return retargetAttribute(in.data(), int32_t(in.size()), w, h, sizes, out);
}

// A failed parse is recorded but does not stop the test, so the caller then compares whatever the
// struct holds.
OffscreenAttr parsed(const Bytes& b) {
    OffscreenAttr a;
    EXPECT_TRUE(parseAttribute(b.data(), int32_t(b.size()), a));
    return a;
}

// 1000 and 800 both round up to 4 blocks, giving 16 entries of 104; the old first entry of 3000 is
// not carried over. The last header word, at offset 12, must follow the longer list: 34 + 64 = 98.
TEST(RetargetAttribute, GrowsToThousandByEightHundredWithEmptyBlocks) {
    const Sections s = sections({});
    Bytes out;
    ASSERT_TRUE(retarget(assemble(s), 1000, 800, out));
    const OffscreenAttr a = parsed(out);
    EXPECT_EQ(a.width, 1000u);
    EXPECT_EQ(a.height, 800u);
    EXPECT_EQ(a.cols, 4u);
    EXPECT_EQ(a.rows, 4u);
    EXPECT_EQ(a.block_sizes, std::vector<uint32_t>(16, 104));
    EXPECT_EQ(out.size(), 16 + 102 + s.init.size() + 34 + 4 * 16);
    EXPECT_EQ(be32(out.data() + 12), 34u + 4 * 16);
}

TEST(RetargetAttribute, KeepsEveryUninterpretedByte) {
    const Sections s = sections({});
    Bytes out;
    ASSERT_TRUE(retarget(assemble(s), 40, 30, out));
    const uint8_t* param = out.data() + 16;
    // Everything but width, height, cols and rows is the old section.
    for (size_t i = 0; i < 102; ++i)
        if (i < 22 || i >= 38) EXPECT_EQ(param[i], s.param[i]) << "parameter byte " << i;
    // 40x30 fits in one block, so the column and row counts both drop from 2 to 1.
    EXPECT_EQ(be32(param + 22), 40u);
    EXPECT_EQ(be32(param + 26), 30u);
    EXPECT_EQ(be32(param + 30), 1u);
    EXPECT_EQ(be32(param + 34), 1u);
    const Bytes init(out.begin() + 16 + 102, out.begin() + 16 + 102 + long(s.init.size()));
    EXPECT_EQ(init, s.init);
    const uint8_t* block = out.data() + 16 + 102 + s.init.size();
    // The first 22 bytes are the section name. Behind it only the count and the list change, and
    // the marked word at 30 keeps its value.
    EXPECT_TRUE(std::equal(block, block + 22, s.block.begin()));
    EXPECT_EQ(be32(block + 22), 12u);
    EXPECT_EQ(be32(block + 26), 1u);
    EXPECT_EQ(be32(block + 30), 0x55AA55AAu);
    EXPECT_EQ(be32(block + 34), 104u);
}

TEST(RetargetAttribute, UsesGivenSizesAndDropsTrailingBytes) {
    Attr withTrailer;
    withTrailer.trailing = {1, 2, 3, 4, 5};
    Bytes out;
    // 512x10 is two columns by one row, so exactly two sizes are required.
    const std::vector<uint32_t> sizes{500, 600};
    ASSERT_TRUE(retarget(assemble(sections(withTrailer)), 512, 10, out, &sizes));
    EXPECT_EQ(parsed(out).block_sizes, sizes);
    // The init section is 42 + 8 bytes and the block section 34 + 8; the five trailing bytes
    // appear in neither.
    EXPECT_EQ(out.size(), 16 + 102 + 42 + 8 + 34 + 8u);
}

TEST(RetargetAttribute, WritesHeaderLengthSixteenWhateverItWas) {
    // A header that claims 20 bytes: 4 filler bytes before the first section.
    const Sections s = sections({});
    Bytes in;
    for (size_t v : {size_t(20), s.param.size(), s.init.size(), s.block.size()}) appendBe32(in, uint32_t(v));
    in.insert(in.end(), {9, 9, 9, 9});
    for (const Bytes* b : {&s.param, &s.init, &s.block}) in.insert(in.end(), b->begin(), b->end());
    Bytes out;
    ASSERT_TRUE(retarget(in, 256, 256, out));
    EXPECT_EQ(be32(out.data()), 16u);
    EXPECT_EQ(parsed(out).width, 256u);
}

// Zero rounds up to zero blocks, so the size list is empty and the call still succeeds.
TEST(RetargetAttribute, ZeroSizeHasNoBlocks) {
    Bytes out;
    ASSERT_TRUE(retarget(assemble(sections({})), 0, 0, out));
    const OffscreenAttr a = parsed(out);
    EXPECT_EQ(a.cols, 0u);
    EXPECT_TRUE(a.block_sizes.empty());
}

// Each damaged input must fail and leave the output alone.
struct BadCase {
    const char* what;
    Bytes (*make)();
};

// One byte short of the four header lengths.
Bytes shortHeader() { return Bytes(15, 0); }
Bytes lengthsTooShort() {
    Bytes b = assemble(sections({}));
    b.push_back(0);  // one byte more than the header lengths add up to
    return b;
}
Bytes lengthsTooLong() {
    Bytes b = assemble(sections({}));
    b.pop_back();
    return b;
}
// The row count occupies bytes 34 to 37, so 38 bytes are the least that hold it. Cutting before
// assembling keeps the header lengths right and leaves the short section as the only fault.
Bytes parameterTooShort() {
    Sections s = sections({});
    s.param.resize(37);
    return assemble(s);
}
// One byte short of offset 34, where the size list begins.
Bytes blockSizeTooShort() {
    Sections s = sections({});
    s.block.resize(33);
    return assemble(s);
}
// In 32 bits 16 + 0xFFFFFFF0 is 0, so the sum has to be formed in a wider type to show that the
// section runs past the input.
Bytes lengthsWrap() {
    Bytes b = assemble(sections({}));
    detail::putBe32(b.data() + 4, 0xFFFFFFF0u);  // sums would wrap in 32 bits
    return b;
}

class RetargetRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(RetargetRejects, LeavesOutputUnchanged) {
    const Bytes in = GetParam().make();
    // Marked content instead of an empty vector, so clearing the output before the checks are done
    // would show.
    Bytes out{7, 7};
    EXPECT_FALSE(retarget(in, 300, 300, out)) << GetParam().what;
    EXPECT_EQ(out, (Bytes{7, 7}));
}

INSTANTIATE_TEST_SUITE_P(Damaged, RetargetRejects,
                         ::testing::Values(BadCase{"15 bytes", shortHeader}, BadCase{"extra byte", lengthsTooShort},
                                           BadCase{"missing byte", lengthsTooLong},
                                           BadCase{"parameter 37 bytes", parameterTooShort},
                                           BadCase{"block size 33 bytes", blockSizeTooShort},
                                           BadCase{"wrapping lengths", lengthsWrap}));

// 300x300 needs four sizes; a list of three is refused, neither padded nor replaced by empty
// blocks.
TEST(RetargetAttribute, RejectsSizeListOfWrongLength) {
    Bytes out{7};
    const std::vector<uint32_t> three{104, 104, 104};
    EXPECT_FALSE(retarget(assemble(sections({})), 300, 300, out, &three));
    EXPECT_EQ(out, Bytes{7});
}

TEST(RetargetAttribute, RejectsNullAndNegativeLength) {
    Bytes out;
    EXPECT_FALSE(retargetAttribute(nullptr, 200, 10, 10, nullptr, out));
    const Bytes in = assemble(sections({}));
    EXPECT_FALSE(retargetAttribute(in.data(), -1, 10, 10, nullptr, out));
}

// The limit is on the area: 65536 * 16384 = 2^30 pixels is accepted and one more row is not. The
// first call has a product that overflows 32 bits.
TEST(RetargetAttribute, RejectsSurfacesAboveTheImageLimit) {
    Bytes out;
    EXPECT_FALSE(retarget(assemble(sections({})), 0xFFFFFFFFu, 0xFFFFFFFFu, out));
    EXPECT_FALSE(retarget(assemble(sections({})), 65536, 16385, out));
    EXPECT_TRUE(retarget(assemble(sections({})), 65536, 16384, out));
    EXPECT_EQ(parsed(out).block_sizes.size(), 256u * 64u);
}

}  // namespace
}  // namespace orvel
