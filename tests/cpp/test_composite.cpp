// The fast compositor against the plain algorithm on generated layer trees,
// plus the cases where the walk itself is at stake (deep nesting, loops).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "orvel/detail/byteorder.hpp"
#include "render/compositor.hpp"

namespace {

using orvel::Image;
using orvel::LayerInfo;
using Bytes = std::vector<uint8_t>;

// An in-memory layer tree.
struct FakeDoc final : orvel::render::LayerSource {
    // Stands for the top level and belongs to no layer, since layer ids are handed out from 100
    // upwards.
    int64_t root = 1;
    int64_t nextId = 100;
    // Layers refer to their parent and children by index into this list, so entries must not be
    // removed or reordered once added.
    std::vector<LayerInfo> list;
    std::vector<int32_t> top;
    std::map<int64_t, int32_t> byId;
    std::map<int64_t, Image> pix, masks;
    std::map<int64_t, Bytes> filters;

    const std::vector<LayerInfo>& layers() const override { return list; }
    // An unknown id gives null, whereas a known layer without children gives an empty list. The
    // pointer leads into the document, and adding a layer may leave it dangling.
    const std::vector<int32_t>* childrenOf(int64_t id) const override {
        if (id == root) return &top;
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : &list[size_t(it->second)].children;
    }
    // A layer without an entry in pix plays the part of a failed read, which the generator brings
    // about on purpose.
    bool pixels(const LayerInfo& l, Image& out) const override {
        auto it = pix.find(l.mainId);
        if (it == pix.end()) return false;
        out = it->second;
        return true;
    }
    bool mask(const LayerInfo& l, Image& out) const override {
        // Both the flag and an image are needed; a layer may claim a mask that has no image, and
        // then the read fails.
        auto it = masks.find(l.mainId);
        if (!l.hasMask || it == masks.end()) return false;
        out = it->second;
        return true;
    }
    bool filterRecord(const LayerInfo& l, Bytes& out) const override {
        auto it = filters.find(l.mainId);
        // Eight bytes hold the two leading words of a record, so anything shorter counts as having
        // no record.
        if (it == filters.end() || it->second.size() < 8) return false;
        out = it->second;
        return true;
    }

    // With regions on, stored pixels and masks are also offered by rectangle.
    bool regions = false;
    // Pixels and masks share one id space for rectangle reads: a mask's id is its layer's plus
    // 2^40, far above the ids handed out here, so region() can tell them apart by size alone.
    static constexpr int64_t kMaskIds = int64_t(1) << 40;
    // Returns 0 when the image can't be read by rectangle. The size comes from the stored image
    // and not from the layer's bounds, which several tests leave at zero.
    int64_t regionSource(const LayerInfo& l, bool mask, uint32_t& w, uint32_t& h) const override {
        if (!regions || (mask && !l.hasMask)) return 0;
        const auto& images = mask ? masks : pix;
        auto it = images.find(l.mainId);
        if (it == images.end()) return 0;
        w = it->second.width;
        h = it->second.height;
        return mask ? l.mainId + kMaskIds : l.mainId;
    }
    bool region(int64_t id, const orvel::Rect& r, Image& out) const override {
        const Image& src = id >= kMaskIds ? masks.at(id - kMaskIds) : pix.at(id);
        // A rectangle reaching outside the image fails the test here, so callers must clip to the
        // image before they ask.
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && uint32_t(r.x + r.width) <= src.width &&
                    uint32_t(r.y + r.height) <= src.height);
        out.width = uint32_t(r.width);
        out.height = uint32_t(r.height);
        // The caller may pass an image that still holds an earlier rectangle, and the rows below
        // are appended, so the old bytes must go first.
        out.pixels.clear();
        for (int32_t y = r.y; y < r.y + r.height; ++y) {
            const uint8_t* row = &src.pixels[(size_t(y) * src.width + size_t(r.x)) * 4];
            out.pixels.insert(out.pixels.end(), row, row + size_t(r.width) * 4);
        }
        return true;
    }

    // With painted on (and regions), a rectangle of pixels (not of a mask)
    // reports the box of its pixels that are not transparent black, and
    // everything outside that box is filled with bytes that would show if it
    // were drawn.
    bool painted = false;
    bool paintedRegion(int64_t id, const orvel::Rect& r, Image& out, orvel::Rect& box) const override {
        if (!region(id, r, out)) return false;
        // Without painted, the whole rectangle is reported as drawn, so every byte in it counts.
        box = orvel::Rect{0, 0, r.width, r.height};
        if (!painted) return true;
        // The box starts inside out, so the first pixel found sets all four sides. In a 4 x 1
        // rectangle where just pixel 2 has content, it ends as x0 = 2, x1 = 3, a box one pixel
        // wide.
        int32_t x0 = r.width, y0 = r.height, x1 = 0, y1 = 0;
        for (int32_t y = 0; y < r.height; ++y)
            for (int32_t x = 0; x < r.width; ++x) {
                const uint8_t* p = &out.pixels[(size_t(y) * size_t(r.width) + size_t(x)) * 4];
                // All four bytes must be zero for a pixel to be left out. One with alpha 0 but
                // some colour still counts as painted.
                if ((p[0] | p[1] | p[2] | p[3]) == 0) continue;
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
            }
        // If no pixel was found, x0 is still the width and x1 still 0, which gives the empty box.
        box = x0 < x1 ? orvel::Rect{x0, y0, x1 - x0, y1 - y0} : orvel::Rect{};
        for (int32_t y = 0; y < r.height; ++y)
            for (int32_t x = 0; x < r.width; ++x)
                if (x < box.x || x >= box.x + box.width || y < box.y || y >= box.y + box.height)
                    std::memset(&out.pixels[(size_t(y) * size_t(r.width) + size_t(x)) * 4], 0xEE, 4);
        return true;
    }

    // With workers on (and regions), a render may share its tiles out: each
    // worker reads the same rectangles through a view of this document.
    bool workers = false;
    struct Worker final : orvel::render::LayerSource {
        explicit Worker(const FakeDoc& d) : doc(d) {}
        // A reference, not a copy: the document must outlive its workers. Their calls read its
        // containers without changing them, so the document must stay as it is while a render
        // runs.
        const FakeDoc& doc;
        const std::vector<LayerInfo>& layers() const override { return doc.layers(); }
        const std::vector<int32_t>* childrenOf(int64_t id) const override { return doc.childrenOf(id); }
        // Whole images and filter records are refused here, so a render has to fetch what it needs
        // of them through the document itself and leave its workers to read rectangles.
        bool pixels(const LayerInfo&, Image&) const override { return false; }
        bool mask(const LayerInfo&, Image&) const override { return false; }
        bool filterRecord(const LayerInfo&, Bytes&) const override { return false; }
        bool region(int64_t id, const orvel::Rect& r, Image& out) const override { return doc.region(id, r, out); }
        bool paintedRegion(int64_t id, const orvel::Rect& r, Image& out, orvel::Rect& box) const override {
            return doc.paintedRegion(id, r, out, box);
        }
    };
    std::unique_ptr<orvel::render::LayerSource> worker(orvel::pixels::HugeSlab*) const override {
        if (!workers) return nullptr;
        return std::make_unique<Worker>(*this);
    }

    // Appends a layer under parent (-1: the top level) and returns its index.
    int32_t add(int32_t parent, LayerInfo l) {
        // The caller's id is overwritten, so whoever stores pixels, masks or a filter for the
        // layer must look its id up through the returned index.
        l.mainId = nextId++;
        l.parent = parent;
        const auto i = int32_t(list.size());
        // The append comes before the parent's children are touched because it may move the whole
        // list; a reference to the parent taken earlier would dangle.
        list.push_back(l);
        byId[l.mainId] = i;
        (parent < 0 ? top : list[size_t(parent)].children).push_back(i);
        return i;
    }
};

// A visible layer at full opacity, which is 256 and not 255. The bounds give a position but no
// size, and the tests that use such layers still expect their pixels to be drawn, so the size must
// come from the image.
LayerInfo raster(int32_t x = 0, int32_t y = 0) {
    LayerInfo l;
    l.visibility = 1;
    l.opacity = 256;
    l.bounds = {x, y, 0, 0};
    return l;
}

LayerInfo folder(int64_t mode = 0) {
    LayerInfo l = raster();
    l.isFolder = true;
    l.folder = 1;
    l.composite = mode;
    return l;
}

// A width or height of 0 gives an image without pixels, which is a valid input for the compositor.
Image fill(uint32_t w, uint32_t h, std::array<uint8_t, 4> px) {
    Image im;
    im.width = w;
    im.height = h;
    for (uint32_t i = 0; i < w * h; ++i) im.pixels.insert(im.pixels.end(), px.begin(), px.end());
    return im;
}

// The fast compositor with its tiles shared out between threads.
Image runThreaded(const FakeDoc& doc, Image start, uint32_t tile, unsigned threads) {
    // The nesting check is a separate step that has to come before compositeChecked, which goes by
    // its result. The canvas then points into this function's own copy of start, leaving the
    // caller's image as it was.
    orvel::render::checkNesting(doc, doc.root);
    orvel::render::compositeChecked(doc, doc.root,
                                    orvel::render::Canvas{start.pixels.data(), start.width, start.height},
                                    tile, orvel::Work{threads, {}});
    return start;
}

// start is taken by value, so one start image can serve many runs and their results can be
// compared. The tile size has no bearing on the plain algorithm.
Image run(const FakeDoc& doc, Image start, bool fast, uint32_t tile = orvel::render::kTileSize) {
    if (fast)
        orvel::render::compositeFast(doc, doc.root, start, tile);
    else
        orvel::render::compositeReference(doc, doc.root, start);
    return start;
}

// Random content with many edge alphas and colours.
class Generator {
public:
    // The same seed gives the same sequence of draws, so the seed in a failure message is enough
    // to rebuild its tree. An added or moved draw changes everything generated after it.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // n must be at least 1, since the range runs from 0 to n - 1. This is why callers add 1 to
    // sizes that may be 0.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }

    uint8_t edgeByte() {
        static const uint8_t edges[] = {0, 1, 127, 128, 254, 255};
        // Half the draws go to the ends and the middle of the byte range, where rounding and
        // shortcuts are likeliest to differ.
        return chance(50) ? edges[pick(6)] : uint8_t(pick(256));
    }

    Image pixels(uint32_t w, uint32_t h) {
        Image im;
        im.width = w;
        im.height = h;
        // Blobs of colour over transparency, like painted layers.
        const int cx = pick(int(w) + 1), cy = pick(int(h) + 1), r = 1 + pick(int(w + h) / 2 + 1);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const int dx = int(x) - cx, dy = int(y) - cy;
                const bool inside = dx * dx + dy * dy < r * r;
                uint8_t a = 0;
                // Inside the blob most pixels are opaque; outside it a few stray ones appear, so
                // opaque runs are broken in places.
                if (inside) a = chance(60) ? 255 : edgeByte();
                else if (chance(5)) a = edgeByte();
                // Colour bytes are drawn whatever the alpha, so a transparent pixel mostly carries
                // colour too. That shows up a path which wrongly lets such colour through or drops
                // it.
                im.pixels.push_back(edgeByte());
                im.pixels.push_back(edgeByte());
                im.pixels.push_back(edgeByte());
                im.pixels.push_back(a);
            }
        return im;
    }

    int64_t mode() {
        // Repeated entries act as weights: 0, 10 and 12 each stand three times. The numbers -1 and
        // 1000 lie outside the range of modes, to check that both compositors treat them alike.
        static const int64_t modes[] = {0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,   12, 13,
                                        14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,   30, 35,
                                        36, 37, -1, 1000, 10, 12, 10, 12};
        return modes[pick(int(sizeof modes / sizeof modes[0]))];
    }

    int64_t opacity() {
        // Full opacity is the commonest value, and -7, 300 and 1 << 20 fall outside 0 to 256, so
        // both compositors must bring such values into range in the same way.
        static const int64_t values[] = {256, 256, 256, 255, 128, 0, 1, -7, 300, 1 << 20};
        return chance(20) ? pick(257) : values[pick(10)];
    }

    Bytes filter() {
        // A record is a big-endian kind, a big-endian payload length and then the payload.
        // Negative settings are stored as their two's complement bits.
        Bytes r;
        auto u32 = [&](uint32_t v) { orvel::detail::appendBe32(r, v); };
        switch (pick(8)) {
            case 0: u32(6); u32(0); break;
            case 1: u32(1); u32(4); u32(uint32_t(pick(600) - 300)); break;
            case 2: u32(4); u32(12); u32(uint32_t(pick(800) - 400)); u32(0); u32(0); break;
            case 3: u32(8); u32(4); u32(uint32_t(pick(300) - 20)); break;
            case 4:
                u32(3); u32(14);
                // These 14 bytes match the length written just before and must be kept in step
                // with it.
                for (uint8_t b : {0, 3, 0, 0, 0, 0, 128, 0, 192, 0, 255, 255, 255, 255}) r.push_back(b);
                break;
            case 5: u32(1); u32(0xFFFFFFFF); break;  // a length that lies
            // At 8 bytes the record is long enough for filterRecord to hand it out, so the
            // compositor itself has to cope with a length of 0xFFFFFFFF and no payload behind it.
            case 6: u32(uint32_t(pick(12))); u32(4); u32(50); break;
            // Kinds 0 to 11 come with one 4-byte setting whether or not it suits them, so a
            // payload of the wrong size is met as well.
            default: u32(6); break;                   // too short: no effect
        }
        return r;
    }

    // Fills one level and calls itself for each folder. Folders are made at depths 0 to 3, so the
    // deepest layers are at depth 4 and the recursion ends there.
    void tree(FakeDoc& doc, int32_t parent, int depth, uint32_t w, uint32_t h) {
        const int count = 1 + pick(depth == 0 ? 6 : 4);
        for (int i = 0; i < count; ++i) {
            const int kind = pick(100);
            LayerInfo l = raster();
            l.visibility = chance(10) ? 0 : 1;
            l.opacity = opacity();
            l.clipping = chance(35) ? 1 : 0;
            l.composite = mode();
            // At depth 4 a draw below 22 falls through to the filter case, so about a third of the
            // layers at the deepest level are filters instead of a tenth.
            if (kind < 22 && depth < 4) {
                l.isFolder = true;
                l.folder = 1;
                if (chance(45)) l.composite = 30;
                l.hasMask = chance(20);
                // The flags must be final before this call because add() stores a copy. Afterwards
                // the layer is reached by index, since the recursive call grows the list and may
                // move it.
                const int32_t f = doc.add(parent, l);
                if (l.hasMask) doc.masks[doc.list[size_t(f)].mainId] = fill(w, h, {0, 0, 0, 0});
                tree(doc, f, depth + 1, w, h);
                continue;
            }
            if (kind < 32) {
                l.isFilter = true;
                const int32_t f = doc.add(parent, l);
                doc.filters[doc.list[size_t(f)].mainId] = filter();
                continue;
            }
            // Positions run from -8 to 7 past the canvas edge and sizes from 0 to 9 more than the
            // canvas, so layers may be cut by any side, lie wholly outside or be empty.
            l.bounds.x = pick(int(w) + 16) - 8;
            l.bounds.y = pick(int(h) + 16) - 8;
            const uint32_t pw = uint32_t(pick(int(w) + 10)), ph = uint32_t(pick(int(h) + 10));
            l.bounds.width = int32_t(pw);
            l.bounds.height = int32_t(ph);
            l.hasMask = chance(25);
            const int32_t at = doc.add(parent, l);
            const int64_t id = doc.list[size_t(at)].mainId;
            // Draws of 32 to 35 leave the layer without pixels.
            if (kind >= 36) doc.pix[id] = pixels(pw, ph);  // otherwise the read fails
            // About a fifth of the masked layers get no image, so their mask read fails although
            // the flag is set. The others get a mask whose size has nothing to do with the
            // layer's.
            if (l.hasMask && chance(80)) {
                Image m = pixels(uint32_t(pick(int(w) + 5)), uint32_t(pick(int(h) + 5)));
                doc.masks[id] = m;
            }
        }
    }

    Image start(uint32_t w, uint32_t h) {
        if (chance(50)) return fill(w, h, {0, 0, 0, 0});
        return pixels(w, h);  // compositeInto onto an image that already holds pixels
    }

private:
    std::mt19937 rng_;
};

TEST(Composite, FastEqualsPlainOnRandomTrees) {
    for (uint32_t seed = 1; seed <= 500; ++seed) {
        Generator g(seed);
        // Canvases are at most 32 x 22 pixels, so a tile of 256 takes in the whole canvas, 7 and 3
        // cut through layers, and 1 makes every pixel a tile of its own.
        const uint32_t w = 3 + uint32_t(g.pick(30)), h = 3 + uint32_t(g.pick(20));
        FakeDoc doc;
        g.tree(doc, -1, 0, w, h);
        const Image start = g.start(w, h);
        // The plain result is worked out once, and every way of reading and tiling is held against
        // the same bytes.
        const Image plain = run(doc, start, false);
        // Whole reads and rectangle reads, one tile and many (with edges inside the layers).
        for (bool regions : {false, true}) {
            doc.regions = regions;
            for (uint32_t tile : {256u, 7u, 3u, 1u})
                ASSERT_EQ(run(doc, start, true, tile).pixels, plain.pixels)
                    << "seed " << seed << " regions " << regions << " tile " << tile;
        }
    }
}

TEST(Composite, FastEqualsPlainOnLargerCanvases) {
    for (uint32_t seed = 1000; seed < 1012; ++seed) {
        Generator g(seed);
        // Widths of 200 to 349 let the 256 tile split some canvases and not others, while heights
        // stay below 256. Tiles of 37 don't line up with the 64 grid, which moves the seams
        // elsewhere.
        const uint32_t w = 200 + uint32_t(g.pick(150)), h = 150 + uint32_t(g.pick(100));
        FakeDoc doc;
        g.tree(doc, -1, 0, w, h);
        const Image start = fill(w, h, {0, 0, 0, 0});
        const Image plain = run(doc, start, false);
        for (bool regions : {false, true}) {
            doc.regions = regions;
            for (uint32_t tile : {256u, 64u, 37u})
                ASSERT_EQ(run(doc, start, true, tile).pixels, plain.pixels)
                    << "seed " << seed << " regions " << regions << " tile " << tile;
        }
    }
}

// Tiles shared out between threads, each worker reading rectangles on its own,
// make the same bytes as the plain algorithm; so does a rectangle of the
// canvas drawn on its own (the crop of the whole).
TEST(Composite, ThreadedEqualsPlainOnRandomTrees) {
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        Generator g(seed);
        const uint32_t w = 3 + uint32_t(g.pick(60)), h = 3 + uint32_t(g.pick(40));
        FakeDoc doc;
        g.tree(doc, -1, 0, w, h);
        const Image start = g.start(w, h);
        const Image plain = run(doc, start, false);
        doc.regions = doc.workers = true;
        // Fewer tiles than threads (16, and 8 or 2 on a one-tile canvas) split each tile into bands.
        for (uint32_t tile : {256u, 7u, 3u})
            for (unsigned threads : {1u, 2u, 3u, 8u, 16u})
                ASSERT_EQ(runThreaded(doc, start, tile, threads).pixels, plain.pixels)
                    << "seed " << seed << " tile " << tile << " threads " << threads;
        // A rectangle inside the canvas, drawn onto the matching crop of the start.
        const uint32_t x = uint32_t(g.pick(int(w))), y = uint32_t(g.pick(int(h)));
        const uint32_t rw = 1 + uint32_t(g.pick(int(w - x))), rh = 1 + uint32_t(g.pick(int(h - y)));
        Image part = start;
        orvel::render::Canvas canvas{part.pixels.data() + (size_t(y) * w + x) * 4, rw, rh, orvel::PixelOrder::rgba,
                                     x, y, size_t(w) * 4};
        orvel::render::compositeChecked(doc, doc.root, canvas, 5, orvel::Work{2, {}});
        for (uint32_t yy = y; yy < y + rh; ++yy)
            for (uint32_t xx = x; xx < x + rw; ++xx)
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(part.pixels[(size_t(yy) * w + xx) * 4 + k], plain.pixels[(size_t(yy) * w + xx) * 4 + k])
                        << "seed " << seed << " at " << xx << "," << yy;
    }
}

// Layers read by rectangles that report the box they paint (the rest left
// unwritten): transparent black cut out of their edges and middles, and
// some layers transparent throughout, so that boxes shrink, split a tile
// and vanish, under clipping, masks, folders and the premultiplied modes
// (whose transparent pixels still clear what lies under them).
TEST(Composite, PaintedBoxesEqualPlainOnRandomTrees) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        Generator g(seed);
        const uint32_t w = 3 + uint32_t(g.pick(60)), h = 3 + uint32_t(g.pick(40));
        FakeDoc doc;
        g.tree(doc, -1, 0, w, h);
        // The cuts must be made before the plain run, so that both sides see the same pixels. They
        // write all four bytes as zero because a transparent pixel with leftover colour would
        // still widen a painted box.
        for (auto& [id, image] : doc.pix) {
            // Only the pixels inside [kx0, kx1) x [ky0, ky1) keep their bytes.
            const bool none = g.chance(15);
            // The start may equal the image's width or height, which leaves nothing to keep; the +
            // 1 also lets images of size 0 through pick().
            const uint32_t kx0 = uint32_t(g.pick(int(image.width) + 1)), ky0 = uint32_t(g.pick(int(image.height) + 1));
            const uint32_t kx1 = kx0 + uint32_t(g.pick(int(image.width - kx0) + 1));
            const uint32_t ky1 = ky0 + uint32_t(g.pick(int(image.height - ky0) + 1));
            for (uint32_t y = 0; y < image.height; ++y)
                for (uint32_t x = 0; x < image.width; ++x)
                    if (none || x < kx0 || x >= kx1 || y < ky0 || y >= ky1)
                        std::memset(&image.pixels[(size_t(y) * image.width + x) * 4], 0, 4);
        }
        const Image start = g.start(w, h);
        const Image plain = run(doc, start, false);
        // The painted flag has an effect just in rectangle reads, so regions has to be on with it.
        doc.regions = doc.painted = true;
        for (uint32_t tile : {256u, 7u, 3u})
            ASSERT_EQ(run(doc, start, true, tile).pixels, plain.pixels) << "seed " << seed << " tile " << tile;
        doc.workers = true;
        for (unsigned threads : {1u, 3u})
            ASSERT_EQ(runThreaded(doc, start, 5, threads).pixels, plain.pixels)
                << "seed " << seed << " threads " << threads;
    }
}

// Each folder holds the next; the innermost holds one half-transparent layer.
FakeDoc nested(int levels, bool alternate) {
    FakeDoc doc;
    int32_t parent = -1;
    // Each new folder's index becomes the parent of the next. With alternate set, the odd levels
    // take mode 30 and the even ones mode 0, so the two kinds of folder hold each other in turn.
    for (int i = 0; i < levels; ++i) parent = doc.add(parent, folder(alternate && i % 2 == 1 ? 30 : 0));
    // Placed at (1, 0) with 2 x 2 pixels, the layer covers columns 1 and 2 of rows 0 and 1 and
    // leaves column 0 alone.
    const int32_t l = doc.add(parent, raster(1, 0));
    doc.pix[doc.list[size_t(l)].mainId] = fill(2, 2, {200, 100, 50, 128});
    return doc;
}

TEST(Composite, FiftyNestedFoldersMatchThePlainAlgorithm) {
    for (bool alternate : {false, true}) {
        const FakeDoc doc = nested(50, alternate);
        // Transparent but not black, so the comparison also shows whether colour bytes under
        // untouched pixels are kept.
        const Image start = fill(4, 3, {9, 9, 9, 0});
        const Image fast = run(doc, start, true);
        EXPECT_EQ(fast.pixels, run(doc, start, false).pixels);
        // Bytes 4 to 7 are pixel (1, 0), the layer's first. Over a transparent backdrop it must
        // come through all 50 folders with its colour and its alpha of 128 unchanged.
        EXPECT_EQ(fast.pixels[4], 200);
        EXPECT_EQ(fast.pixels[7], 128);
    }
}

TEST(Composite, VeryDeepNestingNeedsNoStack) {
    // At 200000 levels, a walk that used a stack frame for each folder would be likely to run out
    // of stack. The document itself is a flat list of indices, so building and freeing it needs no
    // depth either.
    const FakeDoc doc = nested(200000, true);
    const Image out = run(doc, fill(4, 3, {0, 0, 0, 0}), true);
    EXPECT_EQ(out.pixels[4], 200);
    EXPECT_EQ(out.pixels[7], 128);
    // This is the alpha of pixel (0, 0), just left of the layer, which has to stay transparent.
    EXPECT_EQ(out.pixels[3], 0);
}

// Folder images are sized to what their layers cover: a deep nesting of a
// small layer on a large canvas stays small.
TEST(Composite, DeepNestingOnALargeCanvasStaysSmall) {
    // A full canvas takes 3000 x 2000 x 4 = 24 million bytes, so one such image for each of the
    // 20000 open folders would need about 480 GB.
    FakeDoc doc = nested(20000, false);
    doc.regions = true;
    Image out = fill(3000, 2000, {0, 0, 0, 0});
    orvel::render::compositeFast(doc, doc.root, out);
    EXPECT_EQ(out.pixels[4], 200);
    // The alpha of pixel (2, 1), the layer's last: together with the first pixel it shows that the
    // small folder images land in the right place.
    EXPECT_EQ(out.pixels[(3000 + 2) * 4 + 3], 128);
}

// A folder listed among its own children is drawn empty the second time.
TEST(Composite, FolderInsideItselfEnds) {
    for (int64_t mode : {0, 30}) {
        FakeDoc doc;
        const int32_t f = doc.add(-1, folder(mode));
        const int32_t l = doc.add(f, raster());
        doc.pix[doc.list[size_t(l)].mainId] = fill(3, 3, {10, 20, 30, 255});
        // The folder goes between its raster layer and the layer added next, so the walk meets it
        // while it is still open and must then carry on with the child that follows.
        doc.list[size_t(f)].children.push_back(f);
        // This layer gets no pixels, so its read fails; it is there to follow the repeated folder
        // with a layer in mode 12.
        const LayerInfo glow = [] {
            LayerInfo g = raster();
            g.composite = 12;
            return g;
        }();
        doc.add(f, glow);
        const Image start = fill(4, 4, {1, 2, 3, 0});
        const Image fast = run(doc, start, true);
        EXPECT_EQ(fast.pixels, run(doc, start, false).pixels) << mode;
        // The first layer is opaque and covers pixel (0, 0), so its red value of 10 shows that the
        // folder's first visit was drawn in full.
        EXPECT_EQ(fast.pixels[0], 10);
    }
}

TEST(Composite, UnknownParentDrawsNothing) {
    FakeDoc doc;
    const Image start = fill(2, 2, {1, 2, 3, 4});
    Image out = start;
    // The id is neither the root nor any layer's, so childrenOf gives null. That must leave the
    // image as it was, not clear it.
    orvel::render::compositeFast(doc, 12345, out);
    EXPECT_EQ(out.pixels, start.pixels);
}

}  // namespace
