// Allocation of the zlib codec's compressor and decompressor.
#include "pixels/deflate.hpp"

namespace orvel::deflate {

Compressor::Compressor() : c_(libdeflate_alloc_compressor(kCompressionLevel)) {}

Decompressor::Decompressor() : d_(libdeflate_alloc_decompressor()) {}

}  // namespace orvel::deflate
