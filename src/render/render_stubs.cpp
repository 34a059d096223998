// Placeholders until the compositor lands.
#include "orvel/blend.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

bool OrvelFile::mergedImage(Image&) const { return false; }
bool OrvelFile::compositeInto(int64_t, Image&) const { return false; }
void OrvelFile::applyFilter(Image&, const uint8_t*, int32_t) const {}

}  // namespace orvel
