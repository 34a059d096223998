// The plain compositor: each step applied to every pixel exactly as the
// algorithm reads, with no shortcut. Slow on purpose; it is what the fast
// compositor is measured and checked against.
#include <cstring>
#include <unordered_set>

#include "orvel/blend.hpp"
#include "render/blend_modes.hpp"
#include "render/compositor.hpp"
#include "render/filter.hpp"

namespace orvel::render {

namespace {

// Draws a layer tree by mutual recursion: run blends one parent's children onto an image in list
// order, and folder guards each descent with the open set. An isolated folder is rendered into its
// own transparent image and then blended like a layer, while a pass-through folder draws straight
// onto the image it was given.
struct Reference {
    const LayerSource& source;
    std::unordered_set<int64_t> open;  // folders being composited (a loop stops here)

    void run(int64_t parentId, Image& image) {
        const std::vector<int32_t>* kids = source.childrenOf(parentId);
        if (kids == nullptr) return;
        const std::vector<int32_t> order = *kids;
        const size_t count = size_t(image.width) * image.height;
        // Alpha of the latest unclipped layer at this level, one byte per pixel; clipped layers
        // above are cut to it.
        std::vector<uint8_t> base(count, 0);
        bool baseSet = false;
        for (int32_t index : order) {
            const LayerInfo& layer = source.layers()[size_t(index)];
            if (layer.visibility == 0) continue;
            if (layer.isFolder && isPassThrough(modeOf(layer))) {
                folder(layer.mainId, image);
                // Clipped layers after a pass-through folder draw uncut until an unclipped layer
                // sets a new base.
                baseSet = false;
                continue;
            }
            if (layer.isFilter) {
                // A filter changes what has accumulated in image so far; its opacity and clipping
                // are not consulted.
                std::vector<uint8_t> record;
                if (source.filterRecord(layer, record))
                    applyFilterReference(image, record.data(), int64_t(record.size()));
                continue;
            }
            Image t;
            t.width = image.width;
            t.height = image.height;
            t.pixels.assign(count * 4, 0);
            if (layer.isFolder) {
                folder(layer.mainId, t);
            } else {
                Image px;
                // Skipping here leaves the base untouched, so later clipped layers still use the
                // earlier one.
                if (!source.pixels(layer, px)) continue;
                if (px.pixels.size() != size_t(px.width) * px.height * 4) continue;
                for (int64_t y = 0; y < px.height; ++y) {
                    for (int64_t x = 0; x < px.width; ++x) {
                        // Bounds may start off the canvas: with bounds.x = -3, column 5 lands at 2
                        // and columns 0 to 2 are dropped.
                        const int64_t tx = layer.bounds.x + x;
                        const int64_t ty = layer.bounds.y + y;
                        if (tx < 0 || ty < 0 || tx >= t.width || ty >= t.height) continue;
                        std::memcpy(&t.pixels[size_t(ty * t.width + tx) * 4], &px.pixels[size_t(y * px.width + x) * 4], 4);
                    }
                }
                Image m;
                if (layer.hasMask && source.mask(layer, m) && m.pixels.size() == size_t(m.width) * m.height * 4) {
                    // The mask is aligned to the canvas origin, not the layer's bounds; pixels
                    // beyond its size keep their alpha.
                    for (int64_t y = 0; y < t.height && y < m.height; ++y)
                        for (int64_t x = 0; x < t.width && x < m.width; ++x) {
                            uint8_t& a = t.pixels[size_t(y * t.width + x) * 4 + 3];
                            a = uint8_t(applyMask(a, m.pixels[size_t(y * m.width + x) * 4 + 3]));
                        }
                }
            }
            for (size_t p = 0; p < count; ++p) {
                uint8_t& a = t.pixels[p * 4 + 3];
                // Must precede the base capture below, so that a base layer's opacity also limits
                // the layers clipped to it.
                a = uint8_t(applyOpacity(a, layer.opacity));
            }
            if (layer.clipping != 0 && baseSet) {
                for (size_t p = 0; p < count; ++p) {
                    uint8_t& a = t.pixels[p * 4 + 3];
                    a = uint8_t(applyClip(a, base[p]));
                }
            } else if (layer.clipping == 0) {
                for (size_t p = 0; p < count; ++p) base[p] = t.pixels[p * 4 + 3];
                baseSet = true;
            }
            const int32_t mode = modeOf(layer);
            // Transparent source pixels are not skipped, because modes 10 and 12 can change the
            // destination even there.
            for (size_t p = 0; p < count; ++p) compositePixel(mode, &t.pixels[p * 4], &image.pixels[p * 4]);
        }
    }

    void folder(int64_t id, Image& image) {
        if (!open.insert(id).second) return;  // a folder inside itself draws nothing
        run(id, image);
        // Only ancestors stay in the set, so the id can be drawn again elsewhere in the tree.
        open.erase(id);
    }
};

}  // namespace

void compositeReference(const LayerSource& source, int64_t parentId, Image& image) {
    Reference r{source, {}};
    // Entering through folder puts parentId in the open set, so a descendant with the same id
    // draws nothing.
    r.folder(parentId, image);
}

void applyFilterReference(Image& image, const uint8_t* record, int64_t size) {
    FilterParams p;
    if (!readFilterParams(record, size, p)) return;
    double curve[256];
    // Literal sampling evaluates every curve point even after coefficient overflow, giving the
    // shortcut something to be compared with.
    if (p.type == kFilterToneCurve && !toneCurveTable(record, size, curve, true)) return;
    const size_t count = size_t(image.width) * image.height;
    if (count == 0) return;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* px = &image.pixels[i * 4];
        if (p.type == kFilterHue) {
            // Input and output may be the same pixel, since rotateHue reads all three colours
            // before writing.
            if (p.hasP0to2) rotateHue(px, double(p.p0), px);
            continue;
        }
        // Stops before alpha. With a threshold of 128, a colour byte of 127 gives 0 and 128 gives
        // 255.
        for (int k = 0; k < 3; ++k)
            px[k] = storeByte(filterValue(p, p.type == kFilterToneCurve ? curve : nullptr, px[k]));
    }
}

}  // namespace orvel::render
