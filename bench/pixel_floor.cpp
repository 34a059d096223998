// The floor under a whole-offscreen read: inflate every stored block of one
// offscreen with libdeflate into one reused buffer, then make one fresh
// allocation of the result's size (backed by huge pages, as results are) and
// fill it. Nothing is decoded or placed.
// With OFFSCREEN_ID "composite", the floor under the whole composite: every
// block of every layer's pixels and mask, the result the canvas; with
// "composite-read", only the blocks the composite reads (it skips, for one,
// a clipped layer where its base has no pixels): found by compositing once
// through a source that notes every rectangle read. With --threads=N the
// blocks are split over N threads (each its own decompressor).
//
// usage: pixel_floor FILE OFFSCREEN_ID|composite|composite-read [REPEATS] [--each] [--threads=N]
// prints: blocks=N inflated_bytes=B result_bytes=R min_ms=.. median_ms=..
// and with --each one further line per repeat: ms=..
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "container/chunk_codec.hpp"
#include "orvel/blocks.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_file.hpp"
#include "pixels/fresh_memory.hpp"
#include "render/compositor.hpp"
#include "render/document_layers.hpp"

namespace {

using orvel::detail::be32;
using orvel::detail::le32;

struct Stream {
    const uint8_t* data;
    uint32_t compressed;
    uint32_t raw;
};

// The whole file in memory, so the floor inflates without any file access.
bool readFile(const char* path, std::vector<uint8_t>& out) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    uint8_t buffer[1 << 16];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.insert(out.end(), buffer, buffer + got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// The compressed stream of every block with data (of those in `only`, when
// given), located once up front in the file's bytes.
bool collect(const orvel::OrvelFile& f, const std::vector<uint8_t>& bytes, int64_t id, std::vector<Stream>& out,
             uint64_t& resultBytes, const std::set<uint32_t>* only = nullptr) {
    const orvel::OffscreenRecord* r = f.attribute(id);
    if (r == nullptr) return false;
    const auto chunk = f.externals().find(r->blockData);
    if (chunk == f.externals().end()) return false;
    const uint8_t* base = bytes.data() + chunk->second + orvel::kExtaFixedSize;
    for (size_t i = 0; i < r->attr.block_sizes.size(); ++i) {
        if (only != nullptr && only->count(uint32_t(i)) == 0) continue;
        const uint8_t* rec = base + r->attr.block_offsets[i];
        const uint8_t* q = rec + 8 + 2 * uint64_t(be32(rec + 4));
        if (be32(q + 16) == 0) continue;
        out.push_back({q + 28, le32(q + 24), be32(q + 4)});
    }
    resultBytes = uint64_t(r->attr.width) * r->attr.height * 4;
    return true;
}

// Every block the composite can read: each layer's pixels and mask.
bool collectComposite(const orvel::OrvelFile& f, const std::vector<uint8_t>& bytes, std::vector<Stream>& out,
                      uint64_t& resultBytes) {
    uint64_t ignored = 0;
    for (const orvel::LayerInfo& l : f.layers()) {
        if (l.isFolder || l.isFilter) continue;
        for (bool mask : {false, true}) {
            const int64_t id = f.topOffscreen(l.mainId, mask);
            if (id != 0 && f.hasPixels(id)) collect(f, bytes, id, out, ignored);
        }
    }
    resultBytes = uint64_t(f.pixelWidth()) * uint64_t(f.pixelHeight()) * 4;
    return !out.empty();
}

// The document's layers as the compositor reads them, noting the grid cells
// of every rectangle it reads, by offscreen.
class Recording final : public orvel::render::LayerSource {
public:
    explicit Recording(const orvel::OrvelFile& f) : file_(f), inner_(f) {}
    const std::vector<orvel::LayerInfo>& layers() const override { return inner_.layers(); }
    const std::vector<int32_t>* childrenOf(int64_t parentId) const override { return inner_.childrenOf(parentId); }
    bool pixels(const orvel::LayerInfo& l, orvel::Image& out) const override { return inner_.pixels(l, out); }
    bool mask(const orvel::LayerInfo& l, orvel::Image& out) const override { return inner_.mask(l, out); }
    bool filterRecord(const orvel::LayerInfo& l, std::vector<uint8_t>& out) const override {
        return inner_.filterRecord(l, out);
    }
    int64_t regionSource(const orvel::LayerInfo& l, bool mask, uint32_t& w, uint32_t& h) const override {
        const int64_t id = inner_.regionSource(l, mask, w, h);
        if (id != 0) offscreenOf_[id] = file_.topOffscreen(l.mainId, mask);
        return id;
    }
    bool region(int64_t id, const orvel::Rect& rect, orvel::Image& out) const override {
        note(id, rect);
        return inner_.region(id, rect, out);
    }
    bool paintedRegion(int64_t id, const orvel::Rect& rect, orvel::Image& out, orvel::Rect& painted) const override {
        note(id, rect);
        return inner_.paintedRegion(id, rect, out, painted);
    }
    bool regionInto(int64_t id, const orvel::Rect& rect, bool mask, uint8_t* out, orvel::Rect& painted) const override {
        note(id, rect);
        return inner_.regionInto(id, rect, mask, out, painted);
    }
    orvel::render::FilterMemo* filterMemo() const override { return inner_.filterMemo(); }

    // Cells read, by offscreen.
    const std::map<int64_t, std::set<uint32_t>>& cells() const { return cells_; }

private:
    void note(int64_t id, const orvel::Rect& rect) const {
        const auto off = offscreenOf_.find(id);
        const orvel::OffscreenRecord* r = off != offscreenOf_.end() ? file_.attribute(off->second) : nullptr;
        if (r == nullptr || rect.width <= 0 || rect.height <= 0) return;
        const orvel::OffscreenAttr& a = r->attr;
        if (a.cols == 0 || a.block_width == 0 || a.block_height == 0) return;
        const int64_t x0 = std::max<int64_t>(rect.x, 0), y0 = std::max<int64_t>(rect.y, 0);
        const int64_t x1 = int64_t(rect.x) + rect.width, y1 = int64_t(rect.y) + rect.height;
        for (int64_t cy = y0 / a.block_height; cy * a.block_height < y1 && cy < a.rows; ++cy)
            for (int64_t cx = x0 / a.block_width; cx * a.block_width < x1 && cx < a.cols; ++cx)
                cells_[off->second].insert(uint32_t(cx + cy * a.cols));
    }
    const orvel::OrvelFile& file_;
    orvel::render::DocumentLayers inner_;
    mutable std::map<int64_t, int64_t> offscreenOf_;
    mutable std::map<int64_t, std::set<uint32_t>> cells_;
};

// The blocks with data one composite on one thread reads.
bool collectRead(const orvel::OrvelFile& f, const std::vector<uint8_t>& bytes, std::vector<Stream>& out,
                 uint64_t& resultBytes) {
    const Recording recording(f);
    orvel::Image image{f.pixelWidth(), f.pixelHeight(), std::vector<uint8_t>(size_t(f.pixelWidth()) * f.pixelHeight() * 4)};
    orvel::render::compositeFast(recording, f.rootFolder(), image);
    uint64_t ignored = 0;
    for (const auto& [id, cells] : recording.cells()) collect(f, bytes, id, out, ignored, &cells);
    resultBytes = image.pixels.size();
    return !out.empty();
}

// Streams [begin, end) inflated into one reused buffer; false when one fails.
bool inflateAll(const Stream* begin, const Stream* end, uint64_t& inflated, uint64_t& sink) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> buffer(orvel::kRgbaBlockRawSize);
    bool ok = d != nullptr;
    for (const Stream* s = begin; ok && s != end; ++s) {
        if (s->raw > buffer.size()) buffer.resize(s->raw);
        ok = libdeflate_zlib_decompress(d, s->data, s->compressed, buffer.data(), s->raw, nullptr) ==
             LIBDEFLATE_SUCCESS;
        inflated += s->raw;
        sink += buffer[s->raw / 2];
    }
    libdeflate_free_decompressor(d);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE OFFSCREEN_ID [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = std::max(1, argc > 3 ? std::atoi(argv[3]) : 10);
    bool each = false;
    unsigned threads = 1;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--each") == 0) each = true;
        if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = unsigned(std::max(1, std::atoi(argv[i] + 10)));
    }
    orvel::OrvelFile f;
    if (!f.load(argv[1])) {
        std::fprintf(stderr, "load failed: %s\n", f.error().c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    if (!readFile(argv[1], bytes)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Stream> streams;
    uint64_t resultBytes = 0;
    const std::string what = argv[2];
    const bool found = what == "composite"        ? collectComposite(f, bytes, streams, resultBytes)
                       : what == "composite-read" ? collectRead(f, bytes, streams, resultBytes)
                                                  : collect(f, bytes, std::strtoll(argv[2], nullptr, 10), streams, resultBytes);
    if (!found) {
        std::fprintf(stderr, "no such offscreen with blocks\n");
        return 1;
    }
    std::vector<double> times;
    uint64_t inflated = 0, sink = 0;
    for (int k = 0; k < repeats; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<uint64_t> inflatedBy(threads, 0), sinkBy(threads, 0);
        std::vector<char> okBy(threads, 1);
        {
            std::vector<std::jthread> pool;
            const size_t n = streams.size();
            for (unsigned t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    okBy[t] = inflateAll(streams.data() + n * t / threads, streams.data() + n * (t + 1) / threads,
                                         inflatedBy[t], sinkBy[t]);
                });
        }
        inflated = 0;
        for (unsigned t = 0; t < threads; ++t) {
            if (!okBy[t]) {
                std::fprintf(stderr, "inflate failed\n");
                return 1;
            }
            inflated += inflatedBy[t];
            sink += sinkBy[t];
        }
        auto* result = static_cast<uint8_t*>(std::malloc(resultBytes));
        // Backed by huge pages as the module's fresh results are.
        orvel::pixels::preferHugePages(result, resultBytes);
        // The barrier keeps the compiler from dropping the unused allocation.
        asm volatile("" : : "r"(result) : "memory");
        std::memset(result, 0, resultBytes);
        asm volatile("" : : "r"(result) : "memory");
        sink += result[resultBytes / 3];
        std::free(result);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("blocks=%zu inflated_bytes=%llu result_bytes=%llu min_ms=%.3f median_ms=%.3f sink=%llu\n",
                streams.size(), (unsigned long long)inflated, (unsigned long long)resultBytes, sorted.front(),
                sorted[sorted.size() / 2], (unsigned long long)sink);
    if (each)
        for (const double t : times) std::printf("ms=%.3f\n", t);
    return 0;
}
