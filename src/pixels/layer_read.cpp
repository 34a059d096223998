// Whole offscreens, rectangles of them, and a layer's pixels with its mask.
// Blocks are decoded straight into the result's rows; the result is
// allocated once at its final size.
#include <algorithm>
#include <cstring>

#include "db/sql.hpp"
#include "pixels/block_reader.hpp"

namespace orvel {

namespace {

// absent: no attribute or no source (a plain false of the library);
// refused: the file claims sizes we will not allocate or a grid that does not
// add up, which also fails the layer reads that would otherwise go transparent.
enum class Status { ok, absent, refused };

struct Reader {
    const OrvelFile& file;
    OrvelFile::PixelScratch& scratch;
    uint64_t& decoded;
};

// Memory being filled: rows of width * 4 bytes, RGBA or BGRA.
struct Surface {
    uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    bool bgra = false;
    bool zeroed = false;  // every byte is already 0
    size_t stride() const { return size_t(width) * 4; }
    size_t bytes() const { return stride() * height; }
};

bool tooManyPixels(uint64_t width, uint64_t height) { return width * height > kMaxImagePixels; }

// An offscreen we may read: its surface within the pixel limit and, when its
// blocks are to be walked, a block count that is its grid's.
Status acceptable(const OrvelFile& f, int64_t id, const OffscreenRecord*& record, bool& blocks) {
    record = f.attribute(id);
    if (record == nullptr) return Status::absent;
    const OffscreenAttr& a = record->attr;
    if (tooManyPixels(a.width, a.height)) return Status::refused;
    blocks = f.hasPixels(id);
    if (blocks && uint64_t(a.cols) * a.rows != a.block_sizes.size()) return Status::refused;
    return Status::ok;
}

// The offscreen's initial colour in the surface's channel order; false when
// it is transparent.
bool initialPixel(const Surface& s, const OffscreenAttr& a, uint8_t px[4]) {
    const uint32_t c = a.has_init_color ? a.init_color : 0;
    px[0] = uint8_t(c >> 24);
    px[1] = uint8_t(c >> 16);
    px[2] = uint8_t(c >> 8);
    px[3] = uint8_t(c);
    if (s.bgra) std::swap(px[0], px[2]);
    return c != 0;
}

// Pixels [x, x + w) of rows [y, y + h) become px.
void fillRect(Surface& s, size_t x, size_t y, size_t w, size_t h, const uint8_t px[4], bool transparent) {
    if (w == 0 || h == 0) return;
    uint8_t* first = s.data + y * s.stride() + x * 4;
    if (transparent) {
        for (size_t j = 0; j < h; ++j) std::memset(first + j * s.stride(), 0, w * 4);
        return;
    }
    for (size_t i = 0; i < w; ++i) std::memcpy(first + 4 * i, px, 4);
    for (size_t j = 1; j < h; ++j) std::memcpy(first + j * s.stride(), first, w * 4);
}

// Every pixel of s becomes the offscreen's initial colour, or transparent.
void fillInitial(Surface& s, const OffscreenAttr& a) {
    uint8_t px[4];
    const bool colour = initialPixel(s, a, px);
    if (!colour && s.zeroed) return;
    fillRect(s, 0, 0, s.width, s.height, px, !colour);
}

// Places each block that decodes at column i mod cols and row i div cols,
// counted in the block's own size, clipped to the surface (which has the
// offscreen's size); later blocks replace earlier ones.
void placeBlocks(Reader& rd, const OffscreenRecord& record, Surface& s) {
    const OffscreenAttr& a = record.attr;
    if (a.cols == 0) return;
    pixels::RawBlock b;
    for (uint32_t i = 0; i < a.block_sizes.size(); ++i) {
        if (!pixels::inflateBlock(rd.file, record, i, rd.scratch, b, rd.decoded) || b.empty) continue;
        const uint64_t x0 = uint64_t(i % a.cols) * b.width;
        const uint64_t y0 = uint64_t(i / a.cols) * b.height;
        if (x0 >= s.width || y0 >= s.height) continue;
        const uint32_t w = uint32_t(std::min<uint64_t>(b.width, s.width - x0));
        const uint32_t h = uint32_t(std::min<uint64_t>(b.height, s.height - y0));
        pixels::decodeRect(a, b, 0, 0, w, h, s.data + y0 * s.stride() + x0 * 4, s.stride(), s.bgra);
    }
}

// Every block with data has the attribute's block size, so each lands in its
// own grid cell and the cells tile the grid without overlap.
bool regularGrid(const OrvelFile& f, const OffscreenRecord& record) {
    const OffscreenAttr& a = record.attr;
    if (a.cols == 0 || a.block_width == 0 || a.block_height == 0) return false;
    pixels::RawBlock b;
    for (uint32_t i = 0; i < a.block_sizes.size(); ++i)
        if (pixels::locateBlock(f, record, i, b) && !b.empty &&
            (b.width != a.block_width || b.height != a.block_height))
            return false;
    return true;
}

// The whole read's result in s: the initial colour where no block decodes,
// the blocks elsewhere. On a regular grid each cell is written once, either
// decoded or filled, so fresh memory is touched by one pass only.
void fillAndPlace(Reader& rd, const OffscreenRecord& record, bool blocks, Surface& s) {
    const OffscreenAttr& a = record.attr;
    uint8_t px[4];
    const bool colour = initialPixel(s, a, px);
    if (!blocks || (!colour && s.zeroed) || !regularGrid(rd.file, record)) {
        fillInitial(s, a);
        if (blocks) placeBlocks(rd, record, s);
        return;
    }
    const uint64_t bw = a.block_width, bh = a.block_height;
    pixels::RawBlock b;
    for (uint32_t i = 0; i < a.block_sizes.size(); ++i) {
        const uint64_t x0 = (i % a.cols) * bw, y0 = (i / a.cols) * bh;
        if (x0 >= s.width || y0 >= s.height) continue;
        const uint32_t w = uint32_t(std::min<uint64_t>(bw, s.width - x0));
        const uint32_t h = uint32_t(std::min<uint64_t>(bh, s.height - y0));
        if (pixels::inflateBlock(rd.file, record, i, rd.scratch, b, rd.decoded) && !b.empty)
            pixels::decodeRect(a, b, 0, 0, w, h, s.data + y0 * s.stride() + x0 * 4, s.stride(), s.bgra);
        else
            fillRect(s, x0, y0, w, h, px, !colour);
    }
    // What the grid does not reach keeps the initial colour.
    const uint64_t gridW = std::min<uint64_t>(s.width, a.cols * bw);
    const uint64_t gridH = std::min<uint64_t>(s.height, uint64_t(a.rows) * bh);
    fillRect(s, gridW, 0, s.width - gridW, s.height, px, !colour);
    fillRect(s, 0, gridH, gridW, s.height - gridH, px, !colour);
}

Status readWhole(Reader& rd, int64_t id, std::vector<uint8_t>& bytes, uint32_t& width, uint32_t& height) {
    const OffscreenRecord* record = nullptr;
    bool blocks = false;
    const Status s = acceptable(rd.file, id, record, blocks);
    if (s != Status::ok) return s;
    const OffscreenAttr& a = record->attr;
    bytes.clear();
    bytes.resize(size_t(a.width) * a.height * 4);
    Surface out{bytes.data(), a.width, a.height, false, true};
    fillAndPlace(rd, *record, blocks, out);
    width = a.width;
    height = a.height;
    return Status::ok;
}

Status readWholeImage(Reader& rd, int64_t id, Image& image) {
    uint32_t w = 0, h = 0;
    const Status s = readWhole(rd, id, image.pixels, w, h);
    if (s == Status::ok) {
        image.width = w;
        image.height = h;
    }
    return s;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Status readRegion(Reader& rd, int64_t id, const Rect& rect, Image& image) {
    const OffscreenRecord* record = nullptr;
    bool blocks = false;
    if (rect.empty()) return Status::absent;
    const Status s = acceptable(rd.file, id, record, blocks);
    if (s != Status::ok) return s;
    if (tooManyPixels(uint64_t(rect.width), uint64_t(rect.height))) return Status::refused;
    const OffscreenAttr& a = record->attr;

    image.width = uint32_t(rect.width);
    image.height = uint32_t(rect.height);
    image.pixels.clear();
    image.pixels.resize(size_t(image.width) * image.height * 4);
    Surface out{image.pixels.data(), image.width, image.height, false, true};
    fillInitial(out, a);
    if (!blocks || a.block_width == 0 || a.block_height == 0) return Status::ok;

    // Block range of the overlap. Floor division keeps a rectangle that lies
    // wholly at negative coordinates from touching block row or column 0.
    const int64_t bw = a.block_width, bh = a.block_height;
    const int64_t rx0 = rect.x, ry0 = rect.y;
    const int64_t rx1 = rx0 + rect.width, ry1 = ry0 + rect.height;  // exclusive
    const int64_t firstRow = std::max<int64_t>(floorDiv(ry0, bh), 0);
    const int64_t lastRow = std::min<int64_t>(floorDiv(ry1 - 1, bh), int64_t(a.rows) - 1);
    const int64_t firstCol = std::max<int64_t>(floorDiv(rx0, bw), 0);
    const int64_t lastCol = std::min<int64_t>(floorDiv(rx1 - 1, bw), int64_t(a.cols) - 1);
    if (firstRow > lastRow || firstCol > lastCol) return Status::ok;

    const uint64_t count = a.block_sizes.size();
    pixels::RawBlock b;
    for (int64_t r = firstRow; r <= lastRow; ++r) {
        for (int64_t c = firstCol; c <= lastCol; ++c) {
            const uint64_t i = uint64_t(c) + uint64_t(r) * a.cols;
            if (i >= count) return Status::ok;  // indices only grow from here
            if (!pixels::inflateBlock(rd.file, *record, uint32_t(i), rd.scratch, b, rd.decoded) || b.empty)
                continue;
            const int64_t bx = c * bw, by = r * bh;
            const int64_t x0 = std::max(bx, rx0), x1 = std::min(bx + int64_t(b.width), rx1);
            const int64_t y0 = std::max(by, ry0), y1 = std::min(by + int64_t(b.height), ry1);
            if (x0 >= x1 || y0 >= y1) continue;
            pixels::decodeRect(a, b, uint32_t(x0 - bx), uint32_t(y0 - by), uint32_t(x1 - x0), uint32_t(y1 - y0),
                               out.data + size_t(y0 - ry0) * out.stride() + size_t(x0 - rx0) * 4, out.stride());
        }
    }
    return Status::ok;
}

// Nearest-neighbour scale of src to width x height.
void scaleNearest(const Image& src, uint32_t width, uint32_t height, Image& out) {
    out.width = width;
    out.height = height;
    out.pixels.assign(size_t(width) * height * 4, 0);
    if (src.width == 0 || src.height == 0) return;
    std::vector<uint32_t> xs(width);
    for (uint64_t x = 0; x < width; ++x) xs[x] = uint32_t(std::min<uint64_t>(x * src.width / width, src.width - 1));
    for (uint64_t y = 0; y < height; ++y) {
        const uint64_t sy = std::min<uint64_t>(y * src.height / height, src.height - 1);
        const uint8_t* row = src.pixels.data() + sy * src.width * 4;
        uint8_t* outRow = out.pixels.data() + y * width * 4;
        for (uint32_t x = 0; x < width; ++x) std::memcpy(outRow + 4 * size_t(x), row + 4 * size_t(xs[x]), 4);
    }
}

// The raster offscreen when it has blocks or a fill colour (it is read as a
// whole), else 0 and the next source is tried.
int64_t rasterSource(const OrvelFile& f, const LayerInfo& layer) {
    const int64_t t = f.topOffscreen(layer.mainId, false);
    if (t == 0) return 0;
    const OffscreenRecord* r = f.attribute(t);
    return r != nullptr && (f.hasPixels(t) || r->attr.has_init_color) ? t : 0;
}

// Raster offscreen, then the object raster (text), then the thumbnail.
Status layerSource(Reader& rd, const LayerInfo& layer, Image& image) {
    const OrvelFile& f = rd.file;
    const int64_t t = f.topOffscreen(layer.mainId, false);
    if (t == 0 || f.attribute(t) == nullptr) return Status::absent;
    if (const int64_t raster = rasterSource(f, layer)) return readWholeImage(rd, raster, image);

    const int64_t o = f.objectOffscreen(layer.mainId);
    if (o != 0 && layer.bounds.width > 0 && layer.bounds.height > 0) {
        const Status s = readWholeImage(rd, o, image);
        if (s != Status::absent) return s;
    }

    if (layer.renderThumbnail == 0) return Status::absent;
    const int64_t th =
        sql::scalar(f.db(), "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", layer.renderThumbnail);
    if (th == 0 || !f.hasPixels(th)) return Status::absent;
    Image thumb;
    const Status s = readWholeImage(rd, th, thumb);
    if (s != Status::ok) return s;
    const int32_t w = layer.bounds.width, h = layer.bounds.height;
    if (w <= 0 || h <= 0) {
        image = Image{};  // nothing to scale to
        return Status::ok;
    }
    if (tooManyPixels(uint64_t(w), uint64_t(h))) return Status::refused;
    scaleNearest(thumb, uint32_t(w), uint32_t(h), image);
    return Status::ok;
}

// The layer's mask offscreen when it has one with blocks, else 0.
int64_t usableMask(const OrvelFile& f, const LayerInfo& layer) {
    if (!layer.hasMask) return 0;
    const int64_t m = f.topOffscreen(layer.mainId, true);
    return m != 0 && f.hasPixels(m) ? m : 0;
}

// alpha = floor(mask alpha * alpha / 255) over the area both cover.
void applyMask(uint8_t* data, uint32_t width, uint32_t height, const Image& mask) {
    const uint32_t w = std::min(width, mask.width), h = std::min(height, mask.height);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* p = data + size_t(y) * width * 4;
        const uint8_t* m = mask.pixels.data() + size_t(y) * mask.width * 4;
        for (uint32_t x = 0; x < w; ++x) p[4 * x + 3] = uint8_t(unsigned(m[4 * x + 3]) * p[4 * x + 3] / 255);
    }
}

// The top left cw x ch pixels of out come from row(destination, y); every
// other byte of out becomes 0.
template <class Row>
void writeTopLeft(Surface& out, uint32_t cw, uint32_t ch, Row row) {
    for (uint32_t y = 0; y < out.height; ++y) {
        uint8_t* d = out.data + y * out.stride();
        size_t done = 0;
        // A source 0 pixels wide has no row to read (its buffer may be null).
        if (y < ch && cw > 0) {
            row(d, y);
            done = size_t(cw) * 4;
        }
        if (!out.zeroed) std::memset(d + done, 0, out.stride() - done);
    }
}

// Rows of src (RGBA) into the top left of out, the rest of out transparent.
void copyInto(const Image& src, Surface& out) {
    const uint32_t w = std::min(out.width, src.width), h = std::min(out.height, src.height);
    writeTopLeft(out, w, h, [&](uint8_t* d, uint32_t y) {
        const uint8_t* s = src.pixels.data() + size_t(y) * src.width * 4;
        if (!out.bgra) {
            std::memcpy(d, s, size_t(w) * 4);
            return;
        }
        for (uint32_t x = 0; x < w; ++x) {
            d[4 * x] = s[4 * x + 2];
            d[4 * x + 1] = s[4 * x + 1];
            d[4 * x + 2] = s[4 * x];
            d[4 * x + 3] = s[4 * x + 3];
        }
    });
}

// The mask as grey from its alpha, opaque, wherever both sizes reach.
void maskView(const Image& mask, Surface& out) {
    const uint32_t w = std::min(out.width, mask.width), h = std::min(out.height, mask.height);
    writeTopLeft(out, w, h, [&](uint8_t* d, uint32_t y) {
        const uint8_t* q = mask.pixels.data() + size_t(y) * mask.width * 4;
        for (uint32_t x = 0; x < w; ++x) {
            d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = q[4 * x + 3];
            d[4 * x + 3] = 255;
        }
    });
}

using Allocate = std::function<uint8_t*(size_t)>;

// The body of layerImage, into memory from allocate. The raster offscreen,
// when it is the layer's source and has the layer's size, is decoded straight
// into that memory; other sources go through one temporary.
Status layerInto(Reader& rd, const LayerInfo& layer, ImageMode mode, bool bgra, bool zeroed,
                 const Allocate& allocate) {
    const OrvelFile& f = rd.file;
    const int32_t w = layer.bounds.width, h = layer.bounds.height;
    if (w < 1 || h < 1) {
        allocate(0);
        return Status::ok;
    }
    if (tooManyPixels(uint64_t(w), uint64_t(h))) return Status::refused;
    Surface out{nullptr, uint32_t(w), uint32_t(h), bgra, zeroed};

    Image mask;
    Status maskStatus = Status::absent;
    const int64_t m = mode == ImageMode::image ? 0 : usableMask(f, layer);
    if (m != 0) maskStatus = readWholeImage(rd, m, mask);
    if (maskStatus == Status::refused) return Status::refused;

    if (mode == ImageMode::mask) {
        out.data = allocate(out.bytes());
        maskView(maskStatus == Status::ok ? mask : Image{}, out);
        return Status::ok;
    }

    const int64_t raster = rasterSource(f, layer);
    const OffscreenRecord* record = raster != 0 ? f.attribute(raster) : nullptr;
    if (record != nullptr && record->attr.width == out.width && record->attr.height == out.height) {
        bool blocks = false;
        const Status s = acceptable(f, raster, record, blocks);
        if (s == Status::refused) return s;
        out.data = allocate(out.bytes());
        fillAndPlace(rd, *record, blocks, out);
    } else {
        Image source;
        const Status s = layerSource(rd, layer, source);
        if (s == Status::refused) return s;
        out.data = allocate(out.bytes());
        copyInto(s == Status::ok ? source : Image{}, out);
    }
    if (mode == ImageMode::masked && maskStatus == Status::ok) applyMask(out.data, out.width, out.height, mask);
    return Status::ok;
}

}  // namespace

// Every read below checks, before and after it reads, that the file is still
// the one that was loaded (stillLoadedFile).
bool OrvelFile::readOffscreen(int64_t offscreenId, std::vector<uint8_t>& bytes, uint32_t& width,
                              uint32_t& height) const {
    if (!stillLoadedFile()) return false;
    Reader rd{*this, scratch(), blocksDecoded_};
    return finishFileRead(readWhole(rd, offscreenId, bytes, width, height) == Status::ok);
}

bool OrvelFile::readOffscreen(int64_t offscreenId, Image& image) const {
    if (!stillLoadedFile()) return false;
    Reader rd{*this, scratch(), blocksDecoded_};
    return finishFileRead(readWholeImage(rd, offscreenId, image) == Status::ok);
}

bool OrvelFile::readOffscreenRegion(int64_t offscreenId, const Rect& rect, Image& image) const {
    if (!stillLoadedFile()) return false;
    Reader rd{*this, scratch(), blocksDecoded_};
    return finishFileRead(readRegion(rd, offscreenId, rect, image) == Status::ok);
}

bool OrvelFile::layerPixels(const LayerInfo& layer, Image& image) const {
    if (!stillLoadedFile()) return false;
    Reader rd{*this, scratch(), blocksDecoded_};
    return finishFileRead(layerSource(rd, layer, image) == Status::ok);
}

// The layer's pixels in its bounds; false for a bad index and for sizes the
// file claims beyond the pixel limit or block counts off their grid.
bool OrvelFile::layerImage(int32_t index, ImageMode mode, Image& image) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    const LayerInfo& layer = layers_[size_t(index)];
    image = Image{};
    if (!stillLoadedFile()) return false;
    Reader rd{*this, scratch(), blocksDecoded_};
    const auto allocate = [&](size_t n) {
        if (n != 0) {
            image.width = uint32_t(layer.bounds.width);
            image.height = uint32_t(layer.bounds.height);
        }
        image.pixels.resize(n);
        return image.pixels.data();
    };
    if (finishFileRead(layerInto(rd, layer, mode, false, true, allocate) == Status::ok)) return true;
    image = Image{};
    return false;
}

bool OrvelFile::layerImageInto(int32_t index, ImageMode mode, bool bgra, const Allocate& allocate) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    if (!stillLoadedFile()) return false;
    Reader rd{*this, scratch(), blocksDecoded_};
    return finishFileRead(layerInto(rd, layers_[size_t(index)], mode, bgra, false, allocate) == Status::ok);
}

// A rectangle of the layer's raster offscreen only (no object or thumbnail
// fallback); the mask mode reads like the image mode.
bool OrvelFile::layerRegion(int32_t index, const Rect& rect, ImageMode mode, Image& image) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    const LayerInfo& layer = layers_[size_t(index)];
    image = Image{};
    if (!stillLoadedFile()) return false;
    const int64_t t = topOffscreen(layer.mainId, false);
    if (t == 0 || rect.empty()) return finishFileRead(true);
    Reader rd{*this, scratch(), blocksDecoded_};
    if (readRegion(rd, t, rect, image) != Status::ok) return finishFileRead(false);
    if (mode != ImageMode::masked) return finishFileRead(true);
    const int64_t m = usableMask(*this, layer);
    if (m == 0) return finishFileRead(true);
    Image mask;
    const Status s = readRegion(rd, m, rect, mask);
    if (s == Status::refused) return finishFileRead(false);
    if (s == Status::ok) applyMask(image.pixels.data(), image.width, image.height, mask);
    return finishFileRead(true);
}

}  // namespace orvel
