// The fast compositor: the same bytes as the plain algorithm, with the work
// that cannot change a byte left out.
//
// What it relies on (each shown in the tests against the plain algorithm):
// - every step (placement, mask, opacity, clipping, blend, filters) works on
//   one pixel at a time, so the canvas is rendered tile by tile, each tile
//   walking the whole tree with its working buffers in cache;
// - a layer image T is transparent outside the bounding box of its
//   non-transparent pixels, and mask, opacity and clipping only lower alpha,
//   so a transparent pixel stays transparent;
// - a transparent source pixel leaves the destination alone in every mode but
//   10 and 12, which only turn destination pixels of alpha 0 into (0,0,0,0);
// - the colour of a pixel of alpha 0 inside a folder's own image never
//   reaches the result (it is skipped when blended, or multiplied by an alpha
//   of 0), so a folder image need only be real inside the area its layers
//   drew on; outside it counts as transparent black without being written.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "orvel/detail/cpu.hpp"
#include "pixels/fresh_memory.hpp"
#include "pixels/pixel_order.hpp"
#include "render/alpha_runs.hpp"
#include "render/blend_modes.hpp"
#include "render/blend_span.hpp"
#include "render/compositor.hpp"
#include "render/filter.hpp"
#include "render/row_alpha.hpp"
#include "threads/task_pool.hpp"

namespace orvel::render {

namespace {

// A half-open pixel box in canvas coordinates.
struct Box {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    int64_t width() const { return x1 - x0; }
    size_t area() const { return empty() ? 0 : size_t(x1 - x0) * size_t(y1 - y0); }
};

Box intersect(const Box& a, const Box& b) {
    Box r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return r.empty() ? Box{} : r;
}

Box unite(const Box& a, const Box& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool contains(const Box& outer, const Box& inner) {
    return inner.empty() ||
           (outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1);
}

Box boxOf(int64_t x, int64_t y, uint64_t width, uint64_t height) {
    return Box{x, y, x + int64_t(width), y + int64_t(height)};
}

// Spare level buffers of one kind (level images or clipping bases), each
// big enough for a whole tile. A level takes one when it first holds pixels
// and gives it back when it closes, so memory follows the levels that are
// open and hold something, not the depth of the document.
class Pool {
public:
    explicit Pool(int64_t bpp) : bpp_(bpp) {}
    // The largest tile: width x height pixels.
    void setTile(int64_t width, int64_t height) {
        full_ = size_t(width) * size_t(height) * size_t(bpp_);
        spare_.clear();
    }
    int64_t bpp() const { return bpp_; }
    size_t full() const { return full_; }
    std::unique_ptr<uint8_t[]> take() {
        if (spare_.empty()) return nullptr;
        std::unique_ptr<uint8_t[]> b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    // Buffers smaller than a tile are let go.
    void give(std::unique_ptr<uint8_t[]> b, size_t size) {
        if (b && size == full_) spare_.push_back(std::move(b));
    }

private:
    int64_t bpp_;
    size_t full_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

// Bytes per pixel over a box of the canvas, allocated without being touched:
// first exactly the box asked for (deep nestings of small layers stay small),
// then, when that does not suffice, a whole tile.
class Store {
public:
    explicit Store(Pool& pool) : pool_(pool) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { release(); }

    // Makes `need` addressable; the bytes of `keep` (inside the old box) survive.
    void reserve(const Box& need, const Box& tile, const Box& keep) {
        if (need.empty() || contains(cap_, need)) return;
        const int64_t bpp = pool_.bpp();
        if (!data_) {
            data_ = pool_.take();
            if (data_) size_ = pool_.full();
        }
        if (keep.empty()) {
            if (size_ >= tile.area() * size_t(bpp)) {
                cap_ = tile;
                return;
            }
            if (size_ >= need.area() * size_t(bpp)) {
                cap_ = need;
                return;
            }
        }
        const bool wholeTile = !keep.empty() || data_;
        const Box next = wholeTile ? tile : need;
        const size_t bytes = wholeTile ? pool_.full() : need.area() * size_t(bpp);
        std::unique_ptr<uint8_t[]> fresh(new uint8_t[bytes]);
        const int64_t freshStride = next.width() * bpp;
        for (int64_t y = keep.y0; y < keep.y1; ++y)
            std::memcpy(fresh.get() + (y - next.y0) * freshStride + (keep.x0 - next.x0) * bpp, at(keep.x0, y),
                        size_t(keep.width() * bpp));
        pool_.give(std::move(data_), size_);
        data_ = std::move(fresh);
        size_ = bytes;
        cap_ = next;
    }

    // Hands the memory back to the pool; nothing is addressable until the next reserve.
    void release() {
        pool_.give(std::move(data_), size_);
        size_ = 0;
        cap_ = Box{};
    }

    uint8_t* at(int64_t x, int64_t y) const {
        return data_.get() + (y - cap_.y0) * stride() + (x - cap_.x0) * pool_.bpp();
    }
    int64_t stride() const { return cap_.width() * pool_.bpp(); }
    const Box& box() const { return cap_; }

private:
    Pool& pool_;
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    Box cap_;
};

// An RGBA image a level draws into. Only `valid` holds real bytes; the rest
// counts as transparent black. The caller's image is real everywhere.
struct Surface {
    explicit Surface(Pool& pool) : store(pool) {}
    Store store;
    uint8_t* callerPx = nullptr;  // the caller's image, row stride callerStride
    int64_t callerStride = 0;
    int64_t callerX = 0, callerY = 0;  // the canvas position of callerPx
    Box valid;
    bool caller = false;

    uint8_t* at(int64_t x, int64_t y) const {
        return caller ? callerPx + (y - callerY) * callerStride + (x - callerX) * 4 : store.at(x, y);
    }
};

// A level's clipping base: the alpha of the nearest unclipped layer, real
// inside `area`, 0 elsewhere.
struct ClipBase {
    explicit ClipBase(Pool& pool) : store(pool) {}
    Store store;
    Box area;
    bool set = false;
};

// Canvas-anchored RGBA pixels present inside `box`, and, when the read kept
// them apart, their alphas as bytes (alphaStride bytes a row).
struct PixelView {
    const uint8_t* px = nullptr;  // the pixel at canvas (originX, originY)
    int64_t stride = 0;           // bytes per row
    int64_t originX = 0, originY = 0;
    Box box;
    const uint8_t* alpha = nullptr;
    int64_t alphaStride = 0;

    const uint8_t* at(int64_t x, int64_t y) const { return px + (y - originY) * stride + (x - originX) * 4; }
    const uint8_t* alphaAt(int64_t x, int64_t y) const { return alpha + (y - originY) * alphaStride + (x - originX); }
};

// Pixels a layer lays down in the current tile, and its mask there.
struct LayerPlane {
    PixelView pixels;
    PixelView mask;  // alpha applied inside mask.box
};

// How a layer's pixels or mask are read during one render: by rectangles from
// the source the layer's plan names (pixels/layer_source.hpp), or whole.
struct Plan {
    enum class Kind { unresolved, none, region, whole, wholeUncached };
    Kind kind = Kind::unresolved;
    int64_t id = 0;  // region source
    Box extent;      // where the raster lies on the canvas
    Image image;     // whole read, kept
};

// What one render decides once and every tile reads: how each layer is read,
// the filter programs and the blenders. settle() decides all of it on the
// calling thread before any tile is drawn (every tile walks the same layers
// and asks the same questions); then it is frozen and the tiles may be
// shared out between threads.
struct Plans {
    std::vector<Plan> pixel, mask;
    size_t wholeBytes = 0;
    std::unordered_map<int32_t, std::shared_ptr<const FilterProgram>> filters;
    std::unordered_map<int32_t, std::unique_ptr<SpanBlender>> blenders;
    bool frozen = false;
    // Some layer is read whole for every tile through the document's own
    // state: its tiles stay on the calling thread.
    bool uncached = false;
};

// One layer's pixels (or mask) read over a tile, kept while the tile is drawn.
struct Prepared {
    int32_t index = -1;  // -1: not read (yet)
    bool ok = false;  // what view() said: false leaves the layer out entirely
    Image image;
    PixelView view;
    uint8_t* room = nullptr;  // where a rectangle read goes instead of image, when set
    std::vector<uint8_t> alpha;  // where its alphas go, with room
};

// The reads a walk makes over a tile, in the order it draws: for each, the
// layer, whether it is the mask, and the position among the call's own
// children of the child it lies in (a read under the first child shown is
// never made). The slots index the reads by layer.
struct ReadList {
    struct Read {
        int32_t index;
        bool mask;
        size_t topLevel;
    };
    std::vector<Read> reads;
    std::vector<int32_t> pixelSlot, maskSlot;  // by layer index: the read, or -1
};

// A tile of a render with fewer tiles than threads, drawn in bands by all of
// them: first its occlusion is settled, then its reads are made, then the
// bands draw from those reads (each step waits for the one before).
struct SplitTile {
    Box box;
    size_t first = 0;             // the first of the call's own children that can show
    std::vector<Prepared> reads;  // as ReadList::reads
    std::atomic<bool> planned{false};
    std::atomic<uint64_t> pending{0};  // reads not yet made or skipped
};

// One open folder level of the walk.
struct Level {
    const std::vector<int32_t>* kids = nullptr;
    size_t next = 0;
    size_t surface = 0;     // index into the surface pool (0: the caller's image)
    int32_t folder = -1;    // the folder whose children these are (-1: the call's own)
    bool isolated = false;  // drawn onto the level below as one layer when done
    bool opened = false;    // this level put its folder id into the open set
};

class Compositor {
public:
    Compositor(const LayerSource& source, const Canvas& canvas, Plans& plans, uint32_t tileSize)
        : source_(source), width_(canvas.width), height_(canvas.height), x0_(canvas.x), y0_(canvas.y),
          order_(canvas.order), plans_(plans),
          tileSide_(std::max<uint32_t>(tileSize, 1)) {
        surfaces_.emplace_back(std::make_unique<Surface>(surfacePool_));
        Surface& root = *surfaces_[0];
        root.caller = true;
        canvasPx_ = canvas.pixels;
        canvasStride_ = canvas.stride != 0 ? int64_t(canvas.stride) : width_ * 4;
        blank_ = canvas.blank;
        if (!plans_.frozen) {
            const size_t n = source.layers().size();
            plans_.pixel.resize(n);
            plans_.mask.resize(n);
        }
        surfacePool_.setTile(std::min(tileSide_, width_), std::min(tileSide_, height_));
        basePool_.setTile(std::min(tileSide_, width_), std::min(tileSide_, height_));
    }

    // The bytes of one tile's buffer.
    size_t tileBytes() const {
        return size_t(std::min(tileSide_, width_)) * size_t(std::min(tileSide_, height_)) * 4;
    }
    // firstShown looks at this many candidates; a tile's buffers: its own,
    // a layer's rectangle, its mask's, and one per candidate.
    static constexpr size_t kCandidates = 4;
    static constexpr size_t kRooms = 3 + kCandidates;

    // The buffers every tile uses taken from slab (one of the call's huge
    // pages), as far as it has room: a compositor lives for one call, and
    // their 4 KiB pages would cost more to fault in than a tile to draw.
    void useSlab(pixels::HugeSlab& slab) {
        const size_t n = tileBytes();
        tileRoom_ = static_cast<uint8_t*>(slab.take(n));
        pixelRoom_ = static_cast<uint8_t*>(slab.take(n));
        maskRoom_ = static_cast<uint8_t*>(slab.take(n));
        for (Prepared& p : prepared_) p.room = static_cast<uint8_t*>(slab.take(n));
        if (pixelRoom_ != nullptr) pixelAlpha_.resize(n / 4);
        for (Prepared& p : prepared_)
            if (p.room != nullptr) p.alpha.resize(n / 4);
    }

    // The tiles are the cells of a grid of tileSide_ anchored at the canvas
    // origin (where full-canvas rasters have their blocks) that meet the area
    // drawn, cut to it, numbered row by row.
    uint64_t tileCount() const {
        if (width_ <= 0 || height_ <= 0) return 0;
        return uint64_t(lastCell(x0_, width_) - x0_ / tileSide_ + 1) * uint64_t(lastCell(y0_, height_) - y0_ / tileSide_ + 1);
    }

    Box tileBox(uint64_t k) const {
        const uint64_t cols = uint64_t(lastCell(x0_, width_) - x0_ / tileSide_ + 1);
        const int64_t x = (x0_ / tileSide_ + int64_t(k % cols)) * tileSide_;
        const int64_t y = (y0_ / tileSide_ + int64_t(k / cols)) * tileSide_;
        return Box{std::max(x, x0_), std::max(y, y0_), std::min(x + tileSide_, x0_ + width_),
                   std::min(y + tileSide_, y0_ + height_)};
    }

    void renderTile(int64_t parentId, uint64_t k) {
        tile_ = tileBox(k);
        beginTile();
        walk(parentId, kSearch);
        endTile();
    }

    // The reads a walk of the whole tree makes (the same for every tile;
    // settled plans only), and the bytes they take over `tiles`, each
    // rounded as HugeSlab::take rounds it.
    size_t collect(int64_t parentId, ReadList& out, const std::vector<Box>& tiles) {
        const size_t n = source_.layers().size();
        out.pixelSlot.assign(n, -1);
        out.maskSlot.assign(n, -1);
        collect_ = &out;
        walk(parentId, 0);
        collect_ = nullptr;
        size_t bytes = 0;
        for (const ReadList::Read& r : out.reads)
            for (const Box& t : tiles) bytes += pixels::HugeSlab::rounded(readBytes(r, t));
        return bytes;
    }

    // The bytes read r makes over tile t (whole reads are kept already).
    size_t readBytes(const ReadList::Read& r, const Box& t) const {
        const Plan& p = (r.mask ? plans_.mask : plans_.pixel)[size_t(r.index)];
        return p.kind == Plan::Kind::region ? intersect(p.extent, t).area() * 4 : 0;
    }

    // A split tile's occlusion, reading its candidates into its reads.
    void planSplit(int64_t parentId, SplitTile& t, const ReadList& list) {
        tile_ = t.box;
        split_ = &t;
        splitList_ = &list;
        const std::vector<int32_t>* kids = source_.childrenOf(parentId);
        t.first = kids != nullptr ? firstShown(*kids) : 0;
        split_ = nullptr;
        splitList_ = nullptr;
        preparedCount_ = 0;  // what it read for itself belongs to no later tile
    }

    // Read r of a split tile, unless its plan made it or it is hidden.
    void readSplit(SplitTile& t, const ReadList& list, size_t r) {
        const ReadList::Read& read = list.reads[r];
        Prepared& slot = t.reads[r];
        if (slot.index >= 0 || read.topLevel < t.first) return;
        tile_ = t.box;
        slot.index = read.index;
        slot.ok = view(read.index, read.mask, slot.image, slot.view, slot.room);
    }

    // Rows band of a split tile, drawn from the tile's reads.
    void renderBand(int64_t parentId, const SplitTile& t, const ReadList& list, const Box& band) {
        tile_ = band;
        shared_ = &t;
        splitList_ = &list;
        preparedCount_ = 0;  // the tile's reads hold its candidates
        beginTile();
        walk(parentId, t.first);
        endTile();
        shared_ = nullptr;
        splitList_ = nullptr;
    }

    // Settles the plan of every layer the walk can draw, as a tile that
    // hides nothing would, before any tile is drawn; the plans are frozen
    // after it.
    void settle(int64_t parentId) {
        std::unordered_set<int64_t> seen{parentId};
        std::vector<const std::vector<int32_t>*> pending{source_.childrenOf(parentId)};
        while (!pending.empty()) {
            const std::vector<int32_t>* kids = pending.back();
            pending.pop_back();
            if (kids == nullptr) continue;
            for (const int32_t index : *kids) {
                const LayerInfo& l = layer(index);
                if (l.visibility == 0) continue;
                // In the order visit() tells the kinds apart.
                if (l.isFolder && (isPassThrough(modeOf(l)) || !l.isFilter)) {
                    if (seen.insert(l.mainId).second) pending.push_back(source_.childrenOf(l.mainId));
                } else if (l.isFilter) {
                    filterProgram(index);
                } else {
                    plan(index, false);
                    if (l.hasMask) plan(index, true);
                }
                blenderFor(modeOf(l));
            }
        }
    }

private:
    const LayerInfo& layer(int32_t index) const { return source_.layers()[size_t(index)]; }
    int64_t lastCell(int64_t start, int64_t size) const { return (start + size - 1) / tileSide_; }
    size_t depth() const { return levels_.size() - 1; }

    static constexpr size_t kSearch = SIZE_MAX;

    // The whole tree over the current tile, from the call's own child
    // `first` up (kSearch: from the first that can show, firstShown).
    void walk(int64_t parentId, size_t first) {
        const std::vector<int32_t>* kids = source_.childrenOf(parentId);
        if (kids == nullptr) return;
        open_.clear();
        open_.insert(parentId);
        levels_.clear();
        if (first != kSearch) occluder_ = nullptr;
        levels_.push_back(Level{kids, first == kSearch ? firstShown(*kids) : first, 0, -1, false, false});
        if (bases_.empty()) bases_.emplace_back(std::make_unique<ClipBase>(basePool_));
        bases_[0]->set = false;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next >= level.kids->size()) {
                closeLevel();
                continue;
            }
            const int32_t index = (*level.kids)[level.next++];
            visit(index);
        }
    }

    // The first child of the call's own level that can show in this tile.
    // A child that covers the whole tile with opaque pixels, in a mode whose
    // opaque pixels replace what is under them (normal, full opacity,
    // unclipped, unmasked), leaves nothing of the children under it: their
    // pixels are not even read. The children looked at on the way are kept
    // for the walk to draw.
    size_t firstShown(const std::vector<int32_t>& kids) {
        preparedCount_ = 0;
        occluder_ = nullptr;
        size_t candidates = 0;
        for (size_t k = kids.size(); k-- > 0 && candidates < prepared_.size();) {
            const int32_t index = kids[k];
            const LayerInfo& l = layer(index);
            if (l.visibility == 0 || l.isFolder || l.isFilter || l.clipping != 0 || l.hasMask || l.opacity < 256)
                continue;
            const SpanBlender& blender = blenderFor(modeOf(l));
            if (!blender.normal() || blender.premultiplied()) continue;
            const Plan& p = plan(index, false);
            if ((p.kind != Plan::Kind::region && p.kind != Plan::Kind::whole) || !contains(p.extent, tile_)) continue;
            Prepared& slot = candidateSlot(index);
            ++candidates;
            slot.index = index;
            slot.ok =
                view(index, false, slot.image, slot.view, slot.room, slot.alpha.empty() ? nullptr : slot.alpha.data());
            // The topmost one read hides, pixel by pixel, what the children under it draw.
            if (occluder_ == nullptr && split_ == nullptr && slot.ok && slot.view.px != nullptr &&
                !slot.view.box.empty()) {
                occluder_ = &slot.view;
                occluderAt_ = k;
                occluderRows_.clear();  // found when a child under it is first drawn
            }
            if (slot.view.px == nullptr || !contains(slot.view.box, tile_)) continue;  // unreadable here
            bool opaque = true;
            for (int64_t y = tile_.y0; y < tile_.y1 && opaque; ++y)
                opaque = allOpaque(slot.view.at(tile_.x0, y), tile_.width());
            if (opaque) return k;
        }
        return 0;
    }

    // The span of the occluder's opaque pixels on each row of its box (none:
    // an empty span), worked out on first use: a tile whose occluder covers
    // it whole, or is its first child, draws nothing under it.
    const std::vector<std::pair<int64_t, int64_t>>& occluderRows() {
        if (!occluderRows_.empty()) return occluderRows_;
        const PixelView& v = *occluder_;
        const int64_t w = v.box.width();
        occluderRows_.resize(size_t(v.box.y1 - v.box.y0));
        for (int64_t y = v.box.y0; y < v.box.y1; ++y) {
            std::pair<int64_t, int64_t> span;
            if (v.alpha != nullptr) {
                span = opaqueSpan(v.alphaAt(v.box.x0, y), w);
            } else {
                const uint8_t* row = v.at(v.box.x0, y);
                span.first = firstOpaque(row, 0, w);
                span.second = span.first == w ? w : endOfOpaque(row, span.first, w);
            }
            occluderRows_[size_t(y - v.box.y0)] = {v.box.x0 + span.first, v.box.x0 + span.second};
        }
        return occluderRows_;
    }

    const PixelView* prepared(int32_t index) const {
        for (size_t i = 0; i < preparedCount_; ++i)
            if (prepared_[i].index == index) return &prepared_[i].view;
        return nullptr;
    }

    // Where firstShown reads a candidate: a split tile's read of it, when
    // planning one that lists it, else a slot of this compositor's own.
    Prepared& candidateSlot(int32_t index) {
        if (split_ != nullptr) {
            const int32_t r = splitList_->pixelSlot[size_t(index)];
            if (r >= 0) return split_->reads[size_t(r)];
        }
        return prepared_[preparedCount_++];
    }

    // A split tile's read of the layer's pixels or mask; null when the tile
    // has none (then it is read as any tile reads it).
    const Prepared* sharedRead(int32_t index, bool mask) const {
        const int32_t r = (mask ? splitList_->maskSlot : splitList_->pixelSlot)[size_t(index)];
        if (r < 0 || shared_->reads[size_t(r)].index < 0) return nullptr;
        return &shared_->reads[size_t(r)];
    }

    // A view of the tile's reads cut to the band being drawn.
    PixelView inBand(const PixelView& v) const {
        PixelView cut = v;
        cut.box = intersect(v.box, tile_);
        return cut;
    }

    // In a walk that only collects: the reads drawing the raster would make.
    void collectRaster(int32_t index) {
        const size_t top = levels_.front().next - 1;
        const auto add = [&](bool mask) {
            std::vector<int32_t>& slots = mask ? collect_->maskSlot : collect_->pixelSlot;
            if (slots[size_t(index)] >= 0) return;
            slots[size_t(index)] = int32_t(collect_->reads.size());
            collect_->reads.push_back({index, mask, top});
        };
        add(false);
        if (layer(index).hasMask) add(true);
    }

    // One child of the innermost level.
    void visit(int32_t index) {
        const LayerInfo& l = layer(index);
        if (l.visibility == 0) return;
        if (l.isFolder && isPassThrough(modeOf(l))) {
            openFolder(index, false);
            return;
        }
        if (l.isFilter) {
            filter(index);
            return;
        }
        if (l.isFolder) {
            openFolder(index, true);
            return;
        }
        drawRaster(index);
    }

    void openFolder(int32_t index, bool isolated) {
        const LayerInfo& l = layer(index);
        // This level's clipping base is cleared when a pass-through folder
        // closes, and replaced, unread, when an unclipped isolated one is
        // drawn: it is given back now rather than held while the folder is open.
        if (!isolated || l.clipping == 0) {
            bases_[depth()]->set = false;
            bases_[depth()]->store.release();
        }
        const Level& parent = levels_.back();
        size_t surface = parent.surface;
        if (isolated) {
            surface = parent.surface + 1;
            if (surfaces_.size() <= surface) surfaces_.emplace_back(std::make_unique<Surface>(surfacePool_));
            surfaces_[surface]->valid = Box{};
        }
        // A folder that contains itself would never end; its inner copy is drawn empty.
        const bool opened = open_.insert(l.mainId).second;
        const std::vector<int32_t>* kids = opened ? source_.childrenOf(l.mainId) : nullptr;
        if (kids == nullptr) kids = &none_;
        levels_.push_back(Level{kids, 0, surface, index, isolated, opened});
        if (bases_.size() <= depth()) bases_.emplace_back(std::make_unique<ClipBase>(basePool_));
        bases_[depth()]->set = false;
    }

    // A level's buffers go back to the pools as it closes; an isolated
    // folder's image is drawn onto the level below first.
    void closeLevel() {
        const Level done = levels_.back();
        levels_.pop_back();
        if (done.folder < 0) return;
        bases_[depth() + 1]->set = false;
        bases_[depth() + 1]->store.release();
        const LayerInfo& l = layer(done.folder);
        if (done.opened) open_.erase(l.mainId);
        if (!done.isolated) {
            bases_[depth()]->set = false;
            return;
        }
        Surface& s = *surfaces_[done.surface];
        LayerPlane plane;
        if (!s.valid.empty()) {
            plane.pixels.px = s.store.at(s.valid.x0, s.valid.y0);
            plane.pixels.stride = s.store.stride();
            plane.pixels.originX = s.valid.x0;
            plane.pixels.originY = s.valid.y0;
            plane.pixels.box = s.valid;
        }
        if (collect_ == nullptr) draw(l, plane);  // a folder's mask is not applied
        s.store.release();
        s.valid = Box{};
    }

    // The call's own level draws into a buffer of the tile's size rather than
    // into the canvas: its rows lie together, where the canvas's are a whole
    // canvas width apart (a page or more each on large documents), and the
    // canvas is written once, in the order asked for, when the tile is done.
    void beginTile() {
        Surface& root = *surfaces_[0];
        const size_t row = size_t(tile_.width()) * 4;
        const size_t bytes = row * size_t(tile_.y1 - tile_.y0);
        if (tileRoom_ == nullptr) tileBuffer_.resize(bytes);
        root.callerPx = tileRoom_ != nullptr ? tileRoom_ : tileBuffer_.data();
        root.callerStride = int64_t(row);
        root.callerX = tile_.x0;
        root.callerY = tile_.y0;
        root.valid = tile_;
        if (blank_) {
            std::memset(root.callerPx, 0, bytes);
            return;
        }
        for (int64_t y = tile_.y0; y < tile_.y1; ++y)
            pixels::convertPixels(canvasAt(tile_.x0, y), root.at(tile_.x0, y), row, order_, PixelOrder::rgba);
    }

    void endTile() {
        const Surface& root = *surfaces_[0];
        const size_t row = size_t(tile_.width()) * 4;
        for (int64_t y = tile_.y0; y < tile_.y1; ++y)
            pixels::convertPixels(root.at(tile_.x0, y), canvasAt(tile_.x0, y), row, PixelOrder::rgba, order_);
    }

    uint8_t* canvasAt(int64_t x, int64_t y) const { return canvasPx_ + (y - y0_) * canvasStride_ + (x - x0_) * 4; }

    // Makes `box` of a level's surface real: new parts become transparent black.
    void cover(size_t index, const Box& box) {
        Surface& s = *surfaces_[index];
        if (s.caller || box.empty()) return;
        const Box n = unite(s.valid, box);
        s.store.reserve(n, tile_, s.valid);
        for (int64_t y = n.y0; y < n.y1; ++y) {
            if (s.valid.empty() || y < s.valid.y0 || y >= s.valid.y1) {
                std::memset(s.at(n.x0, y), 0, size_t(n.width()) * 4);
            } else {
                std::memset(s.at(n.x0, y), 0, size_t(s.valid.x0 - n.x0) * 4);
                std::memset(s.at(s.valid.x1, y), 0, size_t(n.x1 - s.valid.x1) * 4);
            }
        }
        s.valid = n;
    }

    // A filter layer changes everything its level holds so far; in a folder's
    // own image only the real, non-transparent part matters.
    void filter(int32_t index) {
        if (collect_ != nullptr) return;
        const FilterProgram* program = filterProgram(index);
        if (program == nullptr) return;
        const Surface& s = *surfaces_[levels_.back().surface];
        const Box& area = s.caller ? tile_ : s.valid;
        for (int64_t y = area.y0; y < area.y1; ++y) program->apply(s.at(area.x0, y), size_t(area.width()), !s.caller);
    }

    const FilterProgram* filterProgram(int32_t index) {
        auto it = plans_.filters.find(index);
        if (it == plans_.filters.end()) {
            if (plans_.frozen) return nullptr;
            FilterMemo* memo = source_.filterMemo();
            const auto kept = memo != nullptr ? memo->programs.find(index) : decltype(memo->programs.end()){};
            std::shared_ptr<const FilterProgram> program;
            if (memo != nullptr && kept != memo->programs.end()) {
                program = kept->second;
            } else {
                if (source_.filterRecord(layer(index), record_)) {
                    auto built = std::make_shared<FilterProgram>(record_.data(), int64_t(record_.size()));
                    if (built->active()) program = std::move(built);
                }
                if (memo != nullptr) memo->programs.emplace(index, program);
            }
            it = plans_.filters.emplace(index, std::move(program)).first;
        }
        return it->second.get();
    }

    // Decides once per render how a layer's pixels (or mask) are read.
    const Plan& plan(int32_t index, bool mask) {
        Plan& p = (mask ? plans_.mask : plans_.pixel)[size_t(index)];
        if (p.kind != Plan::Kind::unresolved || plans_.frozen) return p;  // unresolved reads as none
        const LayerInfo& l = layer(index);
        uint32_t w = 0, h = 0;
        p.id = source_.regionSource(l, mask, w, h);
        if (p.id != 0) {
            p.kind = Plan::Kind::region;
            p.extent = mask ? boxOf(0, 0, w, h) : boxOf(l.bounds.x, l.bounds.y, w, h);
            return p;
        }
        if (!readWhole(l, mask, p.image)) {
            p.kind = Plan::Kind::none;
            return p;
        }
        p.extent = mask ? boxOf(0, 0, p.image.width, p.image.height)
                        : boxOf(l.bounds.x, l.bounds.y, p.image.width, p.image.height);
        if (plans_.wholeBytes + p.image.pixels.size() <= kWholeImageBudget) {
            plans_.wholeBytes += p.image.pixels.size();
            p.kind = Plan::Kind::whole;
        } else {
            p.kind = Plan::Kind::wholeUncached;
            plans_.uncached = true;
            p.image = Image{};
        }
        return p;
    }

    bool readWhole(const LayerInfo& l, bool mask, Image& out) {
        const bool ok = mask ? source_.mask(l, out) : source_.pixels(l, out);
        return ok && out.pixels.size() == size_t(out.width) * out.height * 4;
    }

    // The part of a layer's pixels (or mask) inside the current tile; false
    // when the layer has none at all.
    bool view(int32_t index, bool mask, Image& scratch, PixelView& out, uint8_t* room = nullptr,
              uint8_t* alphaRoom = nullptr) {
        const Plan& p = plan(index, mask);
        out = PixelView{};
        const Box part = intersect(p.extent, tile_);
        switch (p.kind) {
            case Plan::Kind::none:
            case Plan::Kind::unresolved: return false;
            case Plan::Kind::region: {
                if (part.empty()) return true;
                const Rect rect{int32_t(part.x0 - p.extent.x0), int32_t(part.y0 - p.extent.y0), int32_t(part.width()),
                                int32_t(part.y1 - part.y0)};
                // A mask's rectangle is never cut down to a painted box:
                // where it is transparent it hides, where it is missing it
                // does not.
                Rect painted{0, 0, rect.width, rect.height};
                bool alphas = false;
                if (room != nullptr) {
                    if (!source_.regionAndAlphaInto(p.id, rect, mask, room, alphaRoom, painted, alphas)) return true;
                } else {
                    const bool ok = mask ? source_.region(p.id, rect, scratch)
                                         : source_.paintedRegion(p.id, rect, scratch, painted);
                    if (!ok || scratch.pixels.size() != part.area() * 4) return true;  // nothing readable here: transparent
                }
                const Box inside = intersect(
                    part, boxOf(part.x0 + painted.x, part.y0 + painted.y, uint32_t(std::max(painted.width, 0)),
                                uint32_t(std::max(painted.height, 0))));
                if (inside.empty()) return true;  // only empty blocks here: transparent
                out.px = room != nullptr ? room : scratch.pixels.data();
                out.stride = part.width() * 4;
                out.originX = part.x0;
                out.originY = part.y0;
                out.box = inside;
                if (alphas) {
                    out.alpha = alphaRoom;
                    out.alphaStride = part.width();
                }
                return true;
            }
            case Plan::Kind::wholeUncached:
                if (!readWhole(layer(index), mask, scratch)) return true;
                out.px = scratch.pixels.data();
                out.stride = int64_t(scratch.width) * 4;
                break;
            case Plan::Kind::whole:
                out.px = p.image.pixels.data();
                out.stride = int64_t(p.image.width) * 4;
                break;
        }
        out.originX = p.extent.x0;
        out.originY = p.extent.y0;
        out.box = part;
        if (part.empty()) out.px = nullptr;
        return true;
    }

    void drawRaster(int32_t index) {
        if (collect_ != nullptr) {
            collectRaster(index);
            return;
        }
        LayerPlane plane;
        const LayerInfo& l = layer(index);
        if (shared_ != nullptr) {
            if (const Prepared* read = sharedRead(index, false)) {
                if (!read->ok) return;  // unreadable: skipped entirely
                plane.pixels = inBand(read->view);
                if (l.hasMask) {
                    if (const Prepared* m = sharedRead(index, true))
                        plane.mask = inBand(m->view);
                    else
                        view(index, true, tileMask_, plane.mask, maskRoom_);
                }
                draw(l, plane);
                return;
            }
        }
        if (const PixelView* ready = prepared(index)) {
            plane.pixels = *ready;
        } else if (clippedAway(index)) {
            // Its pixels would all be cut away: not read, and drawn empty
            // for what the premultiplied modes clear.
            const Plan::Kind kind = plan(index, false).kind;
            if (kind == Plan::Kind::none || kind == Plan::Kind::unresolved) return;  // as view() would say
            draw(l, plane);
            return;
        } else if (!view(index, false, tilePixels_, plane.pixels, pixelRoom_,
                         pixelAlpha_.empty() ? nullptr : pixelAlpha_.data())) {
            return;  // unreadable: skipped entirely
        }
        // The mask only weighs pixels the layer has here.
        if (l.hasMask && !plane.pixels.box.empty() && l.opacity > 0)
            view(index, true, tileMask_, plane.mask, maskRoom_);
        draw(l, plane);
    }

    // True when the layer clips to a base with nothing where the layer lies
    // in this tile: draw() would keep none of its pixels.
    bool clippedAway(int32_t index) {
        const LayerInfo& l = layer(index);
        const ClipBase& base = *bases_[depth()];
        return l.clipping != 0 && base.set && intersect(base.area, plan(index, false).extent).empty();
    }

    // Narrows the pixels' box to the rows and columns holding a pixel of alpha
    // above 0, and records each row's such span.
    Box tighten(const PixelView& v) {
        rowSpans_.clear();
        Box tight;
        const int64_t o = v.box.x0, w = v.box.x1 - o;
        for (int64_t y = v.box.y0; y < v.box.y1; ++y) {
            int64_t a, b;  // canvas x is at o + the index
            if (v.alpha != nullptr) {
                const uint8_t* row = v.alphaAt(o, y);
                a = o + firstByteNot<0>(row, 0, w);
                b = o + endOfNonZero(row, a - o, w);
            } else {
                const uint8_t* row = v.at(o, y);
                a = o + firstVisible(row, 0, w);
                b = o + endOfVisible(row, a - o, w);
            }
            rowSpans_.push_back({a, b});
            if (a < b) tight = unite(tight, Box{a, y, b, y + 1});
        }
        return tight;
    }

    // Lays one prepared layer image onto the innermost level: mask, opacity,
    // clipping and the blend of its mode, touching only pixels that can change.
    // The loop below is built twice: for any x86-64, and where the CPU has
    // AVX2 with the instruction forms that brings (three operands, no moves
    // between registers), which makes its many short vector steps cheaper.
    // It is integer work and calls; the bytes are the same either way.
    void draw(const LayerInfo& l, const LayerPlane& plane) {
        if (detail::hasAvx2())
            drawAvx2(l, plane);
        else
            drawWith<false>(l, plane);
    }

    __attribute__((target("avx2"))) void drawAvx2(const LayerInfo& l, const LayerPlane& plane) {
        drawWith<true>(l, plane);
    }

    // The first index from i on, below n, whose alpha is not Value.
    template <uint8_t Value, bool Avx2>
    [[gnu::always_inline]] static int64_t runEnd(const uint8_t* alpha, int64_t i, int64_t n) {
        if constexpr (Avx2)
            return firstByteNotAvx2<Value>(alpha, i, n);
        else
            return firstByteNot<Value>(alpha, i, n);
    }

    template <bool Avx2>
    [[gnu::always_inline]] void drawWith(const LayerInfo& l, const LayerPlane& plane) {
        const size_t level = depth();
        ClipBase& base = *bases_[level];
        const size_t target = levels_.back().surface;
        const SpanBlender& blender = blenderFor(modeOf(l));
        const bool clipped = l.clipping != 0 && base.set;
        // An unclipped layer is the base of the clipped ones right above it;
        // where there are none, its alphas are not kept.
        const bool setsBase = l.clipping == 0 && clippedAbove();
        const PixelView& src = plane.pixels;
        const PixelView& mask = plane.mask;

        // A folder's image grows only as far as its layers' visible pixels; on
        // the caller's image the blend loop skips transparent pixels itself.
        const bool tight = !surfaces_[target]->caller;
        Box box;
        if (!src.box.empty() && l.opacity > 0) box = tight ? tighten(src) : src.box;
        if (clipped) box = intersect(box, base.area);
        cover(target, box);
        Surface& s = *surfaces_[target];
        if (setsBase) base.store.reserve(box, tile_, Box{});

        const bool premultiplied = blender.premultiplied();
        // In a mode where B = Cs, a source pixel that blends with alpha 255
        // (itself opaque) replaces the destination pixel whole, and so does a
        // run of them.
        const bool copyOpaque = blender.normal() && !premultiplied;
        // In a separable mode, runs of them blend by table where the backdrop is opaque.
        const bool opaqueTable = blender.hasOpaqueTable();
        // Drawn for a child of the call's own level before the occluder: onto
        // the call's image, or into a folder that is drawn onto it there.
        const PixelView* over = occluder_ != nullptr && levels_[0].next <= occluderAt_ ? occluder_ : nullptr;
        const auto* overRows = over != nullptr ? &occluderRows() : nullptr;
        if (rowAlpha_.size() < size_t(box.width())) rowAlpha_.resize(size_t(box.width()));
        for (int64_t y = box.y0; y < box.y1; ++y) {
            const auto span = tight ? rowSpans_[size_t(y - src.box.y0)] : std::pair(box.x0, box.x1);
            int64_t x0 = std::max(span.first, box.x0), x1 = std::min(span.second, box.x1);
            if (x0 >= x1) x0 = x1 = box.x0;
            const int64_t n = x1 - x0;
            RowModulation mod;
            mod.opacity = l.opacity;
            // The mask covers [mx0, mx1) of the span on this row, if anything.
            if (!mask.box.empty() && y >= mask.box.y0 && y < mask.box.y1) {
                const int64_t mx0 = std::max(mask.box.x0, x0), mx1 = std::min(mask.box.x1, x1);
                if (mx0 < mx1) {
                    mod.mask = mask.at(mx0, y);
                    mod.maskBegin = mx0 - x0;
                    mod.maskEnd = mx1 - x0;
                }
            }
            if (clipped) mod.base = base.store.at(x0, y);
            // A layer that sets the clipping base keeps the alphas it blends
            // with as that base, so they are worked out in place there.
            uint8_t* nrow = setsBase ? base.store.at(box.x0, y) : nullptr;
            if (nrow != nullptr) std::memset(nrow, 0, size_t(box.width()));
            uint8_t* into = nrow != nullptr ? nrow + (x0 - box.x0) : rowAlpha_.data();
            const uint8_t* sp = src.at(x0, y);
            uint8_t* dp = s.at(x0, y);
            // A read that kept the alphas apart gives them as they are, and
            // where nothing modulates them they are the blend alphas.
            const uint8_t* alpha = into;
            if (src.alpha == nullptr)
                rowAlpha(sp, n, mod, into);
            else if (nrow != nullptr || !modulatesNothing(mod))
                rowAlphaOfBytes(src.alphaAt(x0, y), n, mod, into);
            else
                alpha = src.alphaAt(x0, y);
            if (over != nullptr && y >= over->box.y0 && y < over->box.y1) {
                const auto [opaque0, opaque1] = (*overRows)[size_t(y - over->box.y0)];
                const int64_t o0 = std::max(x0, opaque0), o1 = std::min(x1, opaque1);
                if (o0 < o1) {
                    if (alpha != into) std::memcpy(into, alpha, size_t(n));
                    alpha = into;
                    if (over->alpha != nullptr)
                        hideUnder(over->alphaAt(o0, y), into + (o0 - x0), o1 - o0);
                    else
                        hideUnderPixels(over->at(o0, y), into + (o0 - x0), o1 - o0);
                }
            }
            for (int64_t i = 0; i < n;) {
                const uint8_t a = alpha[i];
                if (a == 0) {
                    // Changes nothing, but in the premultiplied modes clears
                    // what has alpha 0 under it.
                    const int64_t j = runEnd<0, Avx2>(alpha, i + 1, n);
                    blender.transparentSpan(dp + 4 * i, size_t(j - i));
                    i = j;
                } else if (a == 255 && copyOpaque) {
                    const int64_t j = runEnd<255, Avx2>(alpha, i + 1, n);
                    std::memcpy(dp + 4 * i, sp + 4 * i, size_t(j - i) * 4);
                    i = j;
                } else if (a == 255 && opaqueTable) {
                    const int64_t j = runEnd<255, Avx2>(alpha, i + 1, n);
                    blender.opaqueRun(sp + 4 * i, dp + 4 * i, size_t(j - i));
                    i = j;
                } else if (const size_t k = blender.partialSpan(sp + 4 * i, alpha + i, dp + 4 * i, size_t(n - i)); k != 0) {
                    i += int64_t(k);
                } else if (i + 4 <= n) {
                    blender.quad(sp + 4 * i, alpha + i, dp + 4 * i);
                    i += 4;
                } else {
                    blender.pixel(sp + 4 * i, a, dp + 4 * i);
                    ++i;
                }
            }
            if (premultiplied) transparentOutside(blender, s, y, x0, x1);
        }
        if (premultiplied) {
            // Rows of the level's image outside the layer's box.
            const Box v = intersect(s.caller ? tile_ : s.valid, tile_);
            for (int64_t y = v.y0; y < v.y1; ++y)
                if (y < box.y0 || y >= box.y1) blender.transparentSpan(s.at(v.x0, y), size_t(v.width()));
        }
        if (l.clipping == 0) {
            base.area = box;
            base.set = setsBase;
        }
    }

    // True when the next child of the innermost level that draws clips: it
    // and the clipped ones after it take the base the layer being drawn
    // sets. Hidden children, filters and rasters that cannot be read leave
    // the base as it is.
    bool clippedAbove() {
        const Level& level = levels_.back();
        for (size_t k = level.next; k < level.kids->size(); ++k) {
            const int32_t index = (*level.kids)[k];
            const LayerInfo& above = layer(index);
            if (above.visibility == 0 || (above.isFilter && !above.isFolder)) continue;
            if (!above.isFolder && !above.isFilter) {
                const Plan::Kind kind = plan(index, false).kind;
                if (kind == Plan::Kind::none || kind == Plan::Kind::unresolved) continue;
            }
            return above.clipping != 0;
        }
        return false;
    }

    // Modes 10 and 12 on the pixels of row y outside [x0, x1), where the
    // layer is transparent.
    void transparentOutside(const SpanBlender& blender, const Surface& s, int64_t y, int64_t x0, int64_t x1) const {
        const Box v = s.caller ? tile_ : s.valid;
        if (y < v.y0 || y >= v.y1) return;
        const int64_t lo = std::max(v.x0, std::min(x0, v.x1));
        if (lo > v.x0) blender.transparentSpan(s.at(v.x0, y), size_t(lo - v.x0));
        const int64_t hi = std::min(v.x1, std::max(x1, v.x0));
        if (v.x1 > hi) blender.transparentSpan(s.at(hi, y), size_t(v.x1 - hi));
    }

    const SpanBlender& blenderFor(int32_t mode) {
        auto& blenders = plans_.frozen ? ownBlenders_ : plans_.blenders;
        auto it = plans_.blenders.find(mode);
        if (it != plans_.blenders.end()) return *it->second;
        it = blenders.find(mode);
        if (it == blenders.end()) it = blenders.emplace(mode, std::make_unique<SpanBlender>(mode)).first;
        return *it->second;
    }

    const LayerSource& source_;
    int64_t width_, height_;
    int64_t x0_, y0_;  // the canvas position of the caller's first pixel
    PixelOrder order_;
    uint8_t* canvasPx_ = nullptr;  // the caller's pixel at canvas (x0_, y0_)
    int64_t canvasStride_ = 0;
    bool blank_ = false;
    uint8_t* tileRoom_ = nullptr;  // the tile's own buffer, else tileBuffer_
    uint8_t* pixelRoom_ = nullptr;  // a layer's rectangle, else tilePixels_
    uint8_t* maskRoom_ = nullptr;   // its mask's, else tileMask_
    std::vector<uint8_t> pixelAlpha_;  // the alphas of pixelRoom_'s read
    std::vector<uint8_t> tileBuffer_;
    // Children of the call's level read by firstShown, at most four a tile.
    std::array<Prepared, kCandidates> prepared_;
    // While planning a split tile (split_) or drawing a band of one
    // (shared_): the tile and its list of reads; while collecting, the list.
    SplitTile* split_ = nullptr;
    const SplitTile* shared_ = nullptr;
    const ReadList* splitList_ = nullptr;
    ReadList* collect_ = nullptr;
    size_t preparedCount_ = 0;
    // A child of the call's own level that firstShown read (normal, full
    // opacity, unclipped, unmasked), and its position among the children:
    // where its pixels are opaque, it replaces whatever the children before
    // it lay onto the call's image there, so they skip those pixels, and so
    // do the layers of folders among them (a folder's pixel counts only
    // where it is drawn, and a clipping base's where what it clips is).
    const PixelView* occluder_ = nullptr;
    size_t occluderAt_ = 0;
    std::vector<std::pair<int64_t, int64_t>> occluderRows_;  // by row of its box: where its opaque pixels lie
    Plans& plans_;
    int64_t tileSide_;
    Box tile_;
    Pool surfacePool_{4}, basePool_{1};  // before the levels' stores, which give back into them
    std::vector<Level> levels_;
    std::vector<std::unique_ptr<Surface>> surfaces_;
    std::vector<std::unique_ptr<ClipBase>> bases_;
    std::unordered_set<int64_t> open_;
    const std::vector<int32_t> none_;
    std::unordered_map<int32_t, std::unique_ptr<SpanBlender>> ownBlenders_;  // never needed: see Plans
    std::vector<uint8_t> record_;
    Image tilePixels_, tileMask_;
    std::vector<std::pair<int64_t, int64_t>> rowSpans_;
    std::vector<uint8_t> rowAlpha_;  // a row's blend alphas when no clipping base keeps them
};

}  // namespace

namespace {

// The compositors of a call's workers, with their sources, made on the
// calling thread before any worker starts (mapping memory from the workers
// would stall every thread of the process that is faulting pages in) and
// destroyed there once they are joined.
class Workers {
public:
    // Up to n workers, as many as the source gives sources for; none when it
    // gives fewer than `least`.
    // What slabs give: none, the workers' reads, or their reads and their
    // tile buffers (not wanted where they draw bands, which are small).
    enum class Slabs { none, reads, all };
    // Slabs come from one mapping of huge pages, followed by `extra` bytes
    // for the calling thread to share out (a split render's reads): one
    // mapping to make and unmap, not two.
    Workers(const LayerSource& source, const Canvas& canvas, Plans& plans, uint32_t tileSize, unsigned n,
            Slabs slabs, unsigned least, size_t extra = 0)
        : slabBytes_(slabs == Slabs::all ? pixels::kWorkerSlabBytes : pixels::kReaderSlabBytes),
          slabsEnd_(n >= least && slabs != Slabs::none ? size_t(n) * slabBytes_ : 0),
          mapping_(n >= least ? slabsEnd_ + extra : 0),
          slabs_(n >= least ? n : 0),
          extra_(mapping_, slabsEnd_, extra) {
        for (unsigned w = 0; w < n && n >= least; ++w) {
            slabs_[w] = slabsEnd_ != 0 ? pixels::HugeSlab(mapping_, w * slabBytes_, slabBytes_) : pixels::HugeSlab();
            std::unique_ptr<LayerSource> s = source.worker(&slabs_[w]);
            if (!s) break;
            compositors_.push_back(std::make_unique<Compositor>(*s, canvas, plans, tileSize));
            if (slabs == Slabs::all) compositors_.back()->useSlab(slabs_[w]);
            sources_.push_back(std::move(s));
        }
        if (compositors_.size() < least) {
            compositors_.clear();
            sources_.clear();
        }
    }
    size_t size() const { return compositors_.size(); }
    Compositor& at(unsigned w) { return *compositors_[w]; }
    // The extra bytes; a slab of none where nothing could be mapped.
    pixels::HugeSlab& extra() { return extra_; }

private:
    // Each after what it uses, so that it goes first.
    size_t slabBytes_, slabsEnd_;
    pixels::HugeMapping mapping_;
    std::vector<pixels::HugeSlab> slabs_;
    pixels::HugeSlab extra_;
    std::vector<std::unique_ptr<LayerSource>> sources_;
    std::vector<std::unique_ptr<Compositor>> compositors_;
};

// Bands of a split tile are at least this many rows: each one walks the
// whole tree, so thinner ones would cost more in the walk than they share.
constexpr int64_t kMinBandRows = 8;

// A render of fewer tiles than threads: each tile's occlusion is settled,
// then its reads are made, then its bands are drawn from them, every step
// spread over the workers in one batch. A step waits for the one before on
// its tile only; as tasks are taken in order, every task it waits for has
// been taken by a running worker, which finishes it (skipping when stopped).
// The reads go to the workers' mapping of huge pages, as fresh memory in
// 4 KiB pages costs more to fault in than the reads cost to make. The
// calling thread settles the first tile's occlusion while the workers start
// (its reads use the document's own scratch, warm from earlier calls), then
// takes tasks as one of them: its compositor is `first`.
void renderSplit(int64_t parentId, std::vector<SplitTile>& tiles, const ReadList& list, Compositor& first,
                 Workers& workers, const Work& work) {
    const uint64_t count = tiles.size(), reads = list.reads.size();
    // Where nothing could be mapped, each read makes an image of its own.
    pixels::HugeSlab& rooms = workers.extra();
    int64_t rows = 0;
    for (SplitTile& t : tiles) {
        rows += t.box.y1 - t.box.y0;
        t.reads.resize(reads);
        for (size_t r = 0; r < reads; ++r)
            if (const size_t n = first.readBytes(list.reads[r], t.box); n != 0)
                t.reads[r].room = static_cast<uint8_t*>(rooms.take(n));
        t.pending.store(reads, std::memory_order_relaxed);
    }
    // Enough bands for every thread (the calling one too) to take two, so that the last ones even out.
    const auto wanted = 2 * int64_t(workers.size() + 1);
    const int64_t bandRows = std::max<int64_t>(kMinBandRows, (rows + wanted - 1) / wanted);
    std::vector<std::pair<size_t, Box>> bands;
    for (size_t t = 0; t < count; ++t) {
        const Box& b = tiles[t].box;
        for (int64_t y = b.y0; y < b.y1; y += bandRows) bands.push_back({t, Box{b.x0, y, b.x1, std::min(b.y1, y + bandRows)}});
    }
    // Published even when the plan throws, so that no read waits forever.
    const auto plan = [&](Compositor& c, SplitTile& t) {
        struct Publish {
            std::atomic<bool>& planned;
            ~Publish() {
                planned.store(true, std::memory_order_release);
                planned.notify_all();
            }
        } publish{t.planned};
        c.planSplit(parentId, t, list);
    };
    const uint64_t readTasks = count * reads;
    Work spread = work;
    spread.threads = unsigned(workers.size());
    threads::runTasks(
        spread, count + readTasks + bands.size(),
        [&](uint64_t k, unsigned w) {
            Compositor& c = w == workers.size() ? first : workers.at(w);
            if (k < count) {
                if (k != 0) plan(c, tiles[k]);  // the first is the calling thread's
                return;
            }
            k -= count;
            if (k < readTasks) {
                SplitTile& t = tiles[k / reads];
                threads::awaitChange(t.planned, false);
                struct Done {
                    std::atomic<uint64_t>& pending;
                    ~Done() {
                        if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.notify_all();
                    }
                } done{t.pending};
                c.readSplit(t, list, k % reads);
                return;
            }
            const auto& [index, band] = bands[k - readTasks];
            const SplitTile& t = tiles[index];
            for (uint64_t left = t.pending.load(std::memory_order_acquire); left != 0;)
                left = threads::awaitChange(t.pending, left);
            c.renderBand(parentId, t, list, band);
        },
        threads::Caller{[&] { plan(first, tiles[0]); }, true});
}

}  // namespace

// compositeFast once checkNesting has passed. Every plan is settled first, on
// the calling thread (all reads of the database happen there); then the tiles
// are shared out between workers, each with its own surfaces and its own
// reads, when the source can give them. With fewer tiles than threads, each
// tile is drawn in bands by all of them (renderSplit).
void compositeChecked(const LayerSource& source, int64_t parentId, const Canvas& canvas, uint32_t tileSize,
                      const Work& work) {
    Plans plans;
    Compositor first(source, canvas, plans, tileSize);
    const uint64_t count = first.tileCount();
    if (count == 0) return;
    first.settle(parentId);
    plans.frozen = true;

    ReadList list;
    std::vector<Box> boxes;
    size_t readAhead = 0;  // a split render's reads
    if (!plans.uncached && count < work.threads) {
        for (uint64_t k = 0; k < count; ++k) boxes.push_back(first.tileBox(k));
        readAhead = first.collect(parentId, list, boxes);
    }
    const bool split = !list.reads.empty() && readAhead <= kReadAheadBudget;
    const bool spread = !plans.uncached && (count > 1 || split);
    const bool slabs = first.tileBytes() >= pixels::kSlabMinTileBytes;
    // A split render has work for no more threads than it has bands at their
    // thinnest; the calling thread is one of them.
    int64_t rows = 0;
    for (const Box& b : boxes) rows += b.y1 - b.y0;
    const unsigned n = !spread ? 1
                       : split ? unsigned(std::clamp<int64_t>(rows / kMinBandRows, 1, work.threads)) - 1
                               : threads::workersFor(work, count);
    Workers workers(source, canvas, plans, tileSize, n,
                    !slabs ? Workers::Slabs::none : split ? Workers::Slabs::reads : Workers::Slabs::all, split ? 1 : 2,
                    split ? readAhead : 0);
    if (workers.size() == 0) {
        const pixels::HugeMapping mapping(slabs ? first.tileBytes() * Compositor::kRooms : 0);
        pixels::HugeSlab slab(mapping, 0, mapping.size());
        first.useSlab(slab);
        threads::runHere(work, count, [&](uint64_t k) { first.renderTile(parentId, k); });
        return;
    }
    if (split) {
        std::vector<SplitTile> tiles(count);
        for (uint64_t k = 0; k < count; ++k) tiles[k].box = boxes[k];
        renderSplit(parentId, tiles, list, first, workers, work);
        return;
    }
    Work shared = work;
    shared.threads = unsigned(workers.size());
    threads::runTasks(
        shared, count, [&](uint64_t k, unsigned w) { workers.at(w).renderTile(parentId, k); }, {},
        threads::Order::runs);
}

bool LayerSource::regionInto(int64_t id, const Rect& rect, bool mask, uint8_t* out, Rect& painted) const {
    Image image;
    painted = Rect{0, 0, rect.width, rect.height};
    const bool ok = mask ? region(id, rect, image) : paintedRegion(id, rect, image, painted);
    if (!ok || image.pixels.size() != size_t(rect.width) * size_t(rect.height) * 4) return false;
    std::memcpy(out, image.pixels.data(), image.pixels.size());
    return true;
}

void compositeFast(const LayerSource& source, int64_t parentId, const Canvas& canvas, uint32_t tileSize) {
    checkNesting(source, parentId);
    compositeChecked(source, parentId, canvas, tileSize, Work{});
}

void compositeFast(const LayerSource& source, int64_t parentId, Image& image, uint32_t tileSize) {
    compositeFast(source, parentId, Canvas{image.pixels.data(), image.width, image.height, PixelOrder::rgba}, tileSize);
}

}  // namespace orvel::render
