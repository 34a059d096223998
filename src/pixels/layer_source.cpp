// A layer's pixel sources: raster, object raster, scaled thumbnail, mask.
#include "pixels/layer_source.hpp"

#include <cstring>
#include <vector>

#include "db/fields.hpp"

namespace orvel::pixels {

namespace {

// Settles which offscreen supplies a layer's pixels or mask, and at what size, then reads windows
// of that choice. Resolving yields a PixelSource whose status must be ok before anything is read
// from it. Reads go through readSource, which samples a scaled thumbnail itself and hands other
// sources to readWindow. For a scaled source, width and height are the layer's size, while its
// offscreen keeps the thumbnail's own.
PixelSource offscreenSource(const OrvelFile& f, int64_t id) {
    PixelSource s;
    s.status = openOffscreen(f, id, s.offscreen);
    if (s.status == Status::ok) {
        s.width = s.offscreen.width();
        s.height = s.offscreen.height();
    }
    return s;
}

// Nearest neighbour: pixel (x, y) of the width x height result takes the
// thumbnail's pixel (min(x * tw / width, tw - 1), min(y * th / height, th - 1)).
// Only the part of the thumbnail that the window maps to is read.
void readScaled(Reader& rd, const PixelSource& s, const Window& win, const Rows& out) {
    const uint64_t tw = s.offscreen.width(), th = s.offscreen.height();
    if (tw == 0 || th == 0) {
        zeroRect(out, 0, 0, win.width(), win.height());
        return;
    }
    // With tw = 3 and s.width = 8, columns 0 to 2 take thumbnail column 0, 3 to 5 take 1, and 6
    // and 7 take 2.
    const auto sx = [&](uint64_t x) { return std::min(x * tw / s.width, tw - 1); };
    const auto sy = [&](uint64_t y) { return std::min(y * th / s.height, th - 1); };
    // The mapping never decreases, so the window's first and last pixels bound the samples; + 1
    // makes the end exclusive. An empty window would wrap x1 - 1, so readSource keeps it out.
    const Window from{uint32_t(sx(win.x0)), uint32_t(sy(win.y0)), uint32_t(sx(win.x1 - 1) + 1),
                      uint32_t(sy(win.y1 - 1) + 1)};
    const size_t fromStride = size_t(from.width()) * 4;
    std::vector<uint8_t> thumb(fromStride * from.height());
    // Reading in out's channel order lets the loop below copy four bytes unchanged; the vector
    // starts at zero, hence the zeroed flag.
    readWindow(rd, s.offscreen, from, Rows{thumb.data(), fromStride, out.order, true});
    std::vector<size_t> xs(win.width());  // byte offset of each column's pixel in a thumbnail row
    for (uint64_t x = win.x0; x < win.x1; ++x) xs[x - win.x0] = size_t(sx(x) - from.x0) * 4;
    for (uint64_t y = win.y0; y < win.y1; ++y) {
        const uint8_t* row = thumb.data() + size_t(sy(y) - from.y0) * fromStride;
        uint8_t* d = out.at(0, y - win.y0);
        for (size_t i = 0; i < xs.size(); ++i) std::memcpy(d + 4 * i, row + xs[i], 4);
        // Alpha is byte 3 in both channel orders, so the separate plane is filled from the
        // finished row.
        if (out.alpha != nullptr) {
            uint8_t* a = out.alphaAt(0, y - win.y0);
            for (size_t i = 0; i < xs.size(); ++i) a[i] = d[4 * i + 3];
        }
    }
}

}  // namespace

PixelSource layerSource(const OrvelFile& f, const LayerInfo& layer) {
    const int64_t t = f.topOffscreen(layer.mainId, false);
    const OffscreenRecord* raster = t == 0 ? nullptr : f.attribute(t);
    // Without a raster record the search ends here: neither the object raster nor the thumbnail is
    // tried.
    if (raster == nullptr) return {};
    if (f.hasPixels(t) || raster->attr.has_init_color) return offscreenSource(f, t);

    const int64_t o = f.objectOffscreen(layer.mainId);
    if (o != 0 && layer.bounds.width > 0 && layer.bounds.height > 0) {
        PixelSource s = offscreenSource(f, o);
        // Only an absent object raster falls through to the thumbnail; a refused one is returned
        // as refused.
        if (s.status != Status::absent) return s;
    }

    if (layer.renderThumbnail == 0) return {};
    const int64_t th = db::fieldOf(f.db(), db::Field::thumbnailOffscreen, layer.renderThumbnail);
    if (th == 0 || !f.hasPixels(th)) return {};
    PixelSource s = offscreenSource(f, th);
    if (s.status != Status::ok) return s;
    s.scaled = true;
    const int32_t w = layer.bounds.width, h = layer.bounds.height;
    if (w <= 0 || h <= 0) {
        // A zero size makes every clipped window empty, so readScaled never divides by it.
        s.width = s.height = 0;  // nothing to scale to
        return s;
    }
    // openOffscreen checked the thumbnail's own size; the size it is scaled to needs its own
    // check.
    if (tooManyPixels(uint64_t(w), uint64_t(h))) {
        s.status = Status::refused;
        return s;
    }
    s.width = uint32_t(w);
    s.height = uint32_t(h);
    return s;
}

PixelSource maskSource(const OrvelFile& f, const LayerInfo& layer) {
    if (!layer.hasMask) return {};
    const int64_t m = f.topOffscreen(layer.mainId, true);
    // Unlike a raster, a mask with only an initial colour counts as absent.
    if (m == 0 || !f.hasPixels(m)) return {};
    return offscreenSource(f, m);
}

Status planLayer(const OrvelFile& f, const LayerInfo& layer, ImageMode mode, LayerPlan& out) {
    if (mode != ImageMode::image) {
        out.mask = maskSource(f, layer);
        // An absent source does not fail the plan; readers treat it as covering nothing.
        if (out.mask.status == Status::refused) return Status::refused;
    }
    if (mode != ImageMode::mask) {
        out.pixels = layerSource(f, layer);
        if (out.pixels.status == Status::refused) return Status::refused;
    }
    return Status::ok;
}

void readSource(Reader& rd, const PixelSource& source, const Window& win, const Rows& out, Window* painted) {
    if (source.scaled || win.empty()) {
        // readScaled writes the whole window, so all of it is reported as painted; an empty window
        // gives an empty box.
        if (painted != nullptr) *painted = Window{0, 0, win.width(), win.height()};
        if (!win.empty()) readScaled(rd, source, win, out);
        return;
    }
    readWindow(rd, source.offscreen, win, out, painted);
}

void readWholeSource(Reader& rd, const PixelSource& source, Image& image) {
    image.width = source.width;
    image.height = source.height;
    // Clearing first is what allows the zeroed flag below: transparent areas are then skipped, and
    // a reused image would otherwise show old pixels there.
    image.pixels.assign(size_t(source.width) * source.height * 4, 0);
    readSource(rd, source, Window{0, 0, source.width, source.height},
               Rows{image.pixels.data(), size_t(source.width) * 4, PixelOrder::rgba, true});
}

}  // namespace orvel::pixels

namespace orvel {

// The layer's own pixels, whole, with their own size.
bool OrvelFile::layerPixels(const LayerInfo& layer, Image& image) const {
    return checkedRead([&] {
        const pixels::PixelSource s = pixels::layerSource(*this, layer);
        // An absent or refused source fails before image is touched.
        if (s.status != pixels::Status::ok) return false;
        pixels::Reader rd(*this);
        readWholeSource(rd, s, image);
        return true;
    });
}

}  // namespace orvel
