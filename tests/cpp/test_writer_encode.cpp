// Block encoding: planar layout, record framing, payloads and size patching.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvel/blocks.hpp"
#include "orvel/detail/byteorder.hpp"

namespace orvel {
namespace {

using detail::be32;
using detail::le32;

// Fills the buffer from a 32-bit xorshift state, taking the low byte of each step, so the same
// seed gives the same pixels on every run. The state must not start at 0, because xorshift would
// then stay at 0; the + 1 keeps seed 0 usable. Alpha bytes are noise as well, not a constant 255.
std::vector<uint8_t> image(uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : px) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        b = uint8_t(x);
    }
    return px;
}

// Reads a big-endian character count, then two bytes per character, keeping only the second byte
// of each pair. That is enough for the ASCII names used here. A name of n characters takes 4 + 2n
// bytes, which is where the fixed offsets in the tests below come from.
std::string nameAt(const std::vector<uint8_t>& d, size_t pos) {
    std::string s;
    const uint32_t n = be32(d.data() + pos);
    for (uint32_t i = 0; i < n; ++i) s.push_back(char(d[pos + 5 + 2 * i]));
    return s;
}

// The caller gives the size it expects. A longer stream fails for lack of space, while a shorter
// one still succeeds because got receives the real length; out is then cut to it, so the caller's
// comparison shows the difference. EXPECT rather than ASSERT is needed here, since ASSERT cannot
// be used in a function that returns a value.
std::vector<uint8_t> inflate(const uint8_t* data, size_t size, size_t expected) {
    std::vector<uint8_t> out(expected);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    const auto r = libdeflate_zlib_decompress(d, data, size, out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    out.resize(got);
    return out;
}

OffscreenAttr attrFor(uint32_t w, uint32_t h) {
    OffscreenAttr a;
    a.width = w;
    a.height = h;
    // Rounds up, so a partly covered block still counts: 256 gives 1 column, 257 and 300 give 2.
    a.cols = (w + 255) / 256;
    a.rows = (h + 255) / 256;
    a.num_channels = 4;
    a.block_width = 256;
    a.block_height = 256;
    return a;
}

TEST(EncodeRgbaBlock, PlanesFollowTheLayoutAndDecodeBack) {
    const auto px = image(256, 256, 7);
    std::vector<uint8_t> planar;
    encodeRgbaBlock(px.data(), 256, 256, planar);
    ASSERT_EQ(planar.size(), kRgbaBlockRawSize);
    for (uint32_t y : {0u, 1u, 3u, 4u, 255u}) {
        for (uint32_t x : {0u, 1u, 200u, 255u}) {
            const uint8_t* p = px.data() + (y * 256 + x) * 4;
            // The first 65536 bytes hold one alpha byte per pixel, and the four-byte B, G, R, A
            // pixels follow. Pixel x = 200, y = 1 is number 456: its alpha is at 456 and its
            // colour at 65536 + 1824 = 67360. Alpha is stored twice, once in each plane.
            const uint8_t* c = planar.data() + 65536 + (y * 256 + x) * 4;
            EXPECT_EQ(c[0], p[2]);
            EXPECT_EQ(c[1], p[1]);
            EXPECT_EQ(c[2], p[0]);
            EXPECT_EQ(c[3], p[3]);
            EXPECT_EQ(planar[y * 256 + x], p[3]);
        }
    }
    std::vector<uint8_t> back;
    decodeRgbaBlock(planar.data(), 256, 256, back);
    EXPECT_EQ(back, px);
}

TEST(EncodeRgbaBlock, ZeroSizeAndNarrowBlocksStayInsideTheBuffer) {
    // Old contents show that a zero-width call empties the vector and does not leave stale bytes
    // behind. The null source goes with a block that has no pixels to read.
    std::vector<uint8_t> planar{1, 2, 3};
    encodeRgbaBlock(nullptr, 0, 256, planar);
    EXPECT_TRUE(planar.empty());
    const auto px = image(1, 8, 3);
    encodeRgbaBlock(px.data(), 1, 8, planar);
    // A 1 x 8 block has 8 pixels, which at five bytes each would need 40 bytes, yet 288 are
    // expected. The output size of a narrow block is therefore not simply width * height * 5.
    EXPECT_EQ(planar.size(), size_t(72 * 4));
}

TEST(BuildBlockRecord, EmptyRecordIs104Bytes) {
    std::vector<uint8_t> r;
    // A null planar pointer asks for a record without pixel data. Its length is 4 for the size
    // field, 42 for the first name, 20 for five integers and 38 for the closing name, 104 in all.
    buildBlockRecord(5, nullptr, 256, 256, r);
    ASSERT_EQ(r.size(), 104u);
    // The leading length counts the whole record, its own four bytes included.
    EXPECT_EQ(be32(r.data()), 104u);
    EXPECT_EQ(nameAt(r, 4), "BlockDataBeginChunk");
    EXPECT_EQ(be32(r.data() + 46), 5u);
    EXPECT_EQ(be32(r.data() + 50), kRgbaBlockRawSize);
    EXPECT_EQ(be32(r.data() + 54), 256u);
    EXPECT_EQ(be32(r.data() + 58), 256u);
    // Zero here means no data follows, so the closing name starts right after it at 66.
    EXPECT_EQ(be32(r.data() + 62), 0u);
    EXPECT_EQ(nameAt(r, 66), "BlockDataEndChunk");
}

TEST(BuildBlockRecord, DataRecordCarriesBothLengthsAndAZlibStream) {
    std::vector<uint8_t> planar;
    const auto px = image(256, 256, 11);
    encodeRgbaBlock(px.data(), 256, 256, planar);
    std::vector<uint8_t> r;
    buildBlockRecord(2, &planar, 256, 256, r);
    ASSERT_GT(r.size(), 112u);
    // This one length is little-endian, unlike the fields around it. The fixed part grows from 104
    // to 112 bytes because a data record has two extra length fields, at 66 and 70.
    const uint32_t c = le32(r.data() + 70);
    EXPECT_EQ(r.size(), size_t(c) + 112);
    EXPECT_EQ(be32(r.data()), c + 112);
    EXPECT_EQ(be32(r.data() + 62), 1u);
    // The outer length also covers the four bytes of the little-endian length after it, hence c +
    // 4.
    EXPECT_EQ(be32(r.data() + 66), c + 4);
    EXPECT_EQ(r[74], 0x78);  // zlib header
    EXPECT_EQ(inflate(r.data() + 74, c, kRgbaBlockRawSize), planar);
    EXPECT_EQ(nameAt(r, 74 + c), "BlockDataEndChunk");
}

TEST(BuildTrailers, StatusThenChecksum) {
    // The byte already in the vector shows that the trailers are appended, not written over it; it
    // is also the 1 in the offsets below.
    std::vector<uint8_t> out{9};
    buildTrailers({1, 1}, {0, 0}, out);
    // "BlockStatus" takes 4 + 22 bytes and "BlockCheckSum" 4 + 26. Each is followed by three
    // integers, giving 38 and 42, and then by four bytes for each of the two blocks. The second
    // section therefore starts at 1 + 38 + 8 = 47.
    ASSERT_EQ(out.size(), 1u + 38 + 8 + 42 + 8);
    EXPECT_EQ(nameAt(out, 1), "BlockStatus");
    EXPECT_EQ(be32(out.data() + 1 + 26), 12u);
    EXPECT_EQ(be32(out.data() + 1 + 30), 2u);
    EXPECT_EQ(be32(out.data() + 1 + 34), 4u);
    EXPECT_EQ(be32(out.data() + 1 + 38), 1u);
    EXPECT_EQ(nameAt(out, 47), "BlockCheckSum");
    EXPECT_EQ(be32(out.data() + 47 + 34), 2u);
    EXPECT_EQ(be32(out.data() + 47 + 42), 0u);
}

TEST(BuildChunkPayload, TransparentImageGivesEmptyRecords) {
    std::vector<uint8_t> px(512 * 256 * 4, 0);
    // Only alpha decides whether a tile is stored, so colour under zero alpha must still end in
    // two 104-byte records.
    for (size_t i = 0; i < px.size(); i += 4) px[i] = 200;  // colour without alpha
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    ASSERT_TRUE(buildChunkPayload(px.data(), 512, 256, attrFor(512, 256), payload, sizes));
    EXPECT_EQ(sizes, (std::vector<uint32_t>{104, 104}));
    EXPECT_EQ(payload.size(), 208u + 46 + 50);
}

TEST(BuildChunkPayload, EdgeTileIsPaddedAndOnlyItIsStored) {
    std::vector<uint8_t> px(300 * 300 * 4, 0);
    // The last pixel of the image is the only visible one. In a 2 x 2 grid it falls in block 3, at
    // 299 - 256 = 43 in both directions.
    uint8_t* p = px.data() + (299 * 300 + 299) * 4;
    p[0] = 10; p[1] = 20; p[2] = 30; p[3] = 255;
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    ASSERT_TRUE(buildChunkPayload(px.data(), 300, 300, attrFor(300, 300), payload, sizes));
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[0], 104u);
    EXPECT_EQ(sizes[1], 104u);
    EXPECT_EQ(sizes[2], 104u);
    EXPECT_GT(sizes[3], 112u);
    // Three empty records of 104 bytes come first, so block 3 starts at 312.
    const size_t r = 3 * 104;
    EXPECT_EQ(be32(payload.data() + r + 46), 3u);
    const uint32_t c = le32(payload.data() + r + 70);
    const auto raw = inflate(payload.data() + r + 74, c, kRgbaBlockRawSize);
    std::vector<uint8_t> tile;
    decodeRgbaBlock(raw.data(), 256, 256, tile);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            const uint8_t* t = tile.data() + (y * 256 + x) * 4;
            const bool lit = x == 43 && y == 43;
            EXPECT_EQ(t[3], lit ? 255 : 0) << x << "," << y;
            // Packs the three colour bytes into one integer so that a single comparison covers
            // them.
            if (lit) EXPECT_EQ(t[0] + (t[1] << 8) + (t[2] << 16), 10 + (20 << 8) + (30 << 16));
        }
    // Trailers: four statuses of 1, four checksums of 0.
    const size_t t = 3 * 104 + sizes[3];
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(be32(payload.data() + t + 38 + 4 * i), 1u);
        EXPECT_EQ(be32(payload.data() + t + 54 + 42 + 4 * i), 0u);
    }
    EXPECT_EQ(payload.size(), t + 54 + 58);
}

// The payload as the plain recipe builds it: pad each tile, encode, frame,
// then the trailers.
std::vector<uint8_t> referencePayload(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, const OffscreenAttr& a) {
    std::vector<uint8_t> payload, tile(size_t(a.block_width) * a.block_height * 4), planar, record;
    std::vector<uint32_t> statuses, checksums;
    for (uint32_t e = 0; e < a.cols * a.rows; ++e) {
        // Blocks are numbered row by row. With 3 columns of 256, block 4 is column 1, row 1 and
        // starts at (256, 256).
        const uint32_t x0 = (e % a.cols) * a.block_width, y0 = (e / a.cols) * a.block_height;
        // The tile buffer is reused, so it must be cleared each time; otherwise an edge tile would
        // keep pixels of the previous block in its padding.
        std::fill(tile.begin(), tile.end(), 0);
        bool visible = false;
        // Stops at the image edge as well as the block edge. For width 600, the third 256-wide
        // column copies 88 pixels per row and leaves the rest zero.
        for (uint32_t j = 0; j < a.block_height && y0 + j < h; ++j)
            for (uint32_t i = 0; i < a.block_width && x0 + i < w; ++i) {
                std::memcpy(&tile[(size_t(j) * a.block_width + i) * 4], &px[(size_t(y0 + j) * w + x0 + i) * 4], 4);
                // One pixel with non-zero alpha is enough to make the whole tile a data record.
                visible = visible || px[(size_t(y0 + j) * w + x0 + i) * 4 + 3] != 0;
            }
        if (visible) {
            encodeRgbaBlock(tile.data(), a.block_width, a.block_height, planar);
            buildBlockRecord(e, &planar, a.block_width, a.block_height, record);
        } else {
            buildBlockRecord(e, nullptr, a.block_width, a.block_height, record);
        }
        payload.insert(payload.end(), record.begin(), record.end());
        statuses.push_back(1);
        checksums.push_back(0);
    }
    buildTrailers(statuses, checksums, payload);
    return payload;
}

TEST(BuildChunkPayload, SameBytesAsThePlainRecipe) {
    for (uint32_t side : {256u, 128u}) {
        const uint32_t w = 600, h = 300;
        auto px = image(w, h, side);
        for (uint32_t y = 0; y < h; ++y)  // a fully transparent band with colour in it
            for (uint32_t x = 0; x < 256 && side == 256; ++x) px[(size_t(y) * w + x) * 4 + 3] = 0;
        OffscreenAttr a = attrFor(w, h);
        a.block_width = a.block_height = side;
        // The grid has to be worked out again for the changed block size: 600 x 300 with side 128
        // gives 5 x 3 blocks.
        a.cols = (w + side - 1) / side;
        a.rows = (h + side - 1) / side;
        std::vector<uint8_t> payload;
        std::vector<uint32_t> sizes;
        ASSERT_TRUE(buildChunkPayload(px.data(), w, h, a, payload, sizes));
        EXPECT_EQ(payload, referencePayload(px, w, h, a)) << side;
        EXPECT_EQ(sizes.size(), size_t(a.cols) * a.rows);
    }
}

// The same pixels with red and blue exchanged.
std::vector<uint8_t> swapped(std::vector<uint8_t> px) {
    // Works on its own copy, as the argument is passed by value. Green and alpha stay put, and
    // applying it twice restores the input.
    for (size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
    return px;
}

// B, G, R, A input is read as it lies and stores exactly what its R, G, B, A
// twin stores: full and edge tiles of standard blocks, other block sizes, and
// the planar layout of one block, narrow ones included.
TEST(PixelOrder, EitherOrderEncodesTheSameBytes) {
    for (uint32_t side : {256u, 128u, 100u}) {
        const uint32_t w = 600, h = 300;
        const auto rgba = image(w, h, side + 1);
        const auto bgra = swapped(rgba);
        OffscreenAttr a = attrFor(w, h);
        a.block_width = a.block_height = side;
        a.cols = (w + side - 1) / side;
        a.rows = (h + side - 1) / side;
        std::vector<uint8_t> fromRgba, fromBgra;
        std::vector<uint32_t> sizesRgba, sizesBgra;
        ASSERT_TRUE(buildChunkPayload(rgba.data(), w, h, a, fromRgba, sizesRgba));
        ASSERT_TRUE(buildChunkPayload(bgra.data(), w, h, a, fromBgra, sizesBgra, PixelOrder::bgra));
        EXPECT_EQ(fromBgra, fromRgba) << side;
        EXPECT_EQ(sizesBgra, sizesRgba) << side;
        EXPECT_EQ(bgra, swapped(rgba)) << "the input is only read";
    }
    for (uint32_t width : {256u, 100u, 3u}) {
        const auto rgba = image(width, 256, width);
        std::vector<uint8_t> fromRgba, fromBgra;
        encodeRgbaBlock(rgba.data(), width, 256, fromRgba);
        encodeRgbaBlock(swapped(rgba).data(), width, 256, fromBgra, PixelOrder::bgra);
        EXPECT_EQ(fromBgra, fromRgba) << width;
    }
    const auto rgba = image(256, 256, 9);
    std::vector<uint8_t> planar, back;
    encodeRgbaBlock(rgba.data(), 256, 256, planar);
    // Encoding in one order and decoding in the other must exchange red and blue, since the planar
    // form is the same for both.
    decodeRgbaBlock(planar.data(), 256, 256, back, PixelOrder::bgra);
    EXPECT_EQ(back, swapped(rgba));
}

struct BadPayloadCase {
    const char* name;
    uint32_t width, height;
    OffscreenAttr attr;
};

class BuildChunkPayloadFails : public ::testing::TestWithParam<BadPayloadCase> {};

TEST_P(BuildChunkPayloadFails, WithoutOutput) {
    const auto& c = GetParam();
    // The buffer is sized from the case's own width and height, not from the attribute, and is
    // fully opaque, so the attribute is what each case gets wrong.
    std::vector<uint8_t> px(size_t(c.width) * c.height * 4, 255);
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    EXPECT_FALSE(buildChunkPayload(px.data(), c.width, c.height, c.attr, payload, sizes));
}

// Sets the grid as given without deriving it from the block size, so that inconsistent attributes
// can be built.
OffscreenAttr withBlocks(OffscreenAttr a, uint32_t bw, uint32_t bh, uint32_t cols, uint32_t rows) {
    a.block_width = bw;
    a.block_height = bh;
    a.cols = cols;
    a.rows = rows;
    return a;
}

// Two cases disagree with the image size and two have a zero block side. In huge_block the pixel
// count is 2^40, which wraps to 0 in 32 bits; huge_grid claims 65535 x 65535 blocks for an image
// that fits in one. The case names become test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildChunkPayloadFails,
    ::testing::Values(BadPayloadCase{"width", 256, 256, attrFor(257, 256)},
                      BadPayloadCase{"height", 256, 256, attrFor(256, 255)},
                      BadPayloadCase{"zero_block_width", 256, 256, withBlocks(attrFor(256, 256), 0, 256, 1, 1)},
                      BadPayloadCase{"zero_block_height", 256, 256, withBlocks(attrFor(256, 256), 256, 0, 1, 1)},
                      BadPayloadCase{"huge_block", 256, 256, withBlocks(attrFor(256, 256), 1 << 20, 1 << 20, 1, 1)},
                      BadPayloadCase{"huge_grid", 256, 256, withBlocks(attrFor(256, 256), 256, 256, 65535, 65535)}),
    [](const auto& info) { return std::string(info.param.name); });

// An attribute value with the BlockSize section holding `count` sizes.
std::vector<uint8_t> attributeWith(uint32_t count, size_t trailing) {
    std::vector<uint8_t> a(40, 0xAB);  // stands in for the earlier sections
    detail::appendName(a, "BlockSize");
    detail::appendBe32(a, 12);
    detail::appendBe32(a, count);
    // An arbitrary value that the patch must carry over unchanged.
    detail::appendBe32(a, 77);
    for (uint32_t i = 0; i < count; ++i) detail::appendBe32(a, 104);
    a.insert(a.end(), trailing, 0xEE);
    return a;
}

TEST(PatchBlockSizes, WritesSizesAndDropsTrailingBytes) {
    auto a = attributeWith(3, 5);
    ASSERT_TRUE(patchBlockSizes(a, {1, 2, 3000}));
    // The section follows 40 filler bytes and a 22-byte name, so its integers start at 62 and its
    // sizes at 74. Three sizes end at 86, and the 5 trailing bytes are gone.
    const size_t d = 40 + 22;
    ASSERT_EQ(a.size(), d + 12 + 12);
    EXPECT_EQ(be32(a.data() + d), 12u);
    EXPECT_EQ(be32(a.data() + d + 8), 77u);
    EXPECT_EQ(be32(a.data() + d + 12), 1u);
    EXPECT_EQ(be32(a.data() + d + 20), 3000u);
}

TEST(PatchBlockSizes, FailsAndLeavesTheValueAlone) {
    const auto original = attributeWith(4, 0);
    // One size too few and one too many: the list must match the stored count of 4 exactly.
    for (const std::vector<uint32_t>& sizes : {std::vector<uint32_t>{1, 2, 3}, std::vector<uint32_t>{1, 2, 3, 4, 5}}) {
        auto a = original;
        EXPECT_FALSE(patchBlockSizes(a, sizes));
        EXPECT_EQ(a, original);
    }
    auto truncated = original;
    // The count still says 4, but the last size now has only three bytes.
    truncated.pop_back();
    auto copy = truncated;
    EXPECT_FALSE(patchBlockSizes(copy, {1, 2, 3, 4}));
    EXPECT_EQ(copy, truncated);
    // There is no "BlockSize" name to find here, so even an empty list must fail.
    std::vector<uint8_t> none(100, 0);
    EXPECT_FALSE(patchBlockSizes(none, {}));
}

}  // namespace
}  // namespace orvel
