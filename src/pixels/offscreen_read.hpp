// Reading stored rasters: an offscreen is checked once, then any window of
// its whole read is decoded straight into the caller's rows. The layer reads
// and the compositor's tiles all go through here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvel/orvel_file.hpp"
#include "pixels/fresh_memory.hpp"

namespace orvel::pixels {

// absent: no attribute or no source (a plain false of the library);
// refused: the file claims sizes we will not allocate or a grid that does not
// add up, which also fails the layer reads that would otherwise go transparent.
enum class Status { ok, absent, refused };

// What every pixel read of one document shares: its scratch and its counter
// of decompressed blocks.
struct Reader {
    explicit Reader(const OrvelFile& f) : file(f), scratch(f.scratch()), decoded(f.blocksDecoded_) {}
    // A worker's reads: its own scratch and count, added to the document's by
    // the calling thread once the worker is done (WorkerReader).
    Reader(const OrvelFile& f, OrvelFile::PixelScratch& s, uint64_t& count) : file(f), scratch(s), decoded(count) {}
    static void countDecoded(const OrvelFile& f, uint64_t n) { f.blocksDecoded_ += n; }
    const OrvelFile& file;
    OrvelFile::PixelScratch& scratch;
    uint64_t& decoded;
};

// The state one worker thread of a call reads pixels with. Made and destroyed
// on the calling thread, which is then the only one touching the document's
// counter.
class WorkerReader {
public:
    // With a slab, the reader's buffers come from it while they fit.
    explicit WorkerReader(const OrvelFile& f, HugeSlab* slab = nullptr);
    ~WorkerReader();
    WorkerReader(const WorkerReader&) = delete;
    WorkerReader& operator=(const WorkerReader&) = delete;
    Reader reader() { return Reader(file_, *scratch_, decoded_); }

private:
    const OrvelFile& file_;
    std::unique_ptr<OrvelFile::PixelScratch, OrvelFile::PixelScratchDeleter> scratch_;
    uint64_t decoded_ = 0;
};

inline bool tooManyPixels(uint64_t width, uint64_t height) { return width * height > kMaxImagePixels; }

// A half-open rectangle [x0, x1) x [y0, y1) of some raster.
struct Window {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    uint32_t width() const { return empty() ? 0 : x1 - x0; }
    uint32_t height() const { return empty() ? 0 : y1 - y0; }
};

inline Window intersect(const Window& a, const Window& b) {
    const Window r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return r.empty() ? Window{} : r;
}

// The smallest window holding both (an empty one adds nothing).
inline Window unite(const Window& a, const Window& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return Window{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The part of w inside [0, width) x [0, height); it keeps w's top left corner
// when it is not empty.
inline Window clipTo(const Window& w, uint64_t width, uint64_t height) {
    Window r{w.x0, w.y0, uint32_t(std::min<uint64_t>(w.x1, width)), uint32_t(std::min<uint64_t>(w.y1, height))};
    return r.empty() ? Window{} : r;
}

// Memory being filled: pixel (0, 0) at data, rows stride bytes apart, in
// the given pixel order. Where alpha is set, every pixel written has its
// alpha byte written there too, rows alphaStride bytes apart (for the
// compositor, which works from a row's alphas); when zeroed, those are 0
// already as well.
struct Rows {
    uint8_t* data = nullptr;
    size_t stride = 0;
    PixelOrder order = PixelOrder::rgba;
    bool zeroed = false;  // every byte is already 0
    uint8_t* alpha = nullptr;
    size_t alphaStride = 0;
    uint8_t* at(uint64_t x, uint64_t y) const { return data + y * stride + x * 4; }
    uint8_t* alphaAt(uint64_t x, uint64_t y) const { return alpha + y * alphaStride + x; }
    Rows from(uint64_t x, uint64_t y) const {
        return Rows{at(x, y), stride, order, zeroed, alpha != nullptr ? alphaAt(x, y) : nullptr, alphaStride};
    }
};

// Bytes [x, x + w) of rows [y, y + h) become 0 (nothing when already zeroed).
void zeroRect(const Rows& out, uint64_t x, uint64_t y, uint64_t w, uint64_t h);

// Every pixel of the w x h rows outside `inside` becomes 0.
void zeroOutside(const Rows& out, uint32_t w, uint32_t h, const Window& inside);

// An offscreen checked for reading, for any number of window reads.
struct Offscreen {
    const OffscreenRecord* record = nullptr;
    bool blocks = false;   // it has stored blocks to place
    bool regular = false;  // every stored block has the grid's size, so each lands in its own cell
    uint32_t width() const { return record->attr.width; }
    uint32_t height() const { return record->attr.height; }
};

// Checks offscreen id for reading: absent without an attribute, refused
// beyond the pixel limit or when its blocks do not make up its grid.
Status openOffscreen(const OrvelFile& f, int64_t id, Offscreen& out);

// Window win (inside the offscreen) of the offscreen's whole read: the
// initial colour where no block lands, blocks placed in index order by their
// own size. Pixel (win.x0, win.y0) goes to out's pixel (0, 0). Only blocks
// that can land in the window are decompressed.
// With `painted`, it is set to a box of out (in out's coordinates) outside
// which every pixel is transparent black; such pixels may then be left
// unwritten, and only the box's pixels are to be read.
void readWindow(Reader& rd, const Offscreen& o, const Window& win, const Rows& out, Window* painted = nullptr);

// readOffscreenRegion's rectangle (any position) read on the grid: blocks
// placed by the grid's block size, the initial colour elsewhere.
Status readGridRect(Reader& rd, int64_t id, const Rect& rect, Image& image);

}  // namespace orvel::pixels
