// The floor under a whole-offscreen read: inflate every stored block of one
// offscreen with libdeflate into one reused buffer, then make one fresh
// allocation of the result's size (backed by huge pages, as results are) and
// fill it. Nothing is decoded or placed.
// With OFFSCREEN_ID "composite", the floor under the whole composite: every
// block of every layer's pixels and mask, the result the canvas; with
// --threads=N the blocks are split over N threads (each its own decompressor).
//
// usage: pixel_floor FILE OFFSCREEN_ID|composite [REPEATS] [--each] [--threads=N]
// prints: blocks=N inflated_bytes=B result_bytes=R min_ms=.. median_ms=..
// and with --each one further line per repeat: ms=..
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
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

// The compressed stream of every block with data, located once up front in
// the file's bytes.
bool collect(const orvel::OrvelFile& f, const std::vector<uint8_t>& bytes, int64_t id, std::vector<Stream>& out,
             uint64_t& resultBytes) {
    const orvel::OffscreenRecord* r = f.attribute(id);
    if (r == nullptr) return false;
    const auto chunk = f.externals().find(r->blockData);
    if (chunk == f.externals().end()) return false;
    const uint8_t* base = bytes.data() + chunk->second + orvel::kExtaFixedSize;
    for (size_t i = 0; i < r->attr.block_sizes.size(); ++i) {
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
    const bool found = std::string(argv[2]) == "composite"
                           ? collectComposite(f, bytes, streams, resultBytes)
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
