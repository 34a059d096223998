// Placeholders until the writer lands.
#include "orvel/orvel_writer.hpp"
#include "orvel/validate.hpp"

namespace orvel {

bool OrvelWriter::setLayerAttr(int64_t, const LayerAttr&) { return false; }
bool OrvelWriter::topOffscreenOf(int64_t, int64_t&, std::vector<uint8_t>&, OffscreenAttr&) { return false; }
bool OrvelWriter::setPixels(int64_t, const uint8_t*, uint32_t, uint32_t) { return false; }
bool OrvelWriter::dropThumbnail(int64_t) { return false; }
bool validate(const char*, std::vector<std::string>& problems) { problems.clear(); return false; }

}  // namespace orvel
