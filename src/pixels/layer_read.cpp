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

bool tooManyPixels(uint64_t width, uint64_t height) { return width * height > kMaxImagePixels; }

// An attribute we may read at all: its surface within the pixel limit.
bool sizeAcceptable(const OffscreenAttr& a) { return !tooManyPixels(a.width, a.height); }

// Its blocks may be walked only when their count is the grid's.
bool gridAcceptable(const OffscreenAttr& a) { return uint64_t(a.cols) * a.rows == a.block_sizes.size(); }

// width x height pixels of the offscreen's initial colour (or transparent).
void fillInitial(std::vector<uint8_t>& pixels, uint64_t count, const OffscreenAttr& a) {
    if (!a.has_init_color || a.init_color == 0) {
        pixels.assign(size_t(count) * 4, 0);
        return;
    }
    const uint8_t rgba[4] = {uint8_t(a.init_color >> 24), uint8_t(a.init_color >> 16), uint8_t(a.init_color >> 8),
                             uint8_t(a.init_color)};
    pixels.resize(size_t(count) * 4);
    for (uint64_t i = 0; i < count; ++i) std::memcpy(pixels.data() + 4 * i, rgba, 4);
}

Status readWhole(Reader& rd, int64_t id, std::vector<uint8_t>& bytes, uint32_t& width, uint32_t& height) {
    const OffscreenRecord* record = rd.file.attribute(id);
    if (record == nullptr) return Status::absent;
    const OffscreenAttr& a = record->attr;
    if (!sizeAcceptable(a)) return Status::refused;
    const bool blocks = rd.file.hasPixels(id);
    if (blocks && !gridAcceptable(a)) return Status::refused;

    fillInitial(bytes, uint64_t(a.width) * a.height, a);
    width = a.width;
    height = a.height;
    if (!blocks || a.cols == 0) return Status::ok;

    const size_t stride = size_t(a.width) * 4;
    pixels::RawBlock b;
    for (uint32_t i = 0; i < a.block_sizes.size(); ++i) {
        if (!pixels::inflateBlock(rd.file, *record, i, rd.scratch, b, rd.decoded) || b.empty) continue;
        const uint64_t x0 = uint64_t(i % a.cols) * b.width;
        const uint64_t y0 = uint64_t(i / a.cols) * b.height;
        if (x0 >= a.width || y0 >= a.height) continue;
        const uint32_t w = uint32_t(std::min<uint64_t>(b.width, a.width - x0));
        const uint32_t h = uint32_t(std::min<uint64_t>(b.height, a.height - y0));
        pixels::decodeRect(a, b, 0, 0, w, h, bytes.data() + y0 * stride + x0 * 4, stride);
    }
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
    const OffscreenRecord* record = rd.file.attribute(id);
    if (record == nullptr || rect.empty()) return Status::absent;
    const OffscreenAttr& a = record->attr;
    if (!sizeAcceptable(a) || tooManyPixels(uint64_t(rect.width), uint64_t(rect.height))) return Status::refused;
    const bool blocks = rd.file.hasPixels(id);
    if (blocks && !gridAcceptable(a)) return Status::refused;

    fillInitial(image.pixels, uint64_t(rect.width) * uint64_t(rect.height), a);
    image.width = uint32_t(rect.width);
    image.height = uint32_t(rect.height);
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
    const size_t stride = size_t(rect.width) * 4;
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
                               image.pixels.data() + size_t(y0 - ry0) * stride + size_t(x0 - rx0) * 4, stride);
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
        uint8_t* out_row = out.pixels.data() + y * width * 4;
        for (uint32_t x = 0; x < width; ++x) std::memcpy(out_row + 4 * size_t(x), row + 4 * size_t(xs[x]), 4);
    }
}

// Raster offscreen, then the object raster (text), then the thumbnail.
Status layerSource(Reader& rd, const LayerInfo& layer, Image& image) {
    const OrvelFile& f = rd.file;
    const int64_t t = f.topOffscreen(layer.mainId, false);
    if (t == 0) return Status::absent;
    const OffscreenRecord* raster = f.attribute(t);
    if (raster == nullptr) return Status::absent;
    if (f.hasPixels(t) || raster->attr.has_init_color) return readWholeImage(rd, t, image);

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

// alpha = floor(mask alpha * alpha / 255) over the area both images cover.
void applyMask(Image& image, const Image& mask) {
    const uint32_t w = std::min(image.width, mask.width), h = std::min(image.height, mask.height);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* p = image.pixels.data() + size_t(y) * image.width * 4;
        const uint8_t* m = mask.pixels.data() + size_t(y) * mask.width * 4;
        for (uint32_t x = 0; x < w; ++x) p[4 * x + 3] = uint8_t(unsigned(m[4 * x + 3]) * p[4 * x + 3] / 255);
    }
}

}  // namespace

bool OrvelFile::readOffscreen(int64_t offscreenId, std::vector<uint8_t>& bytes, uint32_t& width,
                              uint32_t& height) const {
    Reader rd{*this, scratch(), blocksDecoded_};
    return readWhole(rd, offscreenId, bytes, width, height) == Status::ok;
}

bool OrvelFile::readOffscreen(int64_t offscreenId, Image& image) const {
    Reader rd{*this, scratch(), blocksDecoded_};
    return readWholeImage(rd, offscreenId, image) == Status::ok;
}

bool OrvelFile::readOffscreenRegion(int64_t offscreenId, const Rect& rect, Image& image) const {
    Reader rd{*this, scratch(), blocksDecoded_};
    return readRegion(rd, offscreenId, rect, image) == Status::ok;
}

bool OrvelFile::layerPixels(const LayerInfo& layer, Image& image) const {
    Reader rd{*this, scratch(), blocksDecoded_};
    return layerSource(rd, layer, image) == Status::ok;
}

// The layer's pixels in its bounds; false for a bad index and for sizes the
// file claims beyond the pixel limit.
bool OrvelFile::layerImage(int32_t index, ImageMode mode, Image& image) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    const LayerInfo& layer = layers_[size_t(index)];
    const int32_t w = layer.bounds.width, h = layer.bounds.height;
    image = Image{};
    if (w < 1 || h < 1) return true;
    if (tooManyPixels(uint64_t(w), uint64_t(h))) return false;

    Reader rd{*this, scratch(), blocksDecoded_};
    const int64_t m = usableMask(*this, layer);
    Image mask;
    const auto readMask = [&] { return m == 0 ? Status::absent : readWholeImage(rd, m, mask); };

    if (mode == ImageMode::mask) {
        const Status s = readMask();
        if (s == Status::refused) return false;
        image.width = uint32_t(w);
        image.height = uint32_t(h);
        image.pixels.assign(size_t(w) * size_t(h) * 4, 0);
        if (s != Status::ok) return true;
        const uint32_t cw = std::min(image.width, mask.width), ch = std::min(image.height, mask.height);
        for (uint32_t y = 0; y < ch; ++y) {
            uint8_t* p = image.pixels.data() + size_t(y) * image.width * 4;
            const uint8_t* q = mask.pixels.data() + size_t(y) * mask.width * 4;
            for (uint32_t x = 0; x < cw; ++x) {
                const uint8_t v = q[4 * x + 3];
                p[4 * x] = p[4 * x + 1] = p[4 * x + 2] = v;
                p[4 * x + 3] = 255;
            }
        }
        return true;
    }

    Image source;
    const Status s = layerSource(rd, layer, source);
    if (s == Status::refused) return false;
    if (s == Status::ok && source.width == uint32_t(w) && source.height == uint32_t(h)) {
        image = std::move(source);  // already the layer's frame: no second buffer
    } else {
        image.width = uint32_t(w);
        image.height = uint32_t(h);
        image.pixels.assign(size_t(w) * size_t(h) * 4, 0);
        if (s == Status::ok) {
            const uint32_t cw = std::min(image.width, source.width), ch = std::min(image.height, source.height);
            for (uint32_t y = 0; y < ch; ++y)
                std::memcpy(image.pixels.data() + size_t(y) * image.width * 4,
                            source.pixels.data() + size_t(y) * source.width * 4, size_t(cw) * 4);
        }
    }
    if (mode == ImageMode::masked) {
        const Status ms = readMask();
        if (ms == Status::refused) return false;
        if (ms == Status::ok) applyMask(image, mask);
    }
    return true;
}

// A rectangle of the layer's raster offscreen only (no object or thumbnail
// fallback); the mask mode reads like the image mode.
bool OrvelFile::layerRegion(int32_t index, const Rect& rect, ImageMode mode, Image& image) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    const LayerInfo& layer = layers_[size_t(index)];
    image = Image{};
    const int64_t t = topOffscreen(layer.mainId, false);
    if (t == 0 || rect.empty()) return true;
    Reader rd{*this, scratch(), blocksDecoded_};
    if (readRegion(rd, t, rect, image) != Status::ok) return false;
    if (mode != ImageMode::masked) return true;
    const int64_t m = usableMask(*this, layer);
    if (m == 0) return true;
    Image mask;
    const Status s = readRegion(rd, m, rect, mask);
    if (s == Status::refused) return false;
    if (s == Status::ok) applyMask(image, mask);
    return true;
}

}  // namespace orvel
