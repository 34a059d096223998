// Mipmap level sizes and rewriting an attribute for a new size.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "orvel/attribute.hpp"  // retargetAttribute

namespace orvel {

using LevelList = std::vector<std::pair<uint32_t, uint32_t>>;

LevelList mipLevels(uint32_t width, uint32_t height);

}  // namespace orvel
