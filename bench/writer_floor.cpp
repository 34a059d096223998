// The floors under the writer's two heavy operations.
//
// writer_floor compress RGBA_FILE WIDTH HEIGHT [REPEATS]
//   Cuts the raw RGBA image into 256x256 tiles, puts every tile with any
//   non-zero alpha into the four-channel layout (not timed), then times only
//   compressing those layouts with libdeflate at level 9 in zlib format.
//   Also times the library's buildChunkPayload on the same image (payload_ms).
//   prints: blocks=N compressed_bytes=C payload_ms=.. min_ms=.. median_ms=..
//
// writer_floor write PATH BYTES [REPEATS] [over]
//   Times writing BYTES bytes to a new file at PATH with one write() call,
//   then fsync() and close(); the file is removed after each run. With
//   "over", a file of the same size is put at PATH first (not timed) and the
//   timed open truncates it, as writing over an existing document in place
//   would.
//   prints: bytes=B min_ms=.. median_ms=..
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "orvel/blocks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(std::vector<double> times, const char* prefix) {
    std::sort(times.begin(), times.end());
    std::printf("%s min_ms=%.2f median_ms=%.2f\n", prefix, times.front(), times[times.size() / 2]);
}

int compressFloor(const char* path, uint32_t width, uint32_t height, int repeats) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
    if (image.size() != size_t(width) * height * 4) {
        std::fprintf(stderr, "image is %zu bytes, expected %zu\n", image.size(), size_t(width) * height * 4);
        return 1;
    }
    std::vector<std::vector<uint8_t>> layouts;
    std::vector<uint8_t> tile(256 * 256 * 4);
    for (uint32_t y0 = 0; y0 < height; y0 += 256) {
        for (uint32_t x0 = 0; x0 < width; x0 += 256) {
            std::fill(tile.begin(), tile.end(), 0);
            bool visible = false;
            const uint32_t n = std::min(256u, width - x0);
            for (uint32_t j = 0; j < 256 && y0 + j < height; ++j) {
                const uint8_t* src = image.data() + (size_t(y0 + j) * width + x0) * 4;
                std::memcpy(tile.data() + size_t(j) * 1024, src, size_t(n) * 4);
                for (uint32_t k = 0; k < n; ++k) visible = visible || src[4 * k + 3] != 0;
            }
            if (!visible) continue;
            layouts.emplace_back();
            orvel::encodeRgbaBlock(tile.data(), 256, 256, layouts.back());
        }
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(9);
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, orvel::kRgbaBlockRawSize));
    std::vector<double> times;
    size_t total = 0;
    for (int r = 0; r < repeats; ++r) {
        total = 0;
        const auto t0 = Clock::now();
        for (const auto& l : layouts) total += libdeflate_zlib_compress(c, l.data(), l.size(), out.data(), out.size());
        times.push_back(msSince(t0));
    }
    libdeflate_free_compressor(c);
    // The library's whole encoder on the same image, for telling where time goes.
    orvel::OffscreenAttr attr;
    attr.width = width;
    attr.height = height;
    attr.cols = (width + 255) / 256;
    attr.rows = (height + 255) / 256;
    attr.block_width = attr.block_height = 256;
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    double payloadMs = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        orvel::buildChunkPayload(image.data(), width, height, attr, payload, sizes);
        payloadMs = std::min(payloadMs, msSince(t0));
    }
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "blocks=%zu compressed_bytes=%zu payload_ms=%.2f", layouts.size(), total,
                  payloadMs);
    report(times, prefix);
    return 0;
}

bool writeOnce(const char* path, const std::vector<uint8_t>& buffer) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, buffer.data(), buffer.size()) == ssize_t(buffer.size()) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

int writeFloor(const char* path, uint64_t bytes, int repeats, bool over) {
    std::vector<uint8_t> buffer(bytes);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 2654435761u >> 24);
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        if (over && !writeOnce(path, buffer)) return 1;
        const auto t0 = Clock::now();
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        const ssize_t written = ::write(fd, buffer.data(), buffer.size());
        const bool ok = written == ssize_t(buffer.size()) && ::fsync(fd) == 0;
        ::close(fd);
        times.push_back(msSince(t0));
        ::unlink(path);
        if (!ok) {
            std::fprintf(stderr, "write failed\n");
            return 1;
        }
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "bytes=%llu", static_cast<unsigned long long>(bytes));
    report(times, prefix);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "compress") == 0)
        return compressFloor(argv[2], uint32_t(std::atoi(argv[3])), uint32_t(std::atoi(argv[4])),
                             argc > 5 ? std::atoi(argv[5]) : 3);
    if (argc >= 4 && std::strcmp(argv[1], "write") == 0)
        return writeFloor(argv[2], std::strtoull(argv[3], nullptr, 10), argc > 4 ? std::atoi(argv[4]) : 3,
                          argc > 5 && std::strcmp(argv[5], "over") == 0);
    std::fprintf(stderr, "usage: %s compress RGBA_FILE WIDTH HEIGHT [REPEATS] | write PATH BYTES [REPEATS] [over]\n", argv[0]);
    return 2;
}
