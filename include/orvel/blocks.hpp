// Block records: the four-channel planar layout, record framing, chunk
// payloads and the attribute's block size list.
#pragma once

#include <cstdint>
#include <vector>

#include "orvel/attribute.hpp"
#include "orvel/threads.hpp"
#include "orvel/types.hpp"

namespace orvel {

inline constexpr uint32_t kBlockSide = 256;
inline constexpr uint32_t kEmptyBlockRecordSize = 104;
inline constexpr uint32_t kRgbaBlockRawSize = kBlockSide * (kBlockSide + 64) * 4;  // 327,680
static_assert(kRgbaBlockRawSize == kMaxBlockRawSize, "the decoder takes up to a four-channel 256x256 block");

// Four-channel planar bytes (W, H) -> W*H pixels in out (RGBA, or in the given order).
void decodeRgbaBlock(const uint8_t* src, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                     PixelOrder order = PixelOrder::rgba);
// W*H pixels (RGBA, or in the given order) -> the four-channel planar layout,
// (H + 64) * 4 * W bytes.
void encodeRgbaBlock(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                     PixelOrder order = PixelOrder::rgba);
// One block record; data null means an empty block. out is empty when compression failed.
void buildBlockRecord(uint32_t index, const std::vector<uint8_t>* data, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& out);
void buildTrailers(const std::vector<uint32_t>& statuses, const std::vector<uint32_t>& checksums,
                   std::vector<uint8_t>& out);
// The payload of block records and trailers for an offscreen described by
// attr, from width x height pixels in the given order, and the record sizes
// for its attribute (see patchBlockSizes in orvel/attribute.hpp). Blocks
// are compressed by up to work.threads threads; the bytes do not depend on
// how many.
bool buildChunkPayload(const uint8_t* pixels, uint32_t width, uint32_t height, const OffscreenAttr& attr,
                       std::vector<uint8_t>& payload, std::vector<uint32_t>& sizes,
                       PixelOrder order = PixelOrder::rgba, const Work& work = Work{});

}  // namespace orvel
