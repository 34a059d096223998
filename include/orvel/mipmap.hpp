// Mipmap level sizes and rewriting an attribute for a new size.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace orvel {

using LevelList = std::vector<std::pair<uint32_t, uint32_t>>;

LevelList mipLevels(uint32_t width, uint32_t height);
bool retargetAttribute(const uint8_t* bytes, int32_t length, uint32_t width, uint32_t height,
                       const std::vector<uint32_t>* sizes, std::vector<uint8_t>& out);

}  // namespace orvel
