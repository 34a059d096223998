// Reader fuzz target: a whole document from memory, then every read a caller can make.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvel/orvel_file.hpp"

namespace {

// Reads that would allocate past this many pixels are skipped: the library accepts up to
// 2^30 pixels, which is more memory than a fuzzing process may take.
constexpr uint64_t kMaxFuzzPixels = uint64_t(1) << 22;

bool small(uint64_t width, uint64_t height) { return width * height <= kMaxFuzzPixels; }

// Threads must never change a byte, hostile documents included: a layer read
// and a crop of the composite (across its edges), made by three threads,
// against the same read on one thread and the same crop of the composite.
constexpr unsigned kThreads = 3;

std::function<uint8_t*(size_t)> into(std::vector<uint8_t>& out) {
    return [&out](size_t n) {
        out.assign(n, 0xA5);
        return out.data();
    };
}

void sameLayerOnThreads(const orvel::OrvelFile& file, int32_t index) {
    std::vector<uint8_t> one, many;
    const bool a = file.layerImageInto(index, orvel::ImageMode::masked, orvel::PixelOrder::bgra, into(one));
    const bool b = file.layerImageInto(index, orvel::ImageMode::masked, orvel::PixelOrder::bgra, into(many),
                                       orvel::Work{kThreads, {}});
    if (a != b || (a && one != many)) std::abort();
}

// whole: the one-thread composite, in RGBA.
void sameCompositeOnThreads(const orvel::OrvelFile& file, const orvel::Image& whole) {
    const int64_t w = whole.width, h = whole.height;
    if (whole.pixels.size() != size_t(w) * size_t(h) * 4) return;
    std::vector<uint8_t> crop;
    const orvel::Rect r{int32_t(w / 3) - 5, int32_t(h / 4) - 3, int32_t(w / 2) + 300, int32_t(h / 2) + 260};
    if (!file.mergedRegionInto(r, orvel::PixelOrder::rgba, into(crop), nullptr, orvel::Work{kThreads, {}}))
        std::abort();
    if (crop.size() != size_t(r.width) * size_t(r.height) * 4) std::abort();
    static const uint8_t clear[4] = {0, 0, 0, 0};
    for (int64_t y = 0; y < r.height; ++y)
        for (int64_t x = 0; x < r.width; ++x) {
            const int64_t cx = r.x + x, cy = r.y + y;
            const uint8_t* got = crop.data() + (size_t(y) * size_t(r.width) + size_t(x)) * 4;
            const uint8_t* want = (cx >= 0 && cy >= 0 && cx < w && cy < h)
                                      ? whole.pixels.data() + (size_t(cy) * size_t(w) + size_t(cx)) * 4
                                      : clear;
            if (std::memcmp(got, want, 4) != 0) std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvel::OrvelFile file;
    if (!file.loadFromMemory(data, int64_t(size))) return 0;
    orvel::Image image;
    for (int32_t i = 0; i < int32_t(file.layers().size()); ++i) {
        const orvel::Rect bounds = file.computeBounds(file.layers()[size_t(i)]);
        if (small(uint64_t(uint32_t(bounds.width)), uint64_t(uint32_t(bounds.height)))) {
            for (auto mode : {orvel::ImageMode::image, orvel::ImageMode::mask, orvel::ImageMode::masked})
                file.layerImage(i, mode, image);
            sameLayerOnThreads(file, i);
        }
        for (const orvel::Rect& r : {orvel::Rect{0, 0, 1, 1}, orvel::Rect{-3, -5, 300, 17},
                                     orvel::Rect{250, 250, 20, 20}})
            file.layerRegion(i, r, orvel::ImageMode::masked, image);
    }
    if (small(uint64_t(file.pixelWidth()), uint64_t(file.pixelHeight()))) {
        if (file.mergedImage(image)) sameCompositeOnThreads(file, image);
    }
    std::string report;
    file.checkAll(&report);
    return 0;
}
