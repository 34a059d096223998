// Whole-offscreen, region and layer reads: placement, initial colours,
// laziness (counted decoded blocks), masks, the limits on what a file may
// make us allocate, and the direct BGRA path against the Image path.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "render/compositor.hpp"
#include "pixels/layer_source.hpp"
#include "render/document_layers.hpp"
#include "test_pixels_support.hpp"

namespace orvel::testing::px {
namespace {

// Cases store a colour raster as offscreen kOff and a mask as kMask, attach them with doc.layer()
// and open the result through Loaded. Where laziness matters they read blocksDecoded() before and
// after a call and use the difference, because the counter keeps growing for as long as the file
// is open.
constexpr int64_t kLayer = 2;
constexpr int64_t kOff = 50;
constexpr int64_t kMask = 51;

const std::vector<int> kClear{0, 0, 0, 0};

// Each block gets its own opaque colour, so a single pixel tells which block it came from: block 4
// is {14, 104, 196, 255}. The channels stay within a byte up to index 155; the largest grid here
// ends at 71.
std::vector<int> colourOf(uint32_t i) { return {int(10 + i), int(100 + i), int(200 - i), 255}; }

// cols x rows blocks, block i of one colour (colourOf(i)); skip lists indices stored empty.
std::vector<Bytes> grid(uint32_t count, const std::vector<uint32_t>& skip = {}) {
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::find(skip.begin(), skip.end(), i) != skip.end()) {
            out.push_back(record({.index = i}));
        } else {
            const auto c = colourOf(i);
            out.push_back(record({.index = i, .raw = solid(uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), 255)}));
        }
    }
    return out;
}

// The grid is rounded up to whole 256-pixel blocks: a side of 300 gives 2, 256 gives 1 and 768
// gives 3. Initial colour and channel count keep the defaults of Attr, so callers set them
// afterwards.
Attr gridAttr(uint32_t w, uint32_t h) {
    Attr a;
    a.width = w;
    a.height = h;
    a.cols = (w + 255) / 256;
    a.rows = (h + 255) / 256;
    return a;
}

TEST(PixelRead, InitialColourWithoutBlocks) {
    Doc doc(40, 30);
    Attr a = gridAttr(40, 30);
    a.init = true;
    // The colour is packed as 0xRRGGBBAA: FF, 00, 00, 80 read back as {255, 0, 0, 128}.
    a.initColor = 0xFF000080;
    a.sizes = {104};
    doc.offscreen(kOff, kLayer, attribute(a), "");
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Image img;
    ASSERT_TRUE(l.file.readOffscreen(kOff, img));
    ASSERT_EQ(img.width, 40u);
    ASSERT_EQ(img.height, 30u);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(at(img.pixels, 40, x, y), (std::vector<int>{255, 0, 0, 128}));
    Image layer;
    // Canvas and offscreen have the same size and there is no mask, so the layer image must equal
    // the raw offscreen.
    ASSERT_TRUE(l.file.layerImage(0, ImageMode::image, layer));
    EXPECT_EQ(layer.pixels, img.pixels);
}

TEST(PixelRead, EdgeBlocksAreClipped) {
    Doc doc(300, 300);
    // 300 pixels need 2 x 2 blocks, and only 44 pixels (300 - 256) of the second column and row
    // lie inside the raster. The rest of those blocks has to be cut off.
    doc.blocks(kOff, kLayer, gridAttr(300, 300), grid(4));
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    std::vector<uint8_t> bytes;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(l.file.readOffscreen(kOff, bytes, w, h));
    ASSERT_EQ(w, 300u);
    ASSERT_EQ(h, 300u);
    ASSERT_EQ(bytes.size(), 300u * 300u * 4u);
    EXPECT_EQ(at(bytes, 300, 0, 0), colourOf(0));
    // The probes stand on both sides of the seam: x 255 is the last column of block 0 and x 256
    // the first of block 1.
    EXPECT_EQ(at(bytes, 300, 255, 255), colourOf(0));
    EXPECT_EQ(at(bytes, 300, 256, 0), colourOf(1));
    EXPECT_EQ(at(bytes, 300, 0, 299), colourOf(2));
    EXPECT_EQ(at(bytes, 300, 299, 299), colourOf(3));
    EXPECT_EQ(l.file.blocksDecoded(), 4u);
}

TEST(PixelRead, TransparentBlockPixelsReplaceTheInitialColour) {
    Doc doc(256, 256);
    Attr a = gridAttr(256, 256);
    a.init = true;
    a.initColor = 0x11223344;
    doc.blocks(kOff, kLayer, a, {record({.index = 0, .raw = solid(5, 6, 7, 0)})});
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Image img;
    ASSERT_TRUE(l.file.readOffscreen(kOff, img));
    // Block pixels are copied as stored, with their colour even at alpha 0. Blending them over the
    // initial colour would give {17, 34, 51, 68} here.
    EXPECT_EQ(at(img.pixels, 256, 100, 100), (std::vector<int>{5, 6, 7, 0}));
}

TEST(PixelRead, FailedAndEmptyBlocksKeepTheInitialColour) {
    Doc doc(512, 256);
    Attr a = gridAttr(512, 256);
    a.init = true;
    a.initColor = 0x01020304;
    // The stored index 9 does not match position 0, so this block fails to decode. The read as a
    // whole still succeeds and leaves the initial colour in its place.
    doc.blocks(kOff, kLayer, a, {record({.index = 0, .raw = solid(1, 1, 1, 255), .indexField = 9}),
                                  record({.index = 1})});
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Image img;
    ASSERT_TRUE(l.file.readOffscreen(kOff, img));
    EXPECT_EQ(at(img.pixels, 512, 3, 3), (std::vector<int>{1, 2, 3, 4}));
    // x 300 lies in block 1, the empty one; the probe at x 3 above covers the failed one.
    EXPECT_EQ(at(img.pixels, 512, 300, 3), (std::vector<int>{1, 2, 3, 4}));
}

// 768 x 768, nine blocks with data: only the blocks a rectangle overlaps are inflated.
class Regions : public ::testing::Test {
protected:
    Regions() : doc(768, 768) {
        Attr a = gridAttr(768, 768);
        a.init = true;
        // The initial colour reads as {10, 11, 12, 13}. Its alpha sets it apart from the opaque
        // block colours, so a pixel that no block wrote is easy to tell.
        a.initColor = 0x0A0B0C0D;
        doc.blocks(kOff, kLayer, a, grid(9));
        doc.layer(kLayer, kOff);
        loaded = std::make_unique<Loaded>(doc);
    }
    // Returns how many blocks this one read inflated, as a difference of the running counter, so a
    // test may call it several times on the same open file.
    uint64_t decodedBy(const Rect& r, Image& img) {
        const uint64_t before = loaded->file.blocksDecoded();
        EXPECT_TRUE(loaded->file.readOffscreenRegion(kOff, r, img));
        return loaded->file.blocksDecoded() - before;
    }
    Doc doc;
    // Held by pointer because the document is opened only after the constructor has filled doc,
    // and because a test that adds rows has to open it again to see them.
    std::unique_ptr<Loaded> loaded;
};

TEST_F(Regions, OneBlockInsideDecodesOneBlock) {
    Image img;
    // 300 / 256 is 1 in both directions, so the rectangle lies in column 1 of row 1, which is
    // block 1 * 3 + 1 = 4.
    EXPECT_EQ(decodedBy({300, 300, 10, 10}, img), 1u);
    ASSERT_EQ(img.width, 10u);
    EXPECT_EQ(at(img.pixels, 10, 9, 9), colourOf(4));
}

TEST_F(Regions, CornerDecodesTheFourBlocksAroundIt) {
    Image img;
    // Pixels 250 to 259 cross the seam at 256 on both axes, which touches blocks 0, 1, 3 and 4 and
    // puts one in each corner.
    EXPECT_EQ(decodedBy({250, 250, 10, 10}, img), 4u);
    EXPECT_EQ(at(img.pixels, 10, 0, 0), colourOf(0));
    EXPECT_EQ(at(img.pixels, 10, 9, 0), colourOf(1));
    EXPECT_EQ(at(img.pixels, 10, 0, 9), colourOf(3));
    EXPECT_EQ(at(img.pixels, 10, 9, 9), colourOf(4));
}

TEST_F(Regions, LeftOfTheOffscreenReadsOnlyColumnZero) {
    Image img;
    // Offscreen x runs from -10 to 9. The ten columns left of the raster get the initial colour,
    // not transparency, and output column 10 is offscreen column 0.
    EXPECT_EQ(decodedBy({-10, 0, 20, 1}, img), 1u);
    for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(at(img.pixels, 20, x, 0), (std::vector<int>{10, 11, 12, 13}));
    for (uint32_t x = 10; x < 20; ++x) EXPECT_EQ(at(img.pixels, 20, x, 0), colourOf(0));
}

TEST_F(Regions, OutsideDecodesNothing) {
    Image img;
    EXPECT_EQ(decodedBy({800, 0, 10, 10}, img), 0u);
    EXPECT_EQ(at(img.pixels, 10, 5, 5), (std::vector<int>{10, 11, 12, 13}));
    EXPECT_EQ(decodedBy({-100, -100, 50, 50}, img), 0u);
    // Rectangles to the right, to the upper left and below are all tried, because each leaves the
    // block grid by a different bound.
    EXPECT_EQ(decodedBy({0, 1000, 5, 5}, img), 0u);
}

TEST_F(Regions, WholeRegionEqualsTheWholeRead) {
    Image region, whole;
    // The region covers all nine blocks, so with the same bytes as the whole read it checks
    // placement across every seam.
    EXPECT_EQ(decodedBy({0, 0, 768, 768}, region), 9u);
    ASSERT_TRUE(loaded->file.readOffscreen(kOff, whole));
    EXPECT_EQ(region.pixels, whole.pixels);
}

TEST_F(Regions, EmptyRectangles) {
    Image img;
    // The two levels treat an empty rectangle differently: the offscreen read refuses it, while
    // the layer read succeeds with an empty image. The layer read still refuses an index outside
    // the list, and here only layer 0 exists.
    EXPECT_FALSE(loaded->file.readOffscreenRegion(kOff, {0, 0, 0, 5}, img));
    EXPECT_FALSE(loaded->file.readOffscreenRegion(kOff, {0, 0, 5, -1}, img));
    ASSERT_TRUE(loaded->file.layerRegion(0, {0, 0, 0, 5}, ImageMode::masked, img));
    EXPECT_EQ(img.width, 0u);
    EXPECT_TRUE(img.pixels.empty());
    EXPECT_FALSE(loaded->file.layerRegion(1, {0, 0, 5, 5}, ImageMode::masked, img));
    EXPECT_FALSE(loaded->file.layerRegion(-1, {0, 0, 5, 5}, ImageMode::masked, img));
}

TEST_F(Regions, LayerRegionReadsLazilyToo) {
    Image img;
    const uint64_t before = loaded->file.blocksDecoded();
    // This is exactly block 8, column 2 of row 2. Rounding that strays one pixel to the left or
    // upwards would pull in a neighbour and raise the count.
    ASSERT_TRUE(loaded->file.layerRegion(0, {512, 512, 256, 256}, ImageMode::masked, img));
    EXPECT_EQ(loaded->file.blocksDecoded() - before, 1u);
    EXPECT_EQ(at(img.pixels, 256, 0, 0), colourOf(8));
}

// A rectangle of the composite decodes the blocks under it and no others,
// whatever the number of threads, and reads as that crop of the whole.
TEST_F(Regions, MergedRegionDecodesOnlyTheBlocksUnderIt) {
    // The read asks for its memory through the callback, passing the byte count and writing to the
    // pointer it gets back. The vector belongs to this lambda and outlives the call, so the
    // pointer stays valid throughout.
    const auto bytesOf = [&](const Rect& r, const Work& work, uint64_t& decoded) {
        std::vector<uint8_t> out;
        const uint64_t before = loaded->file.blocksDecoded();
        EXPECT_TRUE(loaded->file.mergedRegionInto(r, PixelOrder::rgba, [&](size_t n) {
            out.resize(n);
            return out.data();
        }, nullptr, work));
        decoded = loaded->file.blocksDecoded() - before;
        return out;
    };
    uint64_t decoded = 0;
    const std::vector<uint8_t> whole = bytesOf({0, 0, 768, 768}, Work{}, decoded);
    ASSERT_EQ(whole.size(), 768u * 768u * 4u);
    EXPECT_EQ(decoded, 9u);
    struct Case {
        Rect rect;
        uint64_t blocks;
    };
    // The counts follow from clipping to the canvas. {-20, -30, 40, 50} leaves x 0 to 19 and y 0
    // to 19, one block. {700, 500, 300, 300} leaves column 2 in rows 1 and 2, two blocks. {0, 0,
    // 768, 300} covers three columns in two rows, six blocks.
    for (const Case c : {Case{{300, 300, 10, 10}, 1}, Case{{250, 250, 10, 10}, 4}, Case{{-20, -30, 40, 50}, 1},
                         Case{{-100, -100, 50, 50}, 0}, Case{{700, 500, 300, 300}, 2}, Case{{0, 0, 768, 300}, 6}}) {
        // The count must not depend on the threads: if two of them shared a block and each
        // inflated it, the difference would exceed the expected number.
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            const std::vector<uint8_t> got = bytesOf(c.rect, Work{threads, {}}, decoded);
            EXPECT_EQ(decoded, c.blocks) << c.rect.x << "," << c.rect.y << " threads " << threads;
            const Rect& r = c.rect;
            ASSERT_EQ(got.size(), size_t(r.width) * size_t(r.height) * 4);
            for (int32_t y = 0; y < r.height; ++y)
                for (int32_t x = 0; x < r.width; ++x) {
                    const int64_t cx = int64_t(r.x) + x, cy = int64_t(r.y) + y;
                    const bool in = cx >= 0 && cy >= 0 && cx < 768 && cy < 768;
                    const uint8_t* g = got.data() + (size_t(y) * size_t(r.width) + size_t(x)) * 4;
                    const uint8_t* w = whole.data() + (size_t(cy) * 768 + size_t(cx)) * 4;
                    // Outside the canvas the composite is transparent black. The layer's initial
                    // colour, which an offscreen region read returns out there, must not appear.
                    for (int k = 0; k < 4; ++k) ASSERT_EQ(g[k], in ? w[k] : 0) << cx << "," << cy;
                }
        }
    }
}

// The plain algorithm's composite of the document.
Image plainComposite(const OrvelFile& file) {
    Image out{file.pixelWidth(), file.pixelHeight(), std::vector<uint8_t>(size_t(file.pixelWidth()) * file.pixelHeight() * 4)};
    render::compositeReference(render::DocumentLayers(file), file.rootFolder(), out);
    return out;
}

// The whole composite on that many threads, with the blocks it decoded.
std::vector<uint8_t> mergedCounting(const OrvelFile& file, unsigned threads, uint64_t& decoded) {
    std::vector<uint8_t> out;
    const uint64_t before = file.blocksDecoded();
    EXPECT_TRUE(file.mergedImageInto(PixelOrder::rgba, [&](size_t n) {
        out.resize(n);
        return out.data();
    }, nullptr, Work{threads, {}}));
    decoded = file.blocksDecoded() - before;
    return out;
}

// A layer lying opaque over a whole tile hides everything under it there:
// the composite reads none of those blocks, on any number of threads, and
// its bytes are the plain algorithm's.
TEST(MergedOcclusion, OpaqueTilesReadNothingUnderThem) {
    constexpr int64_t kTop = 3, kTopOff = 52;
    Doc doc(768, 512);
    doc.blocks(kOff, kLayer, gridAttr(768, 512), grid(6));
    // Top row of blocks opaque; below, half transparent, empty, and opaque
    // but for the very last pixel.
    Bytes almost;
    for (int i = 0; i < 256 * 256; ++i) almost.insert(almost.end(), {200, 10, 20, uint8_t(i == 256 * 256 - 1 ? 254 : 255)});
    doc.blocks(kTopOff, kTop, gridAttr(768, 512),
               {record({.index = 0, .raw = solid(1, 2, 3, 255)}), record({.index = 1, .raw = solid(4, 5, 6, 255)}),
                record({.index = 2, .raw = solid(7, 8, 9, 255)}), record({.index = 3, .raw = solid(90, 90, 90, 128)}),
                record({.index = 4}), record({.index = 5, .raw = rgbaLayout(almost, 256, 256)})});
    doc.layer(kLayer, kOff);
    doc.layer(kTop, kTopOff);
    Loaded l(doc);
    ASSERT_TRUE(l.ok);
    const Image reference = plainComposite(l.file);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        uint64_t decoded = 0;
        const std::vector<uint8_t> out = mergedCounting(l.file, threads, decoded);
        // The top layer's five stored blocks, and the lower one's under the last three.
        EXPECT_EQ(decoded, 8u) << threads << " threads";
        EXPECT_EQ(out, reference.pixels) << threads << " threads";
    }
    // A rectangle across two hidden tiles reads only the top layer there.
    std::vector<uint8_t> out;
    const uint64_t before = l.file.blocksDecoded();
    ASSERT_TRUE(l.file.mergedRegionInto({200, 10, 100, 100}, PixelOrder::rgba, [&](size_t n) {
        out.resize(n);
        return out.data();
    }, nullptr, Work{}));
    EXPECT_EQ(l.file.blocksDecoded() - before, 2u);
    EXPECT_EQ(at(out, 100, 0, 0), (std::vector<int>{1, 2, 3, 255}));
    EXPECT_EQ(at(out, 100, 99, 0), (std::vector<int>{4, 5, 6, 255}));
}

// Where a clipped layer's base has no pixels, or a masked layer has none,
// nothing of it can show: a composite reads neither the clipped layer's
// blocks there nor the mask's, in every mode (the premultiplied ones still
// clear under the clipped layer), and its bytes are the plain algorithm's.
TEST(MergedOcclusion, ClippedAndMaskedLayersAreReadOnlyWhereTheyCanShow) {
    constexpr int64_t kBottom = 5, kBottomOff = 53, kClipped = 3, kClippedOff = 52, kMasked = 4, kMaskedOff = 54;
    // Six blocks each: the base has pixels in blocks 0 and 4, the masked
    // layer in 1 and 5; the clipped layer and the mask everywhere.
    const auto some = [](std::vector<uint32_t> with, uint8_t alpha) {
        std::vector<Bytes> out;
        for (uint32_t i = 0; i < 6; ++i)
            out.push_back(std::find(with.begin(), with.end(), i) == with.end()
                              ? record({.index = i})
                              : record({.index = i, .raw = solid(uint8_t(30 * i), 90, 200, alpha)}));
        return out;
    };
    for (const int mode : {0, 2, 10, 12, 21}) {
        SCOPED_TRACE(mode);
        Doc doc(768, 512);
        doc.blocks(kBottomOff, kBottom, gridAttr(768, 512), some({0, 2, 3}, 255));
        doc.blocks(kOff, kLayer, gridAttr(768, 512), some({0, 4}, 180));
        doc.blocks(kClippedOff, kClipped, gridAttr(768, 512), some({0, 1, 2, 3, 4, 5}, 140));
        doc.blocks(kMaskedOff, kMasked, gridAttr(768, 512), some({1, 5}, 255));
        Attr m = gridAttr(768, 512);
        m.channels = 0;
        std::vector<Bytes> masks;
        for (uint32_t i = 0; i < 6; ++i) masks.push_back(record({.index = i, .raw = Bytes(65536, uint8_t(40 * i + 10))}));
        doc.blocks(kMask, kMasked, m, masks);
        doc.layer(kBottom, kBottomOff);
        doc.layer(kLayer, kOff);
        doc.layer(kClipped, kClippedOff);
        doc.layer(kMasked, kMaskedOff, kMask);
        doc.sql("UPDATE Layer SET LayerClip=1, LayerComposite=" + std::to_string(mode) + " WHERE MainId=" +
                std::to_string(kClipped) + ";");
        Loaded l(doc);
        ASSERT_TRUE(l.ok);
        const Image reference = plainComposite(l.file);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            uint64_t decoded = 0;
            const std::vector<uint8_t> out = mergedCounting(l.file, threads, decoded);
            // The bottom's three, the base's two, the clipped layer's two over
            // them, the masked layer's two and its mask's under them. With
            // more threads than tiles each tile is read ahead in full.
            if (threads < 6) EXPECT_EQ(decoded, 11u) << threads << " threads";
            EXPECT_EQ(out, reference.pixels) << threads << " threads";
        }
    }
}

// Where a read keeps the alphas apart (the compositor's reads), each is the
// alpha byte of the pixel the read wrote there, inside the painted box, for
// the layer's pixels and its mask, over the whole source and parts of it.
void expectAlphasKept(const OrvelFile& file) {
    const render::DocumentLayers layers(file);
    for (const bool mask : {false, true}) {
        uint32_t sw = 0, sh = 0;
        const int64_t id = layers.regionSource(file.layers()[0], mask, sw, sh);
        if (id == 0) continue;
        const int32_t w = int32_t(sw), h = int32_t(sh);
        for (const Rect& r : {Rect{0, 0, w, h}, Rect{0, 0, std::min(w, 256), std::min(h, 256)},
                              Rect{w / 3, h / 4, w - w / 3, h / 2}, Rect{w - 1, h - 1, 1, 1}}) {
            if (r.width <= 0 || r.height <= 0) continue;
            // What the read leaves unwritten keeps these bytes.
            std::vector<uint8_t> pixels(size_t(r.width) * size_t(r.height) * 4, 0xEE);
            std::vector<uint8_t> alpha(size_t(r.width) * size_t(r.height), 0x77);
            Rect painted{};
            bool written = false;
            ASSERT_TRUE(layers.regionAndAlphaInto(id, r, mask, pixels.data(), alpha.data(), painted, written));
            ASSERT_TRUE(written);
            size_t wrong = 0;
            for (int32_t y = painted.y; y < painted.y + painted.height; ++y)
                for (int32_t x = painted.x; x < painted.x + painted.width; ++x) {
                    const size_t o = size_t(y) * size_t(r.width) + size_t(x);
                    wrong += alpha[o] != pixels[4 * o + 3];
                }
            EXPECT_EQ(wrong, 0u) << (mask ? "mask" : "pixels") << " at " << r.x << "," << r.y << " " << r.width << "x"
                                 << r.height;
        }
    }
}

// A region read that reports its painted box: inside the box the pixels are
// the plain read's, outside it the plain read is transparent black, and the
// box is the cells with data under the window. The table crosses empty cells
// between painted ones (which must still be cleared), windows over empty
// cells only, windows of more cells than the read can leave uncleared, and an
// initial colour (painted everywhere).
TEST(PaintedRegion, InsideIsThePlainReadAndOutsideIsTransparent) {
    struct Case {
        const char* name;
        uint32_t cols, rows;
        std::vector<uint32_t> withData;
        uint32_t initColor;
        std::vector<Rect> windows;
    };
    const std::vector<Rect> threeByThree{{0, 0, 256, 256}, {0, 256, 768, 256}, {100, 200, 600, 100},
                                         {0, 0, 768, 768},  {300, 300, 10, 10}, {256, 0, 256, 768}};
    const Case cases[] = {
        {"two cells apart", 3, 3, {3, 5}, 0, threeByThree},
        {"every cell", 3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, threeByThree},
        {"no cell", 3, 3, {}, 0, threeByThree},
        {"initial colour", 3, 3, {4}, 0x10203040, threeByThree},
        {"more cells than wait", 9, 8, {10, 70}, 0, {{0, 0, 2304, 2048}, {200, 200, 1800, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t w = 256 * c.cols, h = 256 * c.rows;
        std::vector<uint32_t> skip;
        for (uint32_t i = 0; i < c.cols * c.rows; ++i)
            if (std::find(c.withData.begin(), c.withData.end(), i) == c.withData.end()) skip.push_back(i);
        Doc doc(w, h);
        Attr a = gridAttr(w, h);
        a.init = c.initColor != 0;
        a.initColor = c.initColor;
        doc.blocks(kOff, kLayer, a, grid(c.cols * c.rows, skip));
        doc.layer(kLayer, kOff);
        Loaded l(doc);
        ASSERT_TRUE(l.ok);
        expectAlphasKept(l.file);
        const render::DocumentLayers layers(l.file);
        uint32_t sw = 0, sh = 0;
        const int64_t id = layers.regionSource(l.file.layers()[0], false, sw, sh);
        ASSERT_NE(id, 0);
        for (const Rect& r : c.windows) {
            SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                         std::to_string(r.height));
            // The box the cells with data make inside the window.
            Rect expected{};
            if (c.initColor != 0) {
                expected = Rect{0, 0, r.width, r.height};
            } else {
                int32_t x0 = r.width, y0 = r.height, x1 = 0, y1 = 0;
                for (uint32_t i : c.withData) {
                    const int32_t cx0 = std::max(int32_t(i % c.cols) * 256 - r.x, 0);
                    const int32_t cy0 = std::max(int32_t(i / c.cols) * 256 - r.y, 0);
                    const int32_t cx1 = std::min(int32_t(i % c.cols) * 256 + 256 - r.x, r.width);
                    const int32_t cy1 = std::min(int32_t(i / c.cols) * 256 + 256 - r.y, r.height);
                    if (cx0 >= cx1 || cy0 >= cy1) continue;
                    x0 = std::min(x0, cx0), y0 = std::min(y0, cy0), x1 = std::max(x1, cx1), y1 = std::max(y1, cy1);
                }
                if (x0 < x1) expected = Rect{x0, y0, x1 - x0, y1 - y0};
            }
            Image plain, painted;
            ASSERT_TRUE(layers.region(id, r, plain));
            // What the read leaves unwritten keeps these bytes.
            painted.pixels.assign(size_t(r.width) * size_t(r.height) * 4, 0xEE);
            Rect box{-1, -1, -1, -1};
            ASSERT_TRUE(layers.paintedRegion(id, r, painted, box));
            const bool empty = box.width <= 0 || box.height <= 0;
            if (expected.width == 0) {
                EXPECT_TRUE(empty);
            } else {
                EXPECT_EQ(std::tie(box.x, box.y, box.width, box.height),
                          std::tie(expected.x, expected.y, expected.width, expected.height));
            }
            int wrongInside = 0, paintedOutside = 0;
            for (int32_t y = 0; y < r.height; ++y)
                for (int32_t x = 0; x < r.width; ++x) {
                    const size_t o = (size_t(y) * size_t(r.width) + size_t(x)) * 4;
                    const bool inside = !empty && x >= box.x && x < box.x + box.width && y >= box.y &&
                                        y < box.y + box.height;
                    if (inside)
                        wrongInside += std::memcmp(&plain.pixels[o], &painted.pixels[o], 4) != 0;
                    else
                        paintedOutside += plain.pixels[o] || plain.pixels[o + 1] || plain.pixels[o + 2] ||
                                          plain.pixels[o + 3];
                }
            EXPECT_EQ(wrongInside, 0);
            EXPECT_EQ(paintedOutside, 0);
        }
    }
}

// Decoding spread over threads decodes each block once, as one thread does.
TEST_F(Regions, ThreadedLayerReadsDecodeEachBlockOnce) {
    for (unsigned threads : {1u, 2u, 8u}) {
        std::vector<uint8_t> out;
        const uint64_t before = loaded->file.blocksDecoded();
        ASSERT_TRUE(loaded->file.layerImageInto(0, ImageMode::masked, PixelOrder::rgba, [&](size_t n) {
            out.resize(n);
            return out.data();
        }, Work{threads, {}}));
        // The count is taken before the comparison read below, which decodes the nine blocks once
        // more.
        EXPECT_EQ(loaded->file.blocksDecoded() - before, 9u);
        Image img;
        ASSERT_TRUE(loaded->file.layerImage(0, ImageMode::masked, img));
        EXPECT_EQ(out, img.pixels);
    }
}

TEST_F(Regions, MaskedRegionReadsOnlyTheBlocksUnderItOfBothRasters) {
    Attr m = gridAttr(768, 768);
    // With channels at 0 the raster holds alpha only, so a block is 256 * 256 = 65536 bytes, one
    // per pixel.
    m.channels = 0;
    std::vector<Bytes> masks;
    // Block i of the mask is filled with 20 * i. The values differ from block to block and the
    // largest, 160, still fits a byte.
    for (uint32_t i = 0; i < 9; ++i) masks.push_back(record({.index = i, .raw = Bytes(65536, uint8_t(20 * i))}));
    doc.blocks(kMask, 3, m, masks);
    // The new layer shares offscreen kOff with the fixture's layer and adds the mask. It is read
    // below as index 1.
    doc.layer(3, kOff, kMask);
    // The file opened by the constructor predates these rows, so the document is opened again.
    loaded = std::make_unique<Loaded>(doc);
    const auto decoded = [&](ImageMode mode, Image& img) {
        const uint64_t before = loaded->file.blocksDecoded();
        // 520 / 256 is 2 and 300 / 256 is 1, so the rectangle lies in block 1 * 3 + 2 = 5 of both
        // rasters. The image shows colourOf(5) and the mask holds 20 * 5 = 100.
        EXPECT_TRUE(loaded->file.layerRegion(1, {520, 300, 10, 10}, mode, img));
        return loaded->file.blocksDecoded() - before;
    };
    Image img;
    EXPECT_EQ(decoded(ImageMode::image, img), 1u);
    EXPECT_EQ(at(img.pixels, 10, 0, 0), colourOf(5));
    EXPECT_EQ(decoded(ImageMode::mask, img), 1u);
    EXPECT_EQ(at(img.pixels, 10, 9, 9), (std::vector<int>{100, 100, 100, 255}));
    // One block from each raster. The image alpha is 255, so the product is the mask value 100
    // itself.
    EXPECT_EQ(decoded(ImageMode::masked, img), 2u);
    EXPECT_EQ(at(img.pixels, 10, 5, 5)[3], 100);
}

// An attribute claiming 100000 x 100000 pixels: every read refuses before allocating.
TEST(PixelLimits, HugeAttributeIsRefused) {
    Doc doc(256, 256);
    Attr a;
    a.width = a.height = 100000;
    // 100000 / 256 rounds up to 391, and the size list below has 391 * 391 entries to match. The
    // grid is therefore consistent, and the refusal comes from the size, which would need 40
    // billion bytes as RGBA.
    a.cols = a.rows = 391;
    a.sizes.assign(391 * 391, 104);
    doc.offscreen(kOff, kLayer, attribute(a), "");
    // Give the offscreen blocks (one chunk) so its layer reports the canvas bounds.
    const Bytes data = payload({record({.index = 0})});
    doc.offscreen(kOff + 1, kLayer, attribute(a), externalId(7), &data);
    doc.layer(kLayer, kOff + 1);
    Loaded l(doc);
    ASSERT_TRUE(l.ok);
    Image img;
    EXPECT_FALSE(l.file.readOffscreen(kOff, img));
    EXPECT_FALSE(l.file.readOffscreen(kOff + 1, img));
    // Even 4 x 4 pixels are refused when the attribute itself claims too much. In the next test
    // the same small rectangle is read, because there only the canvas is huge.
    EXPECT_FALSE(l.file.readOffscreenRegion(kOff + 1, {0, 0, 4, 4}, img));
    EXPECT_FALSE(l.file.layerImage(0, ImageMode::masked, img));
    EXPECT_FALSE(l.file.layerRegion(0, {0, 0, 4, 4}, ImageMode::masked, img));
    // None of the refused reads may have put pixels into the image.
    EXPECT_TRUE(img.pixels.empty());
}

TEST(PixelLimits, HugeCanvasRefusesLayerImage) {
    // The root folder's attribute sets the canvas, and so every raster layer's bounds.
    Doc doc(100000, 100000);
    Attr a = gridAttr(256, 256);
    doc.blocks(kOff, kLayer, a, grid(1));
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.file.layers()[0].bounds.width, 100000);
    Image img;
    size_t asked = 0;
    EXPECT_FALSE(l.file.layerImage(0, ImageMode::image, img));
    // The refusal has to come before memory is requested; had the callback been asked for the
    // image, asked would hold its byte count.
    EXPECT_FALSE(l.file.layerImageInto(0, ImageMode::mask, PixelOrder::bgra, [&](size_t n) {
        asked = n;
        return nullptr;
    }));
    EXPECT_EQ(asked, 0u);
    EXPECT_TRUE(l.file.layerRegion(0, {0, 0, 4, 4}, ImageMode::image, img));  // the rectangle is small
    // The rectangle fits inside the canvas but would itself need 40000 * 40000 * 4 = 6.4 billion
    // bytes, so the limit applies to the output as well as to the layer.
    EXPECT_FALSE(l.file.layerRegion(0, {0, 0, 40000, 40000}, ImageMode::image, img));
}

TEST(PixelLimits, BlockCountOffTheGridIsRefused) {
    Doc doc(512, 512);
    Attr a = gridAttr(512, 512);  // 2 x 2
    // Three records stand against a grid of four. Reads that place blocks on the grid refuse, even
    // for the rectangle under block 0, whose record is present.
    doc.blocks(kOff, kLayer, a, grid(3));
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Image img;
    EXPECT_FALSE(l.file.readOffscreen(kOff, img));
    EXPECT_FALSE(l.file.layerImage(0, ImageMode::masked, img));
    EXPECT_FALSE(l.file.layerRegion(0, {0, 0, 10, 10}, ImageMode::masked, img));
    Block b;
    EXPECT_TRUE(l.file.readBlock(kOff, 2, b));  // single blocks stay readable
}

TEST(PixelLimits, BlockCountIsNotCheckedWithoutBlocks) {
    Doc doc(512, 512);
    Attr a = gridAttr(512, 512);
    a.init = true;
    a.initColor = 0x000000FF;
    // The list has no entries although the grid says 2 x 2. With no block data to place, the
    // mismatch does not matter and the whole layer is the initial colour, here opaque black.
    a.sizes = {};
    doc.offscreen(kOff, kLayer, attribute(a), "");
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Image img;
    ASSERT_TRUE(l.file.layerImage(0, ImageMode::masked, img));
    EXPECT_EQ(at(img.pixels, 512, 511, 511), (std::vector<int>{0, 0, 0, 255}));
}

// A layer with an alpha-only mask.
struct Masked {
    // Each raster is one solid block, so the pixel probed stands for the whole layer and shows
    // just how layerAlpha and maskAlpha combine.
    Masked(uint8_t layerAlpha, uint8_t maskAlpha) : doc(256, 256) {
        doc.blocks(kOff, kLayer, gridAttr(256, 256), {record({.index = 0, .raw = solid(40, 50, 60, layerAlpha)})});
        Attr m = gridAttr(256, 256);
        m.channels = 0;
        doc.blocks(kMask, kLayer, m, {record({.index = 0, .raw = Bytes(65536, maskAlpha)})});
        doc.layer(kLayer, kOff, kMask);
        loaded = std::make_unique<Loaded>(doc);
    }
    std::vector<int> pixel(ImageMode mode) {
        Image img;
        EXPECT_TRUE(loaded->file.layerImage(0, mode, img));
        return at(img.pixels, 256, 7, 7);
    }
    // Reads the same canvas pixel as pixel() does, but through a 1 x 1 region, so a test can hold
    // both paths to one result.
    std::vector<int> regionPixel(ImageMode mode) {
        Image img;
        EXPECT_TRUE(loaded->file.layerRegion(0, {7, 7, 1, 1}, mode, img));
        return at(img.pixels, 1, 0, 0);
    }
    Doc doc;
    std::unique_ptr<Loaded> loaded;
};

TEST(PixelMasks, EveryMode) {
    Masked m(255, 128);
    // image ignores the mask and masked multiplies the alphas: 255 * 128 / 255 = 128. mask shows
    // the mask value as opaque grey.
    EXPECT_EQ(m.pixel(ImageMode::image), (std::vector<int>{40, 50, 60, 255}));
    EXPECT_EQ(m.pixel(ImageMode::masked), (std::vector<int>{40, 50, 60, 128}));
    EXPECT_EQ(m.pixel(ImageMode::mask), (std::vector<int>{128, 128, 128, 255}));
    EXPECT_EQ(m.regionPixel(ImageMode::masked), (std::vector<int>{40, 50, 60, 128}));
    EXPECT_EQ(m.regionPixel(ImageMode::mask), (std::vector<int>{128, 128, 128, 255}));
    EXPECT_EQ(m.regionPixel(ImageMode::image), (std::vector<int>{40, 50, 60, 255}));
}

TEST(PixelMasks, ProductIsTruncated) {
    // 254 * 1 / 255 is just under 1. Rounding to nearest would give alpha 1; the expected 0 holds
    // both paths to truncation.
    Masked m(254, 1);
    EXPECT_EQ(m.pixel(ImageMode::masked)[3], 0);
    EXPECT_EQ(m.regionPixel(ImageMode::masked)[3], 0);
}

TEST(PixelMasks, MaskModeWithoutMaskIsTransparent) {
    Doc doc(256, 256);
    doc.blocks(kOff, kLayer, gridAttr(256, 256), grid(1));
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    Image img;
    // A missing mask is not an error: the read succeeds with a full-size transparent image.
    ASSERT_TRUE(l.file.layerImage(0, ImageMode::mask, img));
    // The size is asserted first because all_of is also true for an empty range.
    ASSERT_EQ(img.pixels.size(), 256u * 256u * 4u);
    EXPECT_TRUE(std::all_of(img.pixels.begin(), img.pixels.end(), [](uint8_t v) { return v == 0; }));
}

// The direct path writes every byte of memory it did not zero itself, and
// gives the Image path's pixels in BGRA order.
Bytes throughInto(const OrvelFile& f, int32_t index, ImageMode mode) {
    Bytes out;
    const bool ok = f.layerImageInto(index, mode, PixelOrder::bgra, [&](size_t n) {
        // Every byte starts as 0xEE, so one that the direct path leaves unwritten shows up when
        // the result is compared with the Image path.
        out.assign(n, 0xEE);
        return out.data();
    });
    EXPECT_TRUE(ok);
    // Swapping bytes 0 and 2 of each pixel turns BGRA back into RGBA, so the result compares
    // directly with Image pixels.
    for (size_t i = 0; i + 4 <= out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

// rect (canvas coordinates) of layer 0's image, whose frame is the canvas;
// transparent outside it.
Bytes cropOf(const Image& img, const Rect& rect) {
    // Starts transparent and copies only what lies on the canvas. For {-5, -7, 40, 30} the first
    // five columns and seven rows stay zero, and canvas pixel (0, 0) lands at (5, 7).
    Bytes out(size_t(rect.width) * rect.height * 4, 0);
    for (int64_t y = 0; y < rect.height; ++y)
        for (int64_t x = 0; x < rect.width; ++x) {
            // Coordinates are signed 64-bit and the image size is cast to match. Compared as
            // unsigned, a negative position would look like a huge one.
            const int64_t cx = rect.x + x, cy = rect.y + y;
            if (cx < 0 || cy < 0 || cx >= int64_t(img.width) || cy >= int64_t(img.height)) continue;
            std::memcpy(&out[size_t(y * rect.width + x) * 4], &img.pixels[size_t(cy * img.width + cx) * 4], 4);
        }
    return out;
}

// The region's direct path: every byte written, BGRA turned back to RGBA.
Bytes regionThroughInto(const OrvelFile& f, const Rect& rect, ImageMode mode) {
    Bytes out;
    const bool ok = f.layerRegionInto(0, rect, mode, PixelOrder::bgra, [&](size_t n) {
        out.assign(n, 0xEE);
        return out.data();
    });
    EXPECT_TRUE(ok);
    for (size_t i = 0; i + 4 <= out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

// Both paths of the whole read agree, and every rectangle of either region
// path is the crop of the whole read; the compositor's reads keep the
// alphas apart rightly.
void expectPathsAgree(const Doc& doc) {
    Loaded l(doc);
    ASSERT_TRUE(l.ok);
    expectAlphasKept(l.file);
    const int32_t w = int32_t(l.file.pixelWidth()), h = int32_t(l.file.pixelHeight());
    const std::vector<Rect> rects{{0, 0, w, h},         {-5, -7, 40, 30},     {w - 20, 3, 50, 9},
                                  {100, h - 4, 300, 8}, {w - 1, h - 1, 2, 2}, {120, 90, 200, 150},
                                  {w + 3, 0, 5, 5},     {-9, -9, w + 20, h + 20}};
    for (ImageMode mode : {ImageMode::image, ImageMode::mask, ImageMode::masked}) {
        Image img;
        ASSERT_TRUE(l.file.layerImage(0, mode, img));
        EXPECT_EQ(throughInto(l.file, 0, mode), img.pixels) << int(mode);
        for (const Rect& r : rects) {
            Image region;
            ASSERT_TRUE(l.file.layerRegion(0, r, mode, region));
            EXPECT_EQ(region.pixels, cropOf(img, r)) << int(mode) << " at " << r.x << "," << r.y;
            EXPECT_EQ(regionThroughInto(l.file, r, mode), region.pixels) << int(mode);
        }
    }
}

TEST(PixelDirect, InitColourEmptyAndFailedBlocksAndAGridShortOfTheWidth) {
    Doc doc(600, 300);
    Attr a;
    a.width = 600;
    a.height = 300;
    a.cols = 2;  // the grid stops at x 512; the rest is initial colour
    a.rows = 2;
    a.init = true;
    a.initColor = 0x336699CC;
    // Block 1 is stored empty, and record 2 is replaced next by one that fails, so only blocks 0
    // and 3 bring pixels.
    std::vector<Bytes> records = grid(4, {1});
    records[2] = record({.index = 2, .raw = solid(1, 1, 1, 1), .beDelta = 1});  // fails
    doc.blocks(kOff, kLayer, a, records);
    Attr m = gridAttr(600, 300);
    m.channels = 0;
    // The mask has the full 3 x 2 grid while the image has 2 x 2, so the same index means
    // different places: block 3 is column 0 of row 1 in the mask but column 1 of row 1 in the
    // image. A read that used one grid for both rasters would misplace it.
    doc.blocks(kMask, kLayer, m, {record({.index = 0, .raw = Bytes(65536, 99)}), record({.index = 1}),
                                  record({.index = 2}), record({.index = 3, .raw = Bytes(65536, 7)}),
                                  record({.index = 4}), record({.index = 5})});
    doc.layer(kLayer, kOff, kMask);
    expectPathsAgree(doc);
    Loaded l(doc);
    Image img;
    ASSERT_TRUE(l.file.layerImage(0, ImageMode::image, img));
    // The probes take the cases in turn: x 599 is beyond the grid, (300, 10) is in empty block 1
    // and (10, 290) in failed block 2, all three keeping the initial colour. (300, 290) is in
    // block 3, which decodes.
    EXPECT_EQ(at(img.pixels, 600, 599, 0), (std::vector<int>{0x33, 0x66, 0x99, 0xCC}));
    EXPECT_EQ(at(img.pixels, 600, 300, 10), (std::vector<int>{0x33, 0x66, 0x99, 0xCC}));
    EXPECT_EQ(at(img.pixels, 600, 10, 290), (std::vector<int>{0x33, 0x66, 0x99, 0xCC}));
    EXPECT_EQ(at(img.pixels, 600, 300, 290), colourOf(3));
}

TEST(PixelDirect, IrregularBlocksKeepTheirOwnPlacement) {
    // Block 1 is 128 wide: it lands at x 128 (column times its own width), over block 0's right half.
    Doc doc(512, 256);
    Attr a = gridAttr(512, 256);
    a.init = true;
    a.initColor = 0x808080FF;
    doc.blocks(kOff, kLayer, a,
               {record({.index = 0, .raw = solid(1, 2, 3, 255)}),
                record({.index = 1, .raw = solid(4, 5, 6, 255, 128, 256), .width = 128, .height = 256})});
    doc.layer(kLayer, kOff);
    expectPathsAgree(doc);
    Loaded l(doc);
    Image img;
    ASSERT_TRUE(l.file.layerImage(0, ImageMode::image, img));
    // (Row 100: in a 128-wide four-channel block the first colour rows share bytes with alpha.)
    EXPECT_EQ(at(img.pixels, 512, 127, 100), (std::vector<int>{1, 2, 3, 255}));
    EXPECT_EQ(at(img.pixels, 512, 128, 100), (std::vector<int>{4, 5, 6, 255}));
    // Block 0 ends at x 255, and so does block 1 at its own placement (128 + 128). Nothing covers
    // the right half, which keeps the initial colour.
    EXPECT_EQ(at(img.pixels, 512, 300, 100), (std::vector<int>{0x80, 0x80, 0x80, 0xFF}));
}

TEST(PixelDirect, TransparentLayerWithoutInitColour) {
    Doc doc(300, 260);
    // Blocks 0 and 3 are empty and there is no initial colour, so the direct path has to write
    // zeros over its 0xEE buffer there. The layer has no mask either, so mask mode must come out
    // wholly transparent.
    doc.blocks(kOff, kLayer, gridAttr(300, 260), grid(4, {0, 3}));
    doc.layer(kLayer, kOff);
    expectPathsAgree(doc);
}

// The grey layouts keep their alphas apart too: bit planes and byte planes.
TEST(PixelDirect, GreyLayoutsKeepTheirAlphasApart) {
    Bytes bits(2 * 8192, 0), bytes(2 * 65536, 0);
    for (size_t i = 0; i < 8192; ++i) bits[i] = uint8_t(i * 37), bits[8192 + i] = uint8_t(i * 11);
    for (size_t i = 0; i < 65536; ++i) bytes[i] = uint8_t(i * 7), bytes[65536 + i] = uint8_t(i);
    const struct {
        const char* name;
        Attr attr;
        Bytes raw;
    } cases[] = {{"bit planes", {.channels = 1, .bitDepth = 1, .planeBytes = 8192}, bits},
                 {"byte planes", {.channels = 1, .bitDepth = 8, .planeBytes = 65536}, bytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc(256, 256);
        doc.blocks(kOff, kLayer, c.attr, {record({.index = 0, .raw = c.raw})});
        doc.layer(kLayer, kOff);
        expectPathsAgree(doc);
    }
}

// A thumbnail scaled to the layer's size keeps its alphas apart as it scales.
TEST(PixelDirect, ScaledReadKeepsItsAlphasApart) {
    Doc doc(300, 260);
    doc.blocks(kOff, kLayer, gridAttr(300, 260), grid(4, {3}));
    doc.layer(kLayer, kOff);
    Loaded l(doc);
    ASSERT_TRUE(l.ok);
    pixels::PixelSource s;
    s.status = pixels::Status::ok;
    ASSERT_EQ(pixels::openOffscreen(l.file, kOff, s.offscreen), pixels::Status::ok);
    s.scaled = true;
    s.width = 123;
    s.height = 517;
    const pixels::Window win{5, 9, 123, 517};
    std::vector<uint8_t> out(size_t(win.width()) * win.height() * 4), alpha(size_t(win.width()) * win.height(), 0x77);
    pixels::Reader rd(l.file);
    pixels::readSource(rd, s, win,
                       pixels::Rows{out.data(), size_t(win.width()) * 4, PixelOrder::rgba, false, alpha.data(), win.width()});
    size_t wrong = 0, seen = 0;
    for (size_t i = 0; i < alpha.size(); ++i) {
        wrong += alpha[i] != out[4 * i + 3];
        seen += out[4 * i + 3] != 0;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, alpha.size());  // the empty block's part is transparent
}

TEST(PixelDirect, FolderAndBadIndex) {
    Doc doc(64, 64);
    doc.blocks(kOff, kLayer, gridAttr(64, 64), grid(1));
    doc.layer(kLayer, kOff);
    doc.sql("INSERT INTO Layer (MainId, LayerName, LayerFolder) VALUES (3, 'F', 1);");
    // Links the folder behind layer 2, so the layer list reaches it and gives it index 1.
    doc.sql("UPDATE Layer SET LayerNextIndex=3 WHERE MainId=2;");
    Loaded l(doc);
    ASSERT_EQ(l.file.layers().size(), 2u);
    // Starts at 1 so that the 0 checked below proves the callback ran and was asked for zero
    // bytes. Its null pointer is accepted, since there is nothing to write.
    size_t asked = 1;
    EXPECT_TRUE(l.file.layerImageInto(1, ImageMode::masked, PixelOrder::bgra, [&](size_t n) {
        asked = n;
        return nullptr;
    }));
    EXPECT_EQ(asked, 0u);
    Image img;
    // A folder has no raster of its own, yet reading it succeeds with an empty image. Only an
    // index outside the list fails, as 2 and -1 do below.
    EXPECT_TRUE(l.file.layerImage(1, ImageMode::mask, img));
    EXPECT_EQ(img.width, 0u);
    EXPECT_TRUE(img.pixels.empty());
    EXPECT_FALSE(l.file.layerImage(2, ImageMode::masked, img));
    EXPECT_FALSE(l.file.layerImageInto(-1, ImageMode::masked, PixelOrder::bgra, [](size_t) { return nullptr; }));
}

}  // namespace
}  // namespace orvel::testing::px
