// One entry of a document's flat layer list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvel/types.hpp"

namespace orvel {

// Carries one layer's stored values, bounds and tree links as plain data; the same layer can be
// listed more than once, so mainId need not be unique in the list.
struct LayerInfo {
    int64_t mainId = 0;
    std::string name;  // UTF-8 as stored
    int64_t type = 0;
    int64_t folder = 0;
    int64_t visibility = 0;
    int64_t opacity = 0;  // 0..256
    int64_t composite = 0;
    int64_t clipping = 0;
    int64_t renderMipmap = 0;
    int64_t maskMipmap = 0;
    int64_t renderThumbnail = 0;
    int64_t maskThumbnail = 0;
    // A position in the flat list, not a mainId; -1 means no parent.
    int32_t parent = -1;
    std::vector<int32_t> children;
    Rect bounds;
    bool isFolder = false;
    bool isFilter = false;
    bool hasText = false;
    bool hasMask = false;
};

// Test with &, not ==: a type of 4098 (4096 + 2) has both bits set.
inline constexpr int64_t kLayerTypeMaskBit = 1 << 1;
inline constexpr int64_t kLayerTypeFilterBit = 1 << 12;
inline constexpr int64_t kLayerFolderBit = 1;

}  // namespace orvel
