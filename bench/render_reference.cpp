// Reference harness for bench_render.py: loads a document, composites it with
// the plain algorithm (fresh canvas-sized layer images, compositePixel on
// every pixel, no shortcut) and with mergedImage, and prints both times and
// whether the bytes agree.
//
// usage: render_reference PATH [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvel/orvel_file.hpp"
#include "render/compositor.hpp"
#include "render/document_layers.hpp"

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    orvel::OrvelFile file;
    if (!file.load(argv[1])) {
        std::fprintf(stderr, "load failed: %s\n", file.error().c_str());
        return 1;
    }
    const orvel::render::DocumentLayers layers(file);
    std::vector<double> plainTimes, fastTimes;
    orvel::Image plain, fast;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        plain = orvel::Image{};
        plain.width = uint32_t(file.pixelWidth());
        plain.height = uint32_t(file.pixelHeight());
        plain.pixels.assign(size_t(plain.width) * plain.height * 4, 0);
        orvel::render::compositeReference(layers, file.rootFolder(), plain);
        plainTimes.push_back(msSince(t0));

        t0 = std::chrono::steady_clock::now();
        fast = orvel::Image{};
        if (!file.mergedImage(fast)) {
            std::fprintf(stderr, "mergedImage failed\n");
            return 1;
        }
        fastTimes.push_back(msSince(t0));
    }
    const bool same = plain.pixels == fast.pixels;
    std::printf("plain_ms=%.1f merged_ms=%.1f identical=%d pixels=%zu\n", median(plainTimes), median(fastTimes),
                same ? 1 : 0, plain.pixels.size() / 4);
    return same ? 0 : 3;
}
