// A layer's pixels, mask or masked pixels in its frame (its bounds, pixel
// (0, 0) at canvas bounds.x, bounds.y), whole or any rectangle of the canvas:
// a rectangle is exactly that crop of the whole, transparent outside the
// layer. The result is allocated once at its final size and filled in place.
#include <algorithm>
#include <memory>
#include <vector>

#include "orvel/blocks.hpp"
#include "pixels/fresh_memory.hpp"
#include "pixels/layer_source.hpp"
#include "threads/task_pool.hpp"

namespace orvel {

namespace {

using pixels::LayerPlan;
using pixels::PixelSource;
using pixels::Rows;
using pixels::Status;
using pixels::Window;
using Allocate = std::function<uint8_t*(size_t)>;

// The part of win (frame coordinates) a source covers: both anchored at the
// frame's origin, the source cut to the frame's W x H.
Window covered(const PixelSource& s, const Window& win, uint32_t frameW, uint32_t frameH) {
    if (s.status != Status::ok) return {};
    return pixels::clipTo(win, std::min(frameW, s.width), std::min(frameH, s.height));
}

// Calls apply(mask RGBA rows, band) for consecutive bands of win, so a mask
// is never held whole; bands follow the mask's block rows, each block is
// decompressed once.
template <class Apply>
void maskBands(pixels::Reader& rd, const PixelSource& mask, const Window& win, Apply apply) {
    if (win.empty()) return;
    const uint32_t blockH = mask.offscreen.record->attr.block_height;
    const uint64_t band = blockH >= 1 && blockH <= kBlockSide ? blockH : kBlockSide;
    const size_t stride = size_t(win.width()) * 4;
    std::vector<uint8_t> rows(stride * std::min<uint64_t>(band, win.height()));
    for (uint64_t y = win.y0; y < win.y1;) {
        const uint64_t next = std::min<uint64_t>((y / band + 1) * band, win.y1);
        const Window part{win.x0, uint32_t(y), win.x1, uint32_t(next)};
        readSource(rd, mask, part, Rows{rows.data(), stride, PixelOrder::rgba, false});
        apply(rows.data(), stride, part);
        y = next;
    }
}

// Window win of the layer's frame (frameW x frameH) in mode, into out; every
// pixel of the window is written.
void readFrame(pixels::Reader& rd, const LayerPlan& s, ImageMode mode, uint32_t frameW, uint32_t frameH,
               const Window& win, const Rows& out) {
    const PixelSource& shown = mode == ImageMode::mask ? s.mask : s.pixels;
    const Window area = covered(shown, win, frameW, frameH);  // shares win's top left
    zeroOutside(out, win.width(), win.height(), Window{0, 0, area.width(), area.height()});
    if (area.empty()) return;
    if (mode == ImageMode::mask) {
        // The mask as grey from its alpha, opaque.
        maskBands(rd, s.mask, area, [&](const uint8_t* m, size_t stride, const Window& band) {
            for (uint64_t y = band.y0; y < band.y1; ++y) {
                const uint8_t* q = m + (y - band.y0) * stride;
                uint8_t* d = out.at(0, y - win.y0);
                for (uint64_t x = 0; x < band.width(); ++x) {
                    d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = q[4 * x + 3];
                    d[4 * x + 3] = 255;
                }
            }
        });
        return;
    }
    readSource(rd, s.pixels, area, out);
    if (mode != ImageMode::masked) return;
    // alpha = floor(mask alpha * alpha / 255) where both cover the frame.
    maskBands(rd, s.mask, covered(s.mask, area, frameW, frameH),
              [&](const uint8_t* m, size_t stride, const Window& band) {
                  for (uint64_t y = band.y0; y < band.y1; ++y) {
                      const uint8_t* q = m + (y - band.y0) * stride;
                      uint8_t* d = out.at(0, y - win.y0);
                      for (uint64_t x = 0; x < band.width(); ++x)
                          d[4 * x + 3] = uint8_t(unsigned(q[4 * x + 3]) * d[4 * x + 3] / 255);
                  }
              });
}

// rect (canvas coordinates) of the layer in mode, into memory from allocate:
// rect's size, transparent where the layer's frame does not reach; nothing at
// all for an empty rectangle or a layer without bounds.
// Frame window win into out in bands of block rows, shared out between
// work.threads workers, each with its own reads: the rows of a band are
// exactly the rows of the whole read.
void readFrameBands(const OrvelFile& f, const LayerPlan& s, ImageMode mode, uint32_t frameW, uint32_t frameH,
                    const Window& win, const Rows& out, const Work& work) {
    const uint64_t first = win.y0 / kBlockSide, bands = (uint64_t(win.y1) - 1) / kBlockSide - first + 1;
    if (bands <= 1 || (work.threads <= 1 && !work.tick)) {
        pixels::Reader rd(f);
        readFrame(rd, s, mode, frameW, frameH, win, out);
        return;
    }
    // At most a worker per band (more would start threads for little); with
    // fewer workers than eight bands each, the bands are cut in up to four
    // at block columns, so that the workers finish closer together. The
    // parts are taken in runs: a worker's next part is its last one's
    // neighbour, in the huge pages of the result it faulted in itself.
    Work spread = work;
    spread.threads = threads::workersFor(work, bands);
    const unsigned n = spread.threads;
    const uint64_t column = win.x0 / kBlockSide, columns = (uint64_t(win.x1) - 1) / kBlockSide - column + 1;
    const uint64_t parts = bands < 8 * uint64_t(n) ? std::min<uint64_t>(columns, 4) : 1;
    // A band of a wide frame is many blocks: its reader's buffers go to huge
    // pages, all in one mapping.
    const bool wide = win.width() >= 4 * kBlockSide;
    const pixels::HugeMapping mapping(wide ? n * pixels::kReaderSlabBytes : 0);
    std::vector<pixels::HugeSlab> slabs(n);
    std::vector<std::unique_ptr<pixels::WorkerReader>> readers;
    for (unsigned w = 0; w < n; ++w) {
        slabs[w] = pixels::HugeSlab(mapping, w * pixels::kReaderSlabBytes, pixels::kReaderSlabBytes);
        readers.push_back(std::make_unique<pixels::WorkerReader>(f, &slabs[w]));
    }
    threads::runTasks(spread, bands * parts, [&](uint64_t k, unsigned w) {
        const uint64_t band = k / parts, part = k % parts;
        const auto y0 = uint32_t(std::max<uint64_t>((first + band) * kBlockSide, win.y0));
        const auto y1 = uint32_t(std::min<uint64_t>((first + band + 1) * kBlockSide, win.y1));
        const auto x0 = uint32_t(std::max<uint64_t>((column + part * columns / parts) * kBlockSide, win.x0));
        const auto x1 = uint32_t(std::min<uint64_t>((column + (part + 1) * columns / parts) * kBlockSide, win.x1));
        pixels::Reader rd = readers[w]->reader();
        readFrame(rd, s, mode, frameW, frameH, Window{x0, y0, x1, y1}, out.from(x0 - win.x0, y0 - win.y0));
    }, {}, threads::Order::runs);
}

Status readLayerRect(const OrvelFile& f, const LayerInfo& layer, const Rect& rect, ImageMode mode, PixelOrder order,
                     bool zeroed, const Allocate& allocate, const Work& work) {
    const Rect& b = layer.bounds;
    if (b.width < 1 || b.height < 1 || rect.empty()) {
        allocate(0);
        return Status::ok;
    }
    if (pixels::tooManyPixels(uint64_t(rect.width), uint64_t(rect.height))) return Status::refused;
    LayerPlan s;
    if (planLayer(f, layer, mode, s) == Status::refused) return Status::refused;
    const auto w = uint32_t(rect.width), h = uint32_t(rect.height);
    uint8_t* data = allocate(size_t(w) * h * 4);
    if (data == nullptr) return Status::refused;
    const Rows out{data, size_t(w) * 4, order, zeroed};

    // Where the rectangle meets the frame, in the rectangle's coordinates.
    const int64_t x0 = std::max<int64_t>(rect.x, b.x), x1 = std::min<int64_t>(int64_t(rect.x) + w, int64_t(b.x) + b.width);
    const int64_t y0 = std::max<int64_t>(rect.y, b.y), y1 = std::min<int64_t>(int64_t(rect.y) + h, int64_t(b.y) + b.height);
    Window inside;
    if (x0 < x1 && y0 < y1)
        inside = Window{uint32_t(x0 - rect.x), uint32_t(y0 - rect.y), uint32_t(x1 - rect.x), uint32_t(y1 - rect.y)};
    zeroOutside(out, w, h, inside);
    if (inside.empty()) return Status::ok;
    const Window frame{uint32_t(x0 - b.x), uint32_t(y0 - b.y), uint32_t(x1 - b.x), uint32_t(y1 - b.y)};
    readFrameBands(f, s, mode, uint32_t(b.width), uint32_t(b.height), frame, out.from(inside.x0, inside.y0), work);
    return Status::ok;
}

// A read into an Image: width x height once any bytes are asked for; left
// empty on failure.
template <class Read>
bool intoImage(Image& image, uint32_t width, uint32_t height, Read read) {
    image = Image{};
    const auto allocate = [&](size_t n) {
        if (n != 0) {
            image.width = width;
            image.height = height;
        }
        image.pixels.resize(n);
        return image.pixels.data();
    };
    if (read(allocate) == Status::ok) return true;
    image = Image{};
    return false;
}

}  // namespace

// The layer's pixels in its bounds; false for a bad index and for sizes the
// file claims beyond the pixel limit or block counts off their grid.
bool OrvelFile::layerImage(int32_t index, ImageMode mode, Image& image) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    const LayerInfo& layer = layers_[size_t(index)];
    const bool ok = checkedRead([&] {
        return intoImage(image, uint32_t(layer.bounds.width), uint32_t(layer.bounds.height),
                         [&](const Allocate& a) { return readLayerRect(*this, layer, layer.bounds, mode, PixelOrder::rgba, true, a, Work{}); });
    });
    if (!ok) image = Image{};
    return ok;
}

bool OrvelFile::layerImageInto(int32_t index, ImageMode mode, PixelOrder order, const Allocate& allocate,
                               const Work& work) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    const LayerInfo& layer = layers_[size_t(index)];
    return checkedRead(
        [&] { return readLayerRect(*this, layer, layer.bounds, mode, order, false, allocate, work) == Status::ok; });
}

// The crop of layerImage at rect (canvas coordinates), transparent outside
// the layer; only the blocks under the rectangle are decompressed.
bool OrvelFile::layerRegion(int32_t index, const Rect& rect, ImageMode mode, Image& image) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    const LayerInfo& layer = layers_[size_t(index)];
    const bool ok = checkedRead([&] {
        return intoImage(image, uint32_t(rect.width), uint32_t(rect.height),
                         [&](const Allocate& a) { return readLayerRect(*this, layer, rect, mode, PixelOrder::rgba, true, a, Work{}); });
    });
    if (!ok) image = Image{};
    return ok;
}

bool OrvelFile::layerRegionInto(int32_t index, const Rect& rect, ImageMode mode, PixelOrder order,
                                const Allocate& allocate, const Work& work) const {
    if (index < 0 || size_t(index) >= layers_.size()) return false;
    return checkedRead([&] {
        return readLayerRect(*this, layers_[size_t(index)], rect, mode, order, false, allocate, work) == Status::ok;
    });
}

}  // namespace orvel
