// Reader fuzz target: a whole document from memory, then every read a caller can make.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvel/orvel_file.hpp"

namespace {

// Reads that would allocate past this many pixels are skipped: the library accepts up to
// 2^30 pixels, which is more memory than a fuzzing process may take.
constexpr uint64_t kMaxFuzzPixels = uint64_t(1) << 22;

bool small(uint64_t width, uint64_t height) { return width * height <= kMaxFuzzPixels; }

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
        }
        for (const orvel::Rect& r : {orvel::Rect{0, 0, 1, 1}, orvel::Rect{-3, -5, 300, 17},
                                     orvel::Rect{250, 250, 20, 20}})
            file.layerRegion(i, r, orvel::ImageMode::masked, image);
    }
    if (small(uint64_t(file.pixelWidth()), uint64_t(file.pixelHeight()))) file.mergedImage(image);
    std::string report;
    file.checkAll(&report);
    return 0;
}
