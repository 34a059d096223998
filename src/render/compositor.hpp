// The compositor's view of a document and its two implementations: the fast
// one behind mergedImage and the plain pixel-by-pixel one that defines the
// result (tests and the benchmark compare the two).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "orvel/layer.hpp"
#include "orvel/limits.hpp"
#include "orvel/threads.hpp"
#include "orvel/types.hpp"

namespace orvel::pixels {
class HugeSlab;
}

namespace orvel::render {

// What compositing reads from a document.
class FilterProgram;
struct FilterMemo {
    std::unordered_map<int32_t, std::shared_ptr<const FilterProgram>> programs;
};

class LayerSource {
public:
    virtual ~LayerSource() = default;
    virtual const std::vector<LayerInfo>& layers() const = 0;
    // The direct children (bottom to top) of the folder with this id, the top
    // level for the root folder's id; null when the id names no layer.
    virtual const std::vector<int32_t>* childrenOf(int64_t parentId) const = 0;
    // The layer's own pixels, placed with their top-left at bounds.x, bounds.y.
    virtual bool pixels(const LayerInfo& layer, Image& out) const = 0;
    // The layer's mask, anchored at the canvas origin; false when it has none
    // or it cannot be read.
    virtual bool mask(const LayerInfo& layer, Image& out) const = 0;
    // A filter layer's record when it is a blob of at least 8 bytes.
    virtual bool filterRecord(const LayerInfo& layer, std::vector<uint8_t>& out) const = 0;

    // A source from which any rectangle reads exactly as the same rectangle
    // of what pixels() (mask false) or mask() (mask true) would give: its id
    // and size, the pixels placed at bounds.x, bounds.y (a mask at the canvas
    // origin). 0 when there is none; the whole read is used then.
    virtual int64_t regionSource(const LayerInfo&, bool /*mask*/, uint32_t& /*width*/, uint32_t& /*height*/) const {
        return 0;
    }
    // The pixels of rect (inside the source, in its own coordinates) of a
    // source that regionSource named.
    virtual bool region(int64_t /*id*/, const Rect& /*rect*/, Image& /*out*/) const { return false; }
    // As region, but `painted` is set to a part of rect (in rect's own
    // coordinates) outside which every pixel is transparent black, and only
    // the pixels inside it are written and may be read: the compositor draws
    // nothing of a layer where its blocks are empty.
    virtual bool paintedRegion(int64_t id, const Rect& rect, Image& out, Rect& painted) const {
        painted = Rect{0, 0, rect.width, rect.height};
        return region(id, rect, out);
    }
    // As paintedRegion (mask false) or region (mask true, painted the whole
    // rect), into rows of rect.width * 4 bytes at out, which the caller
    // provides for rect.width * rect.height pixels.
    virtual bool regionInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, Rect& painted) const;
    // As regionInto, and where the source keeps its pixels' alphas apart,
    // each pixel's alpha byte also into rows of rect.width bytes at alpha
    // (which the caller provides): alphaWritten says whether it did.
    virtual bool regionAndAlphaInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, uint8_t* alpha,
                                    Rect& painted, bool& alphaWritten) const {
        (void)alpha;
        alphaWritten = false;
        return regionInto(id, rect, mask, out, painted);
    }

    // A source for one worker thread of a render, once every regionSource of
    // the render has been named: the same layers, children and regions, read
    // with the worker's own state; it is never asked for anything else. Made
    // and destroyed on the calling thread. Null keeps the render on one thread.
    // Its buffers may come from scratch (the worker's, for the call), which
    // outlives it.
    virtual std::unique_ptr<LayerSource> worker(pixels::HugeSlab* /*scratch*/) const { return nullptr; }

    // Where the programs of filter layers are kept from one render to the
    // next (by layer index; null for a layer with no usable record); null
    // when the source keeps nothing.
    virtual FilterMemo* filterMemo() const { return nullptr; }
};

// Tiles the fast compositor works in; every step is per pixel, so each tile
// is rendered on its own with all its working data in cache.
inline constexpr uint32_t kTileSize = 256;

// The pixels compositing draws onto: rows of width * 4 bytes, R, G, B, A,
// turned into B, G, R, A tile by tile as each tile is finished when the order
// is bgra.
// A canvas may also be a rectangle of the document's: then pixels holds the
// one at canvas position (x, y), rows stride bytes apart, and the layers are
// drawn where they lie on the whole canvas.
struct Canvas {
    uint8_t* pixels = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    PixelOrder order = PixelOrder::rgba;
    int64_t x = 0, y = 0;
    size_t stride = 0;  // 0: width * 4
    // The pixels count as transparent black, whatever they hold, and every
    // one is written; otherwise the layers are drawn onto them.
    bool blank = false;
};

// A document whose nesting would need more than kMaxHeldLevels (orvel/limits.hpp): it is refused, before
// anything is drawn, rather than drawn in unbounded memory.
class NestingTooDeep : public std::runtime_error {
public:
    NestingTooDeep();
};

// Walks the tree as the fast compositor does, without drawing, and throws
// NestingTooDeep when the levels holding pixels at once would exceed the bound.
void checkNesting(const LayerSource& source, int64_t parentId);

// Composites the children of parentId onto the canvas (any size; every pixel
// of it counts), tile by tile. Reuses its buffers across layers and tiles and
// walks folders with an explicit stack. A level takes an image and a clipping
// base only when something is drawn into it and gives them back when it
// closes, so memory follows the levels open and holding pixels, never the
// depth of the document (checkNesting bounds those). Throws NestingTooDeep,
// and std::bad_alloc when memory runs out.
void compositeFast(const LayerSource& source, int64_t parentId, const Canvas& canvas, uint32_t tileSize = kTileSize);
void compositeFast(const LayerSource& source, int64_t parentId, Image& image, uint32_t tileSize = kTileSize);
// The same for a caller that has run checkNesting itself.
// Its tiles spread over work.threads; work.tick runs meanwhile (see
// orvel/threads.hpp), and Cancelled is thrown when it stops the render.
void compositeChecked(const LayerSource& source, int64_t parentId, const Canvas& canvas,
                      uint32_t tileSize = kTileSize, const Work& work = Work{});

// The same by the plain algorithm: a fresh canvas-sized layer image per layer,
// compositePixel on every pixel, recursion per folder level.
void compositeReference(const LayerSource& source, int64_t parentId, Image& image);

// applyFilter by the plain per-pixel rule, without tables or caches.
void applyFilterReference(Image& image, const uint8_t* record, int64_t size);

// The alpha of a layer image after its opacity (0..256 scale): values from
// 256 up leave it alone, a negative opacity counts as 0.
inline uint32_t applyOpacity(uint32_t a, int64_t opacity) {
    if (opacity >= 256) return a;
    if (opacity <= 0) return 0;
    return (a * uint32_t(opacity)) >> 8;
}
inline uint32_t applyMask(uint32_t a, uint32_t mask) { return mask * a / 255; }
inline uint32_t applyClip(uint32_t a, uint32_t base) { return (base * a + 127) / 255; }

// The mode number of a layer: its composite value taken as a 32-bit integer.
inline int32_t modeOf(const LayerInfo& layer) { return static_cast<int32_t>(layer.composite); }

}  // namespace orvel::render
