// The fast compositor: the same bytes as the plain algorithm, with the work
// that cannot change a byte left out.
//
// What it relies on (each shown in the tests against compositePixel):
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
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "render/blend_span.hpp"
#include "render/compositor.hpp"
#include "render/document_layers.hpp"
#include "render/filter.hpp"
#include "render/modes.hpp"

namespace orvel::render {

namespace {

// A half-open pixel box in canvas coordinates.
struct Box {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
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

// A canvas-sized RGBA image that a level draws into. Only `valid` holds real
// bytes; the rest is transparent black. The caller's image is valid everywhere.
struct Surface {
    uint8_t* px = nullptr;
    Box valid;
    bool caller = false;
};

// A level's clipping base: the alpha of the nearest unclipped layer, real
// inside `area`, 0 elsewhere.
struct ClipBase {
    uint8_t* alpha = nullptr;
    Box area;
    bool set = false;
};

// Pixels a layer lays down: canvas-anchored rows with a stride, present inside
// `box`, with the non-transparent part of each row in `rows` (relative to box.y0).
struct LayerPlane {
    const uint8_t* px = nullptr;  // pixel at canvas (originX, originY)
    int64_t stride = 0;           // bytes per row
    int64_t originX = 0, originY = 0;
    Box box;                      // where pixels are present, clipped to the canvas
    const Image* mask = nullptr;  // canvas-anchored; alpha applied where it covers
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
    Compositor(const LayerSource& source, Image& image)
        : source_(source), width_(image.width), height_(image.height) {
        canvas_ = Box{0, 0, width_, height_};
        Surface root;
        root.px = image.pixels.data();
        root.valid = canvas_;
        root.caller = true;
        surfaces_.push_back(root);
        surfaceBuffers_.emplace_back();
    }

    void run(int64_t parentId) {
        const std::vector<int32_t>* kids = source_.childrenOf(parentId);
        if (kids == nullptr) return;
        open_.insert(parentId);
        levels_.push_back(Level{kids, 0, 0, -1, false, false});
        bases_.resize(1);
        bases_[0].set = false;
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

private:
    const LayerInfo& layer(int32_t index) const { return source_.layers()[size_t(index)]; }
    size_t depth() const { return levels_.size() - 1; }

    // One child of the innermost level.
    void visit(int32_t index) {
        const LayerInfo& l = layer(index);
        if (l.visibility == 0) return;
        if (l.isFolder && modeOf(l) == kModePassThrough) {
            openFolder(index, false);
            return;
        }
        if (l.isFilter) {
            if (source_.filterRecord(l, record_)) filter(record_.data(), int64_t(record_.size()));
            return;
        }
        if (l.isFolder) {
            openFolder(index, true);
            return;
        }
        drawRaster(l);
    }

    void openFolder(int32_t index, bool isolated) {
        const LayerInfo& l = layer(index);
        const Level& parent = levels_.back();
        size_t surface = parent.surface;
        if (isolated) {
            surface = parent.surface + 1;
            if (surfaces_.size() <= surface) {
                surfaces_.emplace_back();
                surfaceBuffers_.emplace_back();
            }
            surfaces_[surface].valid = Box{};
            surfaces_[surface].caller = false;
        }
        // A folder that contains itself would never end; its inner copy is drawn empty.
        const bool opened = open_.insert(l.mainId).second;
        const std::vector<int32_t>* kids = opened ? source_.childrenOf(l.mainId) : nullptr;
        if (kids == nullptr) kids = &none_;
        levels_.push_back(Level{kids, 0, surface, index, isolated, opened});
        if (bases_.size() <= depth()) bases_.emplace_back();
        bases_[depth()].set = false;
    }

    void closeLevel() {
        const Level done = levels_.back();
        levels_.pop_back();
        if (done.folder < 0) return;
        const LayerInfo& l = layer(done.folder);
        if (done.opened) open_.erase(l.mainId);
        if (!done.isolated) {
            bases_[depth()].set = false;
            return;
        }
        const Surface& s = surfaces_[done.surface];
        LayerPlane plane;
        plane.px = s.px;
        plane.stride = width_ * 4;
        plane.box = s.valid;
        draw(l, plane);
    }

    // Opens a surface's buffer on first use and makes `box` real in it.
    void cover(size_t index, const Box& box) {
        Surface& s = surfaces_[index];
        if (s.caller || box.empty()) return;
        if (s.px == nullptr) {
            surfaceBuffers_[index].reset(new uint8_t[size_t(width_) * size_t(height_) * 4]);
            s.px = surfaceBuffers_[index].get();
        }
        const Box n = unite(s.valid, box);
        for (int64_t y = n.y0; y < n.y1; ++y) {
            uint8_t* row = s.px + size_t(y * width_) * 4;
            if (s.valid.empty() || y < s.valid.y0 || y >= s.valid.y1) {
                std::memset(row + n.x0 * 4, 0, size_t(n.x1 - n.x0) * 4);
            } else {
                std::memset(row + n.x0 * 4, 0, size_t(s.valid.x0 - n.x0) * 4);
                std::memset(row + s.valid.x1 * 4, 0, size_t(n.x1 - s.valid.x1) * 4);
            }
        }
        s.valid = n;
    }

    uint8_t* baseBuffer(size_t index) {
        if (baseBuffers_.size() <= index) baseBuffers_.resize(index + 1);
        if (!baseBuffers_[index]) baseBuffers_[index].reset(new uint8_t[size_t(width_) * size_t(height_)]);
        return baseBuffers_[index].get();
    }

    void filter(const uint8_t* record, int64_t size) {
        const FilterProgram program(record, size);
        if (!program.active()) return;
        const Surface& s = surfaces_[levels_.back().surface];
        if (s.caller) {
            program.apply(s.px, size_t(width_) * size_t(height_), false);
            return;
        }
        for (int64_t y = s.valid.y0; y < s.valid.y1; ++y)
            program.apply(s.px + size_t(y * width_ + s.valid.x0) * 4, size_t(s.valid.x1 - s.valid.x0), true);
    }

    void drawRaster(const LayerInfo& l) {
        if (!source_.pixels(l, pixels_)) return;
        const size_t expected = size_t(pixels_.width) * pixels_.height * 4;
        LayerPlane plane;
        if (pixels_.pixels.size() == expected && expected != 0) {
            plane.px = pixels_.pixels.data();
            plane.stride = int64_t(pixels_.width) * 4;
            plane.originX = l.bounds.x;
            plane.originY = l.bounds.y;
            plane.box = intersect(canvas_, Box{l.bounds.x, l.bounds.y, l.bounds.x + int64_t(pixels_.width),
                                               l.bounds.y + int64_t(pixels_.height)});
        }
        if (l.hasMask && source_.mask(l, mask_) && mask_.pixels.size() == size_t(mask_.width) * mask_.height * 4)
            plane.mask = &mask_;
        draw(l, plane);
    }

    // Narrows plane.box to the rows and columns that hold a pixel of alpha
    // above 0, and records each row's such span.
    Box tighten(const LayerPlane& plane) {
        rowSpans_.clear();
        Box tight;
        bool any = false;
        for (int64_t y = plane.box.y0; y < plane.box.y1; ++y) {
            const uint8_t* row = plane.px + (y - plane.originY) * plane.stride;
            int64_t a = plane.box.x0, b = plane.box.x1;
            while (a < b && row[(a - plane.originX) * 4 + 3] == 0) ++a;
            while (b > a && row[(b - 1 - plane.originX) * 4 + 3] == 0) --b;
            rowSpans_.push_back({a, b});
            if (a < b) {
                if (!any) {
                    tight = Box{a, y, b, y + 1};
                    any = true;
                } else {
                    tight = unite(tight, Box{a, y, b, y + 1});
                }
            }
        }
        return tight;
    }

    // Lays one prepared layer image onto the innermost level: mask, opacity,
    // clipping and the blend of its mode, touching only pixels that can change.
    void draw(const LayerInfo& l, const LayerPlane& plane) {
        const size_t level = depth();
        ClipBase& base = bases_[level];
        const size_t target = levels_.back().surface;
        const SpanBlender blender(modeOf(l));
        const bool clipped = l.clipping != 0 && base.set;
        const bool setsBase = l.clipping == 0;
        const bool opacityZero = l.opacity <= 0;

        Box box = (plane.box.empty() || opacityZero) ? Box{} : tighten(plane);
        if (clipped) box = intersect(box, base.area);
        cover(target, box);
        Surface& s = surfaces_[target];

        uint8_t* newBase = nullptr;
        if (setsBase) newBase = baseBuffer(level);
        const Image* mask = plane.mask;
        for (int64_t y = box.y0; y < box.y1; ++y) {
            const auto& span = rowSpans_[size_t(y - plane.box.y0)];
            int64_t x0 = std::max(span.first, box.x0), x1 = std::min(span.second, box.x1);
            if (x0 >= x1) x0 = x1 = box.x0;
            const uint8_t* srow = plane.px + (y - plane.originY) * plane.stride;
            uint8_t* drow = s.px + size_t(y * width_) * 4;
            const uint8_t* mrow = nullptr;
            int64_t mw = 0;
            if (mask != nullptr && y < int64_t(mask->height)) {
                mrow = mask->pixels.data() + size_t(y) * mask->width * 4;
                mw = mask->width;
            }
            const uint8_t* brow = clipped ? base.alpha + size_t(y * width_) : nullptr;
            uint8_t* nrow = newBase != nullptr ? newBase + size_t(y * width_) : nullptr;
            if (nrow != nullptr) {
                std::memset(nrow + box.x0, 0, size_t(x0 - box.x0));
                std::memset(nrow + x1, 0, size_t(box.x1 - x1));
            }
            for (int64_t x = x0; x < x1; ++x) {
                const uint8_t* sp = srow + (x - plane.originX) * 4;
                uint32_t a = sp[3];
                if (a != 0) {
                    if (x < mw) a = applyMask(a, mrow[x * 4 + 3]);
                    a = applyOpacity(a, l.opacity);
                    if (brow != nullptr) a = applyClip(a, brow[x]);
                }
                if (nrow != nullptr) nrow[x] = uint8_t(a);
                blender.pixel(sp, uint8_t(a), drow + x * 4);
            }
            if (blender.premultiplied()) {
                const Box& v = s.valid;
                if (y >= v.y0 && y < v.y1) {
                    const int64_t lo = std::max(v.x0, std::min(x0, v.x1));
                    blender.transparentSpan(drow + v.x0 * 4, size_t(lo - v.x0));
                    const int64_t hi = std::min(v.x1, std::max(x1, v.x0));
                    blender.transparentSpan(drow + hi * 4, size_t(v.x1 - hi));
                }
            }
        }
        if (blender.premultiplied()) {
            // Rows of the level's image outside the layer's box.
            const Box& v = s.valid;
            for (int64_t y = v.y0; y < v.y1; ++y) {
                if (y >= box.y0 && y < box.y1) continue;
                blender.transparentSpan(s.px + size_t(y * width_ + v.x0) * 4, size_t(v.x1 - v.x0));
            }
        }
        if (setsBase) {
            base.alpha = newBase;
            base.area = box;
            base.set = true;
        }
    }

    const LayerSource& source_;
    int64_t width_, height_;
    Box canvas_;
    std::vector<Level> levels_;
    std::vector<Surface> surfaces_;
    std::vector<std::unique_ptr<uint8_t[]>> surfaceBuffers_;
    std::vector<ClipBase> bases_;
    std::vector<std::unique_ptr<uint8_t[]>> baseBuffers_;
    std::unordered_set<int64_t> open_;
    const std::vector<int32_t> none_;
    std::vector<uint8_t> record_;
    Image pixels_;
    Image mask_;
    std::vector<std::pair<int64_t, int64_t>> rowSpans_;
};

}  // namespace

void compositeFast(const LayerSource& source, int64_t parentId, Image& image) {
    Compositor c(source, image);
    c.run(parentId);
}

}  // namespace orvel::render

namespace orvel {

// Composites the children of parentId onto image, keeping its size. False
// only when the image's bytes do not match its size or memory runs out.
bool OrvelFile::compositeInto(int64_t parentId, Image& image) const {
    if (image.pixels.size() != size_t(image.width) * image.height * 4) return false;
    try {
        render::compositeFast(render::DocumentLayers(*this), parentId, image);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The whole document on a transparent canvas of the size in pixels. A canvas
// above the pixel limit is refused rather than allocated.
bool OrvelFile::mergedImage(Image& image) const {
    if (pixelWidth_ < 0 || pixelHeight_ < 0 || pixelWidth_ > int64_t(UINT32_MAX) || pixelHeight_ > int64_t(UINT32_MAX) ||
        uint64_t(pixelWidth_) * uint64_t(pixelHeight_) > kMaxImagePixels)
        return false;
    try {
        image.width = uint32_t(pixelWidth_);
        image.height = uint32_t(pixelHeight_);
        image.pixels.assign(size_t(image.width) * image.height * 4, 0);
    } catch (const std::bad_alloc&) {
        image = Image{};
        return false;
    }
    return compositeInto(rootFolder_, image);
}

}  // namespace orvel
