// The library's one zlib codec (libdeflate): an owning compressor at the one
// compression level every stream we write uses, an owning decompressor that
// inflates a stream into exactly its stated size, and the CRC-32 of PNG.
// Block records (write and read) and PNG image data all go through here.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvel::deflate {

// Every zlib stream the library writes uses the highest level: the smallest
// files, at the cost of encoding time.
inline constexpr int kCompressionLevel = 9;

class Compressor {
public:
    Compressor();
    // False when the compressor could not be allocated; compress() then fails.
    bool ok() const { return c_ != nullptr; }
    // Room one compress() of n bytes may need: one call into that much room
    // always succeeds.
    size_t bound(size_t n) const { return libdeflate_zlib_compress_bound(c_.get(), n); }
    // One zlib stream (header and Adler-32 trailer included) of n bytes at in,
    // written to out; its length, 0 when it does not fit in capacity bytes or
    // there is no compressor.
    size_t compress(const uint8_t* in, size_t n, uint8_t* out, size_t capacity) {
        return c_ ? libdeflate_zlib_compress(c_.get(), in, n, out, capacity) : 0;
    }

private:
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, Free> c_;
};

class Decompressor {
public:
    Decompressor();
    bool ok() const { return d_ != nullptr; }
    // Inflates the zlib stream of n bytes at in into out: true only when it is
    // sound and fills exactly size bytes (short and long streams both fail).
    bool inflateExact(const uint8_t* in, size_t n, uint8_t* out, size_t size) {
        return d_ && libdeflate_zlib_decompress(d_.get(), in, n, out, size, nullptr) == LIBDEFLATE_SUCCESS;
    }

private:
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> d_;
};

// The standard CRC-32 (as PNG uses it) of n bytes, continuing from crc.
inline uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) { return libdeflate_crc32(crc, data, n); }

}  // namespace orvel::deflate
