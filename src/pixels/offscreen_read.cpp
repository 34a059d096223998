// Whole offscreens, windows of them and grid rectangles. Blocks are decoded
// straight into the result's rows, and each pixel of a regular grid is
// written once, either decoded or filled.
#include "pixels/offscreen_read.hpp"

#include <cstring>

#include "pixels/block_reader.hpp"

namespace orvel::pixels {

namespace {

// The offscreen's initial colour in out's channel order; false when it is
// transparent.
bool initialPixel(const Rows& out, const OffscreenAttr& a, uint8_t px[4]) {
    const uint32_t c = a.has_init_color ? a.init_color : 0;
    px[0] = uint8_t(c >> 24);
    px[1] = uint8_t(c >> 16);
    px[2] = uint8_t(c >> 8);
    px[3] = uint8_t(c);
    if (out.order == PixelOrder::bgra) std::swap(px[0], px[2]);
    return c != 0;
}

// Pixels [x, x + w) of rows [y, y + h) become px, or 0 when transparent.
void fillRect(const Rows& out, uint64_t x, uint64_t y, uint64_t w, uint64_t h, const uint8_t px[4],
              bool transparent) {
    if (w == 0 || h == 0) return;
    if (transparent) {
        zeroRect(out, x, y, w, h);
        return;
    }
    uint8_t* first = out.at(x, y);
    for (uint64_t i = 0; i < w; ++i) std::memcpy(first + 4 * i, px, 4);
    for (uint64_t j = 1; j < h; ++j) std::memcpy(first + j * out.stride, first, w * 4);
    if (out.alpha != nullptr)
        for (uint64_t j = 0; j < h; ++j) std::memset(out.alphaAt(x, y + j), px[3], w);
}

// Every block with data has the attribute's block size, so each lands in its
// own grid cell and the cells tile the grid without overlap.
bool regularGrid(const OrvelFile& f, const OffscreenRecord& record) {
    const OffscreenAttr& a = record.attr;
    if (a.cols == 0 || a.block_width == 0 || a.block_height == 0) return false;
    RawBlock b;
    for (uint32_t i = 0; i < a.block_sizes.size(); ++i)
        if (locateBlock(f, record, i, b) && !b.empty &&
            (b.width != a.block_width || b.height != a.block_height))
            return false;
    return true;
}

// Any grid: each block that decodes lands at column i mod cols and row
// i div cols counted in its own size; later blocks replace earlier ones. Only
// blocks whose place meets the window are inflated.
void placeBlocks(Reader& rd, const Offscreen& o, const Window& win, const Rows& out) {
    const OffscreenAttr& a = o.record->attr;
    if (a.cols == 0) return;
    RawBlock b;
    for (uint32_t i = 0; i < a.block_sizes.size(); ++i) {
        if (!locateBlock(rd.file, *o.record, i, b) || b.empty) continue;
        const uint64_t bx = uint64_t(i % a.cols) * b.width, by = uint64_t(i / a.cols) * b.height;
        const uint64_t x0 = std::max<uint64_t>(bx, win.x0), x1 = std::min<uint64_t>(bx + b.width, win.x1);
        const uint64_t y0 = std::max<uint64_t>(by, win.y0), y1 = std::min<uint64_t>(by + b.height, win.y1);
        if (x0 >= x1 || y0 >= y1) continue;
        if (!inflateBlock(rd.file, *o.record, i, rd.scratch, b, rd.decoded) || b.empty) continue;
        const Rows at = out.from(x0 - win.x0, y0 - win.y0);
        decodeRect(a, b, uint32_t(x0 - bx), uint32_t(y0 - by), uint32_t(x1 - x0), uint32_t(y1 - y0), at.data,
                   at.stride, at.order, DecodePath::best, at.alpha, at.alphaStride);
    }
}

// Cells of one window read whose clearing can wait (one bit each).
constexpr uint64_t kDeferredCells = 64;

// A regular grid: each cell under the window is decoded or, when its block is
// empty or unreadable, filled; what the grid does not reach keeps the initial
// colour. With `painted`, it is set to the box (in out's coordinates) outside
// which every pixel is transparent black, and on a transparent grid the
// pixels outside that box are left unwritten: a window over empty blocks
// costs no clearing at all.
void readCells(Reader& rd, const Offscreen& o, const Window& win, const Rows& out, const uint8_t px[4],
               bool transparent, Window* painted) {
    const OffscreenAttr& a = o.record->attr;
    const uint64_t bw = a.block_width, bh = a.block_height;
    const uint64_t gridW = std::min<uint64_t>(uint64_t(a.cols) * bw, win.x1);
    const uint64_t gridH = std::min<uint64_t>(uint64_t(a.rows) * bh, win.y1);
    const uint64_t r0 = win.y0 / bh, c0 = win.x0 / bw;
    const uint64_t rows = r0 * bh < gridH ? (gridH - 1) / bh + 1 - r0 : 0;
    const uint64_t cols = c0 * bw < gridW ? (gridW - 1) / bw + 1 - c0 : 0;
    // Clearing waits until the painted box is known; the decoded cells are
    // remembered in one word, so only windows of up to 64 cells wait.
    const bool defer = painted != nullptr && transparent && rows * cols <= kDeferredCells;
    uint64_t decodedCells = 0;
    Window box;
    const auto cell = [&](uint64_t r, uint64_t c) {
        const uint64_t x0 = std::max<uint64_t>(c * bw, win.x0), x1 = std::min(c * bw + bw, gridW);
        const uint64_t y0 = std::max<uint64_t>(r * bh, win.y0), y1 = std::min(r * bh + bh, gridH);
        return Window{uint32_t(x0 - win.x0), uint32_t(y0 - win.y0), uint32_t(x1 - win.x0), uint32_t(y1 - win.y0)};
    };
    RawBlock b;
    for (uint64_t r = r0; r < r0 + rows; ++r) {
        for (uint64_t c = c0; c < c0 + cols; ++c) {
            const Window w = cell(r, c);
            const Rows at = out.from(w.x0, w.y0);
            const auto i = uint32_t(c + r * a.cols);  // below the block count: the grid matches it
            if (inflateBlock(rd.file, *o.record, i, rd.scratch, b, rd.decoded) && !b.empty) {
                decodeRect(a, b, uint32_t(win.x0 + w.x0 - c * bw), uint32_t(win.y0 + w.y0 - r * bh), w.width(),
                           w.height(), at.data, at.stride, at.order, DecodePath::best, at.alpha, at.alphaStride);
                box = unite(box, w);
                if (defer) decodedCells |= uint64_t(1) << ((r - r0) * cols + (c - c0));
            } else if (!defer) {
                fillRect(at, 0, 0, w.width(), w.height(), px, transparent);
            }
        }
    }
    const uint64_t w = win.width(), h = win.height();
    if (painted != nullptr) *painted = transparent ? box : Window{0, 0, uint32_t(w), uint32_t(h)};
    if (defer) {
        // Cells lie wholly inside the box of the decoded ones or wholly outside.
        for (uint64_t r = r0; r < r0 + rows; ++r)
            for (uint64_t c = c0; c < c0 + cols; ++c) {
                const Window v = cell(r, c);
                if ((decodedCells >> ((r - r0) * cols + (c - c0)) & 1) == 0 && !intersect(v, box).empty())
                    zeroRect(out, v.x0, v.y0, v.width(), v.height());
            }
        return;
    }
    const uint64_t inW = gridW > win.x0 ? gridW - win.x0 : 0, inH = gridH > win.y0 ? gridH - win.y0 : 0;
    fillRect(out, inW, 0, w - inW, h, px, transparent);
    fillRect(out, 0, inH, inW, h - inH, px, transparent);
}

}  // namespace

WorkerReader::WorkerReader(const OrvelFile& f, HugeSlab* slab) : file_(f), scratch_(new OrvelFile::PixelScratch(slab)) {}

WorkerReader::~WorkerReader() { Reader::countDecoded(file_, decoded_); }

void zeroRect(const Rows& out, uint64_t x, uint64_t y, uint64_t w, uint64_t h) {
    if (out.zeroed || w == 0) return;
    for (uint64_t j = 0; j < h; ++j) std::memset(out.at(x, y + j), 0, w * 4);
    if (out.alpha != nullptr)
        for (uint64_t j = 0; j < h; ++j) std::memset(out.alphaAt(x, y + j), 0, w);
}

void zeroOutside(const Rows& out, uint32_t w, uint32_t h, const Window& inside) {
    if (inside.empty()) {
        zeroRect(out, 0, 0, w, h);
        return;
    }
    zeroRect(out, 0, 0, w, inside.y0);
    zeroRect(out, 0, inside.y0, inside.x0, inside.height());
    zeroRect(out, inside.x1, inside.y0, w - inside.x1, inside.height());
    zeroRect(out, 0, inside.y1, w, h - inside.y1);
}

Status openOffscreen(const OrvelFile& f, int64_t id, Offscreen& out) {
    out = Offscreen{};
    const OffscreenRecord* record = f.attribute(id);
    if (record == nullptr) return Status::absent;
    const OffscreenAttr& a = record->attr;
    if (tooManyPixels(a.width, a.height)) return Status::refused;
    const bool blocks = f.hasPixels(id);
    if (blocks && uint64_t(a.cols) * a.rows != a.block_sizes.size()) return Status::refused;
    out.record = record;
    out.blocks = blocks;
    if (blocks && record->regularGrid < 0) record->regularGrid = regularGrid(f, *record) ? 1 : 0;
    out.regular = blocks && record->regularGrid == 1;
    return Status::ok;
}

void readWindow(Reader& rd, const Offscreen& o, const Window& win, const Rows& out, Window* painted) {
    if (painted != nullptr) *painted = Window{};
    if (win.empty()) return;
    uint8_t px[4];
    const bool colour = initialPixel(out, o.record->attr, px);
    if (o.blocks && o.regular) {
        readCells(rd, o, win, out, px, !colour, painted);
        return;
    }
    fillRect(out, 0, 0, win.width(), win.height(), px, !colour);
    if (o.blocks) placeBlocks(rd, o, win, out);
    if (painted != nullptr && (colour || o.blocks)) *painted = Window{0, 0, win.width(), win.height()};
}

namespace {
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Status readGridRect(Reader& rd, int64_t id, const Rect& rect, Image& image) {
    if (rect.empty()) return Status::absent;
    Offscreen o;
    const Status s = openOffscreen(rd.file, id, o);
    if (s != Status::ok) return s;
    if (tooManyPixels(uint64_t(rect.width), uint64_t(rect.height))) return Status::refused;
    const OffscreenAttr& a = o.record->attr;

    image.width = uint32_t(rect.width);
    image.height = uint32_t(rect.height);
    image.pixels.clear();
    image.pixels.resize(size_t(image.width) * image.height * 4);
    const Rows out{image.pixels.data(), size_t(image.width) * 4, PixelOrder::rgba, true};
    uint8_t px[4];
    fillRect(out, 0, 0, image.width, image.height, px, !initialPixel(out, a, px));
    if (!o.blocks || a.block_width == 0 || a.block_height == 0) return Status::ok;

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
    RawBlock b;
    for (int64_t r = firstRow; r <= lastRow; ++r) {
        for (int64_t c = firstCol; c <= lastCol; ++c) {
            const uint64_t i = uint64_t(c) + uint64_t(r) * a.cols;
            if (i >= count) return Status::ok;  // indices only grow from here
            if (!inflateBlock(rd.file, *o.record, uint32_t(i), rd.scratch, b, rd.decoded) || b.empty) continue;
            const int64_t bx = c * bw, by = r * bh;
            const int64_t x0 = std::max(bx, rx0), x1 = std::min(bx + int64_t(b.width), rx1);
            const int64_t y0 = std::max(by, ry0), y1 = std::min(by + int64_t(b.height), ry1);
            if (x0 >= x1 || y0 >= y1) continue;
            decodeRect(a, b, uint32_t(x0 - bx), uint32_t(y0 - by), uint32_t(x1 - x0), uint32_t(y1 - y0),
                       out.at(uint64_t(x0 - rx0), uint64_t(y0 - ry0)), out.stride);
        }
    }
    return Status::ok;
}

}  // namespace orvel::pixels

namespace orvel {

namespace {

pixels::Status readWhole(pixels::Reader& rd, int64_t id, std::vector<uint8_t>& bytes, uint32_t& width,
                         uint32_t& height) {
    pixels::Offscreen o;
    const pixels::Status s = pixels::openOffscreen(rd.file, id, o);
    if (s != pixels::Status::ok) return s;
    bytes.clear();
    bytes.resize(size_t(o.width()) * o.height() * 4);
    readWindow(rd, o, pixels::Window{0, 0, o.width(), o.height()},
               pixels::Rows{bytes.data(), size_t(o.width()) * 4, PixelOrder::rgba, true});
    width = o.width();
    height = o.height();
    return pixels::Status::ok;
}

}  // namespace

// Every read below checks, before and after it reads, that the file is still
// the one that was loaded (checkedRead).
bool OrvelFile::readOffscreen(int64_t offscreenId, std::vector<uint8_t>& bytes, uint32_t& width,
                              uint32_t& height) const {
    return checkedRead([&] {
        pixels::Reader rd(*this);
        return readWhole(rd, offscreenId, bytes, width, height) == pixels::Status::ok;
    });
}

bool OrvelFile::readOffscreen(int64_t offscreenId, Image& image) const {
    return checkedRead([&] {
        pixels::Reader rd(*this);
        uint32_t w = 0, h = 0;
        if (readWhole(rd, offscreenId, image.pixels, w, h) != pixels::Status::ok) return false;
        image.width = w;
        image.height = h;
        return true;
    });
}

bool OrvelFile::readOffscreenRegion(int64_t offscreenId, const Rect& rect, Image& image) const {
    return checkedRead([&] {
        pixels::Reader rd(*this);
        return readGridRect(rd, offscreenId, rect, image) == pixels::Status::ok;
    });
}

}  // namespace orvel
