// OrvelFile's rendering entry points: the whole document composited into a
// canvas (mergedImage, mergedImageInto), one folder composited onto an image
// (compositeInto) and one filter record applied to an image (applyFilter).
// They hand the document to the compositor through DocumentLayers.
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

// The whole document on a transparent canvas of the size in pixels, written
// into memory from allocate (already all 0 when zeroed is set). A canvas above
// the pixel limit is refused rather than allocated, and so is a nesting too
// deep to draw, before the canvas is allocated.
bool renderDocument(const OrvelFile& f, PixelOrder order, bool zeroed, const std::function<uint8_t*(size_t)>& allocate,
                    std::string* reason, const VisibilityOverride* visibility = nullptr) {
    const int64_t w = f.pixelWidth(), h = f.pixelHeight();
    if (w < 0 || h < 0 || w > int64_t(UINT32_MAX) || h > int64_t(UINT32_MAX) ||
        uint64_t(w) * uint64_t(h) > kMaxImagePixels)
        return false;
    try {
        const render::DocumentLayers layers =
            visibility != nullptr ? render::DocumentLayers(f, *visibility) : render::DocumentLayers(f);
        render::checkNesting(layers, f.rootFolder());
        const size_t n = size_t(w) * size_t(h) * 4;
        uint8_t* data = allocate(n);
        if (n == 0) return true;
        if (data == nullptr) return false;
        if (!zeroed) std::memset(data, 0, n);
        render::compositeChecked(layers, f.rootFolder(), render::Canvas{data, uint32_t(w), uint32_t(h), order});
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const render::NestingTooDeep& e) {
        if (reason != nullptr) *reason = e.what();
        return false;
    }
    return true;
}

}  // namespace

bool OrvelFile::mergedImage(Image& image) const {
    image = Image{};
    const bool ok = checkedRead([&] {
        return renderDocument(
            *this, PixelOrder::rgba, true,
            [&](size_t n) {
                image.width = uint32_t(pixelWidth_);
                image.height = uint32_t(pixelHeight_);
                image.pixels.resize(n);
                return image.pixels.data();
            },
            nullptr);
    });
    if (!ok) image = Image{};
    return ok;
}

// The layers' reads check the file as well; a layer that failed because the
// file changed must fail the whole composite, not leave a hole in it.
bool OrvelFile::mergedImageInto(PixelOrder order, const std::function<uint8_t*(size_t)>& allocate,
                                std::string* reason, const VisibilityOverride* visibility) const {
    const bool ok = checkedRead([&] { return renderDocument(*this, order, false, allocate, reason, visibility); });
    if (!ok && changedOnDisk_ && reason != nullptr) *reason = error_;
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
