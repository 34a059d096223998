// The offscreen attribute: geometry, pixel format and per-block record sizes
// of one stored raster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

struct OffscreenAttr {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t cols = 0;
    uint32_t rows = 0;
    uint32_t color_mode = 0;
    uint32_t num_channels = 0;
    uint32_t bit_depth = 0;
    uint32_t plane_bytes = 0;
    uint32_t block_width = 0;
    uint32_t block_height = 0;
    bool has_init_color = false;
    uint32_t init_color = 0;  // 0xRRGGBBAA
    std::vector<uint32_t> block_sizes;
    std::vector<uint64_t> block_offsets;  // running sums of block_sizes
};

struct OffscreenRecord {
    OffscreenAttr attr;
    std::string blockData;  // external chunk id; empty when the column is NULL
    // Whether every block with data has the attribute's block size: 1 yes,
    // 0 no, -1 not looked at yet. Finding out reads every block's head, so
    // the first read of the offscreen does it and the document keeps it.
    mutable int8_t regularGrid = -1;
};

// The codec of the attribute value (src/pixels/attribute_codec.*).

// Decodes an attribute value into attr (which the caller passes cleared).
// True when all three sections, ending with the block sizes, were decoded.
bool parseAttribute(const uint8_t* bytes, int32_t length, OffscreenAttr& attr);

// Rewrites an attribute for a width x height surface: its geometry, its block
// grid and its block size list (the given sizes, one per block of the new
// grid, or every block empty when sizes is null). out is written only on
// success; false when the value's header does not describe it exactly.
bool retargetAttribute(const uint8_t* bytes, int32_t length, uint32_t width, uint32_t height,
                       const std::vector<uint32_t>* sizes, std::vector<uint8_t>& out);

// Writes sizes into the block size list of an attribute value in place and
// drops any bytes after the list; false, leaving the value as it was, when it
// has no "BlockSize" name, is too short or lists a different number of blocks.
bool patchBlockSizes(std::vector<uint8_t>& attributeBytes, const std::vector<uint32_t>& sizes);

}  // namespace orvel
