// Finding, checking and decoding single blocks: every layout, empty blocks,
// and each kind of damaged record.
#include "test_pixels_support.hpp"

#include <random>

#include "orvel/blocks.hpp"
#include "pixels/block_layout.hpp"
#include "pixels/block_reader.hpp"

namespace orvel::testing::px {
namespace {

constexpr int64_t kLayer = 2;
constexpr int64_t kOff = 50;

// A document whose one layer's offscreen holds the given records.
struct OneOffscreen {
    // The document must have its blocks and its layer before Loaded is built from it, so the
    // member is created last, in the body and not in the initialiser list.
    OneOffscreen(const Attr& a, const std::vector<Bytes>& records) : doc(a.width, a.height) {
        doc.blocks(kOff, kLayer, a, records);
        doc.layer(kLayer, kOff);
        loaded = std::make_unique<Loaded>(doc);
    }
    OrvelFile& file() { return loaded->file; }
    // Declared before the loaded file, so it is destroyed after it.
    Doc doc;
    std::unique_ptr<Loaded> loaded;
};

// A decoded block of bw x bh over raw's bytes.
pixels::RawBlock rawBlock(const std::vector<uint8_t>& raw, uint32_t bw, uint32_t bh) {
    pixels::RawBlock block;
    block.width = bw;
    block.height = bh;
    block.empty = false;
    block.data = raw.data();
    block.size = raw.size();
    return block;
}

// A mask's alpha layout decodes to white with the stored byte as alpha, at
// every start and width around the vector step.
TEST(PixelBlocks, AlphaLayoutDecodesToWhite) {
    std::mt19937 rng(3);
    const uint32_t bw = 53, bh = 4;
    std::vector<uint8_t> raw(size_t(bw) * bh);
    for (uint8_t& b : raw) b = uint8_t(rng());
    const pixels::RawBlock block = rawBlock(raw, bw, bh);
    const OffscreenAttr a{};  // no channels: the alpha layout
    for (uint32_t x0 = 0; x0 < 20; ++x0)
        for (uint32_t w = 1; x0 + w <= bw; ++w) {
            std::vector<uint8_t> got(size_t(w) * 3 * 4, 0xee);
            pixels::decodeRect(a, block, x0, 1, w, 3, got.data(), size_t(w) * 4);
            for (uint32_t y = 0; y < 3; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* p = &got[(size_t(y) * w + x) * 4];
                    ASSERT_TRUE(p[0] == 255 && p[1] == 255 && p[2] == 255) << x0 << " " << w;
                    ASSERT_EQ(p[3], raw[size_t(1 + y) * bw + x0 + x]) << x0 << " " << w;
                }
        }
}

// The four-channel decode by the widest instructions this processor has and
// by the portable ones both give the bytes the layout defines, with and
// without the alphas kept apart: every start and width around the vector
// steps' edges, a block narrower than 256 (whose alpha rows reach past 4W),
// both pixel orders.
TEST(PixelBlocks, FourChannelDecodePathsAgree) {
    std::mt19937 rng(7);
    for (const uint32_t bw : {256u, 37u}) {
        const uint32_t bh = 9;
        std::vector<uint8_t> raw(pixels::layoutNeeds(OffscreenAttr{.num_channels = 4}, bw, bh) + 64);
        for (uint8_t& b : raw) b = uint8_t(rng());
        const pixels::RawBlock block = rawBlock(raw, bw, bh);
        OffscreenAttr a;
        a.num_channels = 4;
        for (const PixelOrder order : {PixelOrder::rgba, PixelOrder::bgra})
            for (uint32_t x0 = 0; x0 < std::min(bw, 20u); ++x0)
                for (uint32_t w = 1; x0 + w <= bw; w += (w < 40 ? 1 : 53)) {
                    const uint32_t y0 = x0 % 3, h = bh - y0;
                    std::vector<uint8_t> want(size_t(w) * h * 4);
                    for (uint32_t y = 0; y < h; ++y)
                        for (uint32_t x = 0; x < w; ++x) {
                            const uint8_t* c = raw.data() + pixels::rgbaColourRowAt(bw, y0 + y) + 4 * size_t(x0 + x);
                            uint8_t* o = &want[(size_t(y) * w + x) * 4];
                            o[0] = order == PixelOrder::rgba ? c[2] : c[0];
                            o[1] = c[1];
                            o[2] = order == PixelOrder::rgba ? c[0] : c[2];
                            o[3] = raw[pixels::rgbaAlphaRowAt(bw, y0 + y) + x0 + x];
                        }
                    std::vector<uint8_t> wantAlpha(size_t(w + 3) * h, 0xee);  // rows 3 bytes wider than w
                    for (uint32_t y = 0; y < h; ++y)
                        for (uint32_t x = 0; x < w; ++x) wantAlpha[size_t(y) * (w + 3) + x] = want[(size_t(y) * w + x) * 4 + 3];
                    for (const auto path : {pixels::DecodePath::best, pixels::DecodePath::portable}) {
                        std::vector<uint8_t> got(want.size(), 0xee);
                        pixels::decodeRect(a, block, x0, y0, w, h, got.data(), size_t(w) * 4, order, path);
                        ASSERT_EQ(got, want) << "width " << bw << " x0 " << x0 << " w " << w << " path "
                                             << int(path) << " order " << int(order);
                        // With the alphas kept apart as well: the same pixels, and each alpha beside them.
                        std::vector<uint8_t> again(want.size(), 0xee), alpha(wantAlpha.size(), 0xee);
                        pixels::decodeRect(a, block, x0, y0, w, h, again.data(), size_t(w) * 4, order, path,
                                           alpha.data(), w + 3);
                        ASSERT_EQ(again, want) << "kept alphas, path " << int(path);
                        ASSERT_EQ(alpha, wantAlpha) << "width " << bw << " x0 " << x0 << " w " << w << " path "
                                                    << int(path);
                    }
                }
    }
}

TEST(PixelBlocks, EmptyRecordDecodesAsEmpty) {
    const Bytes empty = record({.index = 0});
    ASSERT_EQ(empty.size(), 104u);
    OneOffscreen d({}, {empty});
    ASSERT_TRUE(d.loaded->ok);
    Block b;
    // The block starts with stale pixels and the wrong flag, so the read has to reset both to
    // pass.
    b.pixels.assign(16, 7);
    b.empty = false;
    EXPECT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_TRUE(b.empty);
    EXPECT_TRUE(b.pixels.empty());
    EXPECT_EQ(d.file().blocksDecoded(), 0u);  // nothing was inflated
}

TEST(PixelBlocks, FourChannelBlockRoundTrips) {
    const Bytes rgba = pattern(256, 256, 1);
    OneOffscreen d({}, {record({.index = 0, .raw = rgbaLayout(rgba, 256, 256)})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_FALSE(b.empty);
    EXPECT_EQ(b.width, 256u);
    EXPECT_EQ(b.height, 256u);
    EXPECT_EQ(b.pixels, rgba);
    EXPECT_EQ(d.file().blocksDecoded(), 1u);
}

// A fully transparent pixel keeps its colour: it is neither cleared nor multiplied by alpha.
TEST(PixelBlocks, AlphaZeroKeepsStoredColours) {
    OneOffscreen d({}, {record({.index = 0, .raw = solid(10, 20, 30, 0)})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_EQ(at(b.pixels, 256, 17, 200), (std::vector<int>{10, 20, 30, 0}));
}

TEST(PixelBlocks, FourChannelAlphaComesFromItsPlaneOnly) {
    Bytes raw = solid(1, 2, 3, 200);
    // The first 256 * 256 = 65536 bytes are the alpha plane, and four bytes per pixel follow. The
    // fourth of these is set to 9, and the expected alpha of 200 shows that it is ignored.
    for (size_t i = 65536; i < raw.size(); i += 4) raw[i + 3] = 9;  // the colour plane's own alpha
    OneOffscreen d({}, {record({.index = 0, .raw = raw})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_EQ(at(b.pixels, 256, 255, 255), (std::vector<int>{1, 2, 3, 200}));
}

// With channels 0 the data is one alpha byte per pixel, and the colour is filled in as white.
TEST(PixelBlocks, AlphaOnlyLayout) {
    Bytes raw(65536, 128);
    raw[1] = 7;
    OneOffscreen d({.channels = 0}, {record({.index = 0, .raw = raw})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_EQ(at(b.pixels, 256, 0, 0), (std::vector<int>{255, 255, 255, 128}));
    EXPECT_EQ(at(b.pixels, 256, 1, 0), (std::vector<int>{255, 255, 255, 7}));
}

// One bit per pixel makes a plane of 65536 / 8 = 8192 bytes, alpha first and grey second, with the
// highest bit leftmost. Pixel 9 is the second bit of byte 1, hence 0x40. It has grey but no alpha,
// so it decodes as white with alpha 0.
TEST(PixelBlocks, BitPlaneLayout) {
    Bytes raw(2 * 8192, 0);
    raw[0] = 0x80;          // alpha of pixel 0
    raw[8192 + 1] = 0x40;   // grey of pixel 9
    raw[8192 + 8191] = 1;   // grey of the last pixel
    raw[8191] = 1;          // alpha of the last pixel
    OneOffscreen d({.channels = 1, .bitDepth = 1, .planeBytes = 8192}, {record({.index = 0, .raw = raw})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_EQ(at(b.pixels, 256, 0, 0), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(at(b.pixels, 256, 1, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(at(b.pixels, 256, 9, 0), (std::vector<int>{255, 255, 255, 0}));
    EXPECT_EQ(at(b.pixels, 256, 255, 255), (std::vector<int>{255, 255, 255, 255}));
}

// Here each plane has a byte per pixel, so grey starts at 65536, and its value goes to all three
// colour channels.
TEST(PixelBlocks, BytePlaneLayout) {
    Bytes raw(2 * 65536, 0);
    raw[5] = 77;           // alpha of pixel 5
    raw[65536 + 5] = 200;  // grey of pixel 5
    OneOffscreen d({.channels = 1, .bitDepth = 8, .planeBytes = 65536}, {record({.index = 0, .raw = raw})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_EQ(at(b.pixels, 256, 5, 0), (std::vector<int>{200, 200, 200, 77}));
    EXPECT_EQ(at(b.pixels, 256, 6, 0), (std::vector<int>{0, 0, 0, 0}));
}

// Each damaged record fails alone: the good block after it still decodes.
struct Damage {
    const char* what;
    Attr attr;
    Record rec;
};

class DamagedBlock : public ::testing::TestWithParam<Damage> {};

// Undamaged data of the attribute's layout for a 256x256 block.
Bytes goodRaw(const Attr& a) {
    if (a.channels == 4) return solid(9, 8, 7, 255);
    if (a.channels == 0) return Bytes(65536, 200);
    // Takes the larger of two whole planes and a grey plane of 65536 bytes starting at planeBytes.
    // With planeBytes 100 that is 65636, with 8192 it is 73728, more than the two bit planes need.
    return Bytes(std::max<size_t>(2 * size_t(a.planeBytes), a.planeBytes + 65536), 200);
}

TEST_P(DamagedBlock, FailsWithoutHarmingItsNeighbour) {
    const Damage& p = GetParam();
    Attr a = p.attr;
    // Widening the surface to two columns makes room for the good record at index 1, whatever the
    // damaged one contains.
    a.width = 512;
    a.cols = 2;
    OneOffscreen d(a, {record(p.rec), record({.index = 1, .raw = goodRaw(a)})});
    ASSERT_TRUE(d.loaded->ok);
    Block b;
    EXPECT_FALSE(d.file().readBlock(kOff, 0, b)) << p.what;
    // The same Block is reused straight after the failure, so a failed read must not leave it in a
    // state that spoils the next one.
    EXPECT_TRUE(d.file().readBlock(kOff, 1, b)) << p.what;
    EXPECT_FALSE(b.empty);
}

Bytes shortByOne() {
    Bytes raw = solid(1, 1, 1, 1);
    raw.pop_back();
    return raw;
}

const Bytes kSolid = solid(1, 2, 3, 4);

// A full four-channel block takes (256 + 64) * 4 * 256 = 327680 bytes, and the cases lie just
// around that: 327676 is one colour pixel short, 327684 is over. With planeBytes 100 the grey
// plane would run from 100 to 65635, so 200 bytes are too few although they make two planes. Most
// other cases spoil a single field of an otherwise good record.
INSTANTIATE_TEST_SUITE_P(
    Records, DamagedBlock,
    ::testing::Values(
        Damage{"empty record whose size field says 105", {}, {.index = 0, .sizeField = 105}},
        Damage{"index field 4", {}, {.index = 0, .raw = kSolid, .indexField = 4}},
        Damage{"big-endian length is C + 3 more", {}, {.index = 0, .raw = kSolid, .beDelta = 3}},
        Damage{"inflates to 327,679 when the record says 327,680",
               {},
               {.index = 0, .raw = shortByOne(), .rawSizeField = 327680}},
        Damage{"inflates to more than the record says", {}, {.index = 0, .raw = kSolid, .rawSizeField = 327679}},
        Damage{"damaged stream", {}, {.index = 0, .raw = kSolid, .compressed = Bytes{0x78, 0x9c, 0xff, 0xff, 1}}},
        Damage{"absurd uncompressed size", {}, {.index = 0, .raw = kSolid, .rawSizeField = 0x7fffffff}},
        Damage{"uncompressed size above any layout", {}, {.index = 0, .raw = Bytes(327684, 1)}},
        Damage{"alpha-only data shorter than W*H",
               {.channels = 0},
               {.index = 0, .raw = Bytes(65535, 1)}},
        Damage{"bit planes shorter than two planes",
               {.channels = 1, .bitDepth = 1, .planeBytes = 8192},
               {.index = 0, .raw = Bytes(16383, 1)}},
        Damage{"byte planes shorter than the grey plane reaches",
               {.channels = 1, .bitDepth = 8, .planeBytes = 100},
               {.index = 0, .raw = Bytes(200, 1)}},
        Damage{"four-channel data shorter than (H + 64) * 4W",
               {},
               {.index = 0, .raw = Bytes(327676, 1)}},
        Damage{"block wider than 256", {}, {.index = 0, .raw = kSolid, .width = 257}},
        Damage{"block taller than 256", {}, {.index = 0, .raw = kSolid, .height = 300}},
        Damage{"begin name misspelt", {}, {.index = 0, .raw = kSolid, .name = "BlockDataBeginChunX"}},
        Damage{"name length sends the fields past the file", {}, {.index = 0, .raw = kSolid,
                                                                    .nameLength = 0x7fffffff}}));

TEST(PixelBlocks, CompressedLengthPastTheFileFails) {
    // Both length fields agree on a length far beyond the file.
    Bytes rec = record({.index = 0, .raw = kSolid});
    // The big-endian field at 66 counts four more than the little-endian one at 70. Both are
    // changed together so that they still agree and only the comparison with the file's end can
    // reject the record.
    const uint32_t huge = 0x40000000;
    detail::putBe32(rec.data() + 66, huge + 4);
    rec[70] = uint8_t(huge);
    rec[71] = uint8_t(huge >> 8);
    rec[72] = uint8_t(huge >> 16);
    rec[73] = uint8_t(huge >> 24);
    OneOffscreen d({}, {rec});
    Block b;
    EXPECT_FALSE(d.file().readBlock(kOff, 0, b));
}

// A record is read whole at the size listed for it; one whose stream runs
// on past that size (its own size field agreeing with the list) still reads
// as it always did, from its fields.
TEST(PixelBlocks, StreamPastTheListedSizeStillReads) {
    // The same record with its true size gives the pixels to expect.
    const Bytes full = record({.index = 0, .raw = kSolid});
    Block want;
    ASSERT_TRUE(OneOffscreen({}, {full}).file().readBlock(kOff, 0, want));
    Doc doc(256, 256);
    Attr a;
    // The list and the record's own size field both say 80, less than even an empty record's 104,
    // while the stream runs on well beyond that.
    a.sizes = {80};
    const Bytes data = payload({record({.index = 0, .raw = kSolid, .sizeField = 80})});
    doc.offscreen(kOff, kLayer, attribute(a), externalId(int(kOff)), &data);
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    ASSERT_TRUE(l.ok);
    Block b;
    ASSERT_TRUE(l.file.readBlock(kOff, 0, b));
    EXPECT_FALSE(b.empty);
    EXPECT_EQ(b.pixels, want.pixels);
    EXPECT_EQ(l.file.blocksDecoded(), 1u);
}

// One record means 0 is the only valid index. The counter staying at 0 shows that no data was
// inflated for the refused reads.
TEST(PixelBlocks, IndexAtTheCountFailsWithoutReading) {
    OneOffscreen d({}, {record({.index = 0, .raw = kSolid})});
    Block b;
    EXPECT_FALSE(d.file().readBlock(kOff, 1, b));
    EXPECT_FALSE(d.file().readBlock(kOff, 0xffffffffu, b));
    EXPECT_EQ(d.file().blocksDecoded(), 0u);
}

TEST(PixelBlocks, MissingChunkFailsEveryIndex) {
    Doc doc(256, 256);
    Attr a;
    a.sizes = {104};
    doc.offscreen(kOff, kLayer, attribute(a), externalId(99));  // no such chunk
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Block b;
    EXPECT_FALSE(l.file.readBlock(kOff, 0, b));
    EXPECT_FALSE(l.file.readBlock(12345, 0, b));  // no offscreen row at all
}

TEST(PixelBlocks, RecordCutByTheEndOfTheFile) {
    // The attribute's offsets point past the chunk and beyond the file.
    Doc doc(256, 256);
    Attr a;
    // Block 1 starts where the sizes before it end, so the first entry pushes its offset to
    // 0x7fffffff, far past the single record stored.
    a.sizes = {0x7fffffff, 104};
    a.cols = 2;
    a.width = 512;
    const Bytes data = payload({record({.index = 0})});
    doc.offscreen(kOff, kLayer, attribute(a), externalId(1), &data);
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Block b;
    EXPECT_FALSE(l.file.readBlock(kOff, 1, b));
}

// The four-channel layout by its formula: colour row y at (64 + y) * 4W, the
// alpha of (x, y) at (y div 4) * 4W + (y mod 4) * 256 + x.
Bytes formulaDecode(const Bytes& raw, uint32_t w, uint32_t h) {
    Bytes out;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Colours are stored blue first, so bytes 2, 1, 0 become red, green, blue. For 256
            // wide blocks the first colour byte is at 64 * 4 * 256 = 65536, right behind the alpha
            // plane. Access through at() throws if the formula leaves the data.
            const size_t c = size_t(64 + y) * 4 * w + 4 * size_t(x);
            out.insert(out.end(), {raw.at(c + 2), raw.at(c + 1), raw.at(c),
                                   raw.at(size_t(y / 4) * 4 * w + size_t(y % 4) * 256 + x)});
        }
    return out;
}

// Blocks narrower than 256: their alpha rows overlap the colour rows and can
// reach past (H + 64) * 4W; decoding follows the formula within the data.
TEST(PixelBlocks, NarrowFourChannelBlocksDecodeByTheFormula) {
    // At width 256 the alpha position reduces to y * 256 + x. In narrower blocks the rows of a
    // group of four remain 256 bytes apart: at width 1, row 3 has its alpha at 768, beyond the
    // colour rows of a low block. Overlapping bytes overwrite each other, so the result is
    // compared with the formula and not with the original pattern.
    for (uint32_t w : {1u, 17u, 100u, 256u})
        for (uint32_t h : {1u, 3u, 5u, 256u}) {
            const Bytes raw = rgbaLayout(pattern(w, h, w * 1000 + h), w, h);
            OneOffscreen d({}, {record({.index = 0, .raw = raw, .width = w, .height = h})});
            Block b;
            ASSERT_TRUE(d.file().readBlock(kOff, 0, b)) << w << "x" << h;
            EXPECT_EQ(b.width, w);
            EXPECT_EQ(b.height, h);
            EXPECT_EQ(b.pixels, formulaDecode(raw, w, h)) << w << "x" << h;
        }
    const Bytes rgba = pattern(256, 7, 3);  // full width: a true round trip
    OneOffscreen d({}, {record({.index = 0, .raw = rgbaLayout(rgba, 256, 7), .width = 256, .height = 7})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_EQ(b.pixels, rgba);
}

TEST(PixelBlocks, NarrowBlockWhoseAlphaReachesPastItsDataFails) {
    // 1x3: (3 + 64) * 4 = 268 bytes hold the colour rows, but the alpha of row 2 lies at 512.
    OneOffscreen d({}, {record({.index = 0, .raw = Bytes(268, 5), .width = 1, .height = 3})});
    Block b;
    EXPECT_FALSE(d.file().readBlock(kOff, 0, b));
    // 513 bytes are the least that include offset 512, so this block just decodes.
    OneOffscreen enough({}, {record({.index = 0, .raw = Bytes(513, 5), .width = 1, .height = 3})});
    EXPECT_TRUE(enough.file().readBlock(kOff, 0, b));
}

// A block with data but no area is not an empty block: the flag stays false although there are no
// pixels.
TEST(PixelBlocks, ZeroSizedBlockHasNoPixels) {
    OneOffscreen d({}, {record({.index = 0, .raw = Bytes(4, 0), .width = 0, .height = 7})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_FALSE(b.empty);
    EXPECT_TRUE(b.pixels.empty());
}

TEST(PixelBlocks, DecodeRgbaBlockFollowsTheLayout) {
    const Bytes rgba = pattern(256, 256, 5);
    // Starts with other content, so appending to the output instead of replacing it would fail.
    std::vector<uint8_t> out{1, 2, 3};
    decodeRgbaBlock(rgbaLayout(rgba, 256, 256).data(), 256, 256, out);
    EXPECT_EQ(out, rgba);
    // With a width of 0 nothing is read, so the null source is allowed, and the output is cleared.
    decodeRgbaBlock(nullptr, 0, 256, out);
    EXPECT_TRUE(out.empty());
}

// Reading an empty block must drop the pixels but keep their memory, so that a caller looping over
// blocks with one Block does not allocate again; the unchanged data pointer shows it.
TEST(PixelBlocks, OneBlockReusedAcrossReads) {
    OneOffscreen d({.width = 512, .cols = 2},
                   {record({.index = 0, .raw = solid(1, 1, 1, 1)}), record({.index = 1})});
    Block b;
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    const uint8_t* storage = b.pixels.data();
    ASSERT_TRUE(d.file().readBlock(kOff, 1, b));
    EXPECT_TRUE(b.empty);
    ASSERT_TRUE(d.file().readBlock(kOff, 0, b));
    EXPECT_EQ(b.pixels.data(), storage);
}

}  // namespace
}  // namespace orvel::testing::px
