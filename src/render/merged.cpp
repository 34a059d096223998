// OrvelFile's rendering entry points: the whole document composited into a
// canvas (mergedImage, mergedImageInto), one folder composited onto an image
// (compositeInto) and one filter record applied to an image (applyFilter).
// They hand the document to the compositor through DocumentLayers.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "orvel/orvel_file.hpp"
#include "render/compositor.hpp"
#include "render/document_layers.hpp"
#include "render/filter.hpp"

namespace orvel {

// Composites the children of parentId onto image, keeping its size. False
// when the image's bytes do not match its size, the nesting is too deep to
// draw or memory runs out.
bool OrvelFile::compositeInto(int64_t parentId, Image& image) const {
    if (image.pixels.size() != size_t(image.width) * image.height * 4) return false;
    return checkedRead([&] {
        try {
            render::compositeFast(render::DocumentLayers(*this), parentId, image);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const render::NestingTooDeep&) {
            return false;
        }
        return true;
    });
}

namespace {

// Rectangle rect of the composite on a transparent background, written into
// memory from allocate (already all 0 when zeroed is set); the whole document
// when rect is its canvas. A rectangle above the pixel limit is refused rather
// than allocated, and so is a nesting too deep to draw, before anything is
// allocated.
bool renderRect(const OrvelFile& f, const Rect& rect, PixelOrder order, bool zeroed,
                const std::function<uint8_t*(size_t)>& allocate, std::string* reason, const Work& work,
                const VisibilityOverride* visibility) {
    const int64_t w = f.pixelWidth(), h = f.pixelHeight();
    if (w < 0 || h < 0 || w > int64_t(UINT32_MAX) || h > int64_t(UINT32_MAX)) return false;
    const uint64_t rw = rect.width > 0 ? uint64_t(rect.width) : 0, rh = rect.height > 0 ? uint64_t(rect.height) : 0;
    if (rw * rh > kMaxImagePixels) return false;
    try {
        const render::DocumentLayers layers =
            visibility != nullptr ? render::DocumentLayers(f, *visibility) : render::DocumentLayers(f);
        render::checkNesting(layers, f.rootFolder());
        const size_t n = size_t(rw) * size_t(rh) * 4;
        uint8_t* data = allocate(n);
        if (n == 0) return true;
        if (data == nullptr) return false;
        // The part of the rectangle on the canvas; the rest stays transparent.
        const int64_t x0 = std::max<int64_t>(rect.x, 0), y0 = std::max<int64_t>(rect.y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(rect.x) + int64_t(rw), w);
        const int64_t y1 = std::min<int64_t>(int64_t(rect.y) + int64_t(rh), h);
        // The compositor writes every pixel of the canvas's part itself (and
        // spreads the first touch of fresh memory over its threads), so only
        // a rectangle reaching past the canvas needs clearing first.
        const bool inside = x0 == rect.x && y0 == rect.y && x1 - x0 == int64_t(rw) && y1 - y0 == int64_t(rh);
        if (!zeroed && !inside) std::memset(data, 0, n);
        if (x0 >= x1 || y0 >= y1) return true;
        const size_t stride = size_t(rw) * 4;
        render::Canvas canvas{data + size_t(y0 - rect.y) * stride + size_t(x0 - rect.x) * 4,
                              uint32_t(x1 - x0), uint32_t(y1 - y0), order, x0, y0, stride, true};
        render::compositeChecked(layers, f.rootFolder(), canvas, render::kTileSize, work);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const render::NestingTooDeep& e) {
        if (reason != nullptr) *reason = e.what();
        return false;
    }
    return true;
}

// The document's canvas: nothing when its size is out of range.
bool canvasRect(const OrvelFile& f, Rect& rect) {
    const int64_t w = f.pixelWidth(), h = f.pixelHeight();
    if (w < 0 || h < 0 || w > int64_t(UINT32_MAX) || h > int64_t(UINT32_MAX) || uint64_t(w) * uint64_t(h) > kMaxImagePixels)
        return false;
    if (w == 0 || h == 0) {
        rect = Rect{};  // no pixels at all
        return true;
    }
    if (w > int64_t(INT32_MAX) || h > int64_t(INT32_MAX)) return false;
    rect = Rect{0, 0, int32_t(w), int32_t(h)};
    return true;
}

}  // namespace

bool OrvelFile::mergedImage(Image& image) const {
    image = Image{};
    Rect canvas;
    const bool ok = canvasRect(*this, canvas) && checkedRead([&] {
        return renderRect(
            *this, canvas, PixelOrder::rgba, true,
            [&](size_t n) {
                image.width = uint32_t(pixelWidth_);
                image.height = uint32_t(pixelHeight_);
                image.pixels.resize(n);
                return image.pixels.data();
            },
            nullptr, Work{}, nullptr);
    });
    if (!ok) image = Image{};
    return ok;
}

// The layers' reads check the file as well; a layer that failed because the
// file changed must fail the whole composite, not leave a hole in it.
bool OrvelFile::mergedImageInto(PixelOrder order, const std::function<uint8_t*(size_t)>& allocate,
                                std::string* reason, const Work& work,
                                const VisibilityOverride* visibility) const {
    Rect canvas;
    if (!canvasRect(*this, canvas)) return false;
    return mergedRegionInto(canvas, order, allocate, reason, work, visibility);
}

bool OrvelFile::mergedRegionInto(const Rect& rect, PixelOrder order, const std::function<uint8_t*(size_t)>& allocate,
                                 std::string* reason, const Work& work,
                                 const VisibilityOverride* visibility) const {
    const bool ok = checkedRead([&] { return renderRect(*this, rect, order, false, allocate, reason, work, visibility); });
    if (!ok && changedOnDisk_ && reason != nullptr) *reason = error_.text();
    return ok;
}

// Applies one filter record to every pixel of the image, transparent ones
// included; a record it cannot use leaves the image as it was.
void OrvelFile::applyFilter(Image& image, const uint8_t* record, int32_t size) const {
    const uint64_t pixels = uint64_t(image.width) * image.height;
    if (pixels == 0 || image.pixels.size() / 4 < pixels) return;
    const render::FilterProgram program(record, size);
    if (program.active()) program.apply(image.pixels.data(), size_t(pixels), false);
}

}  // namespace orvel
