// Placeholders until adding, deleting, preview and resize land.
#include "orvel/mipmap.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

// Each method ignores its arguments and reports failure at once, addLayer with the id 0 and the
// others with false, without touching the database or setting an error text.
int64_t OrvelWriter::addLayer(int64_t, const char*, const uint8_t*, uint32_t, uint32_t, int64_t, int64_t) { return 0; }
bool OrvelWriter::deleteLayer(int64_t) { return false; }
bool OrvelWriter::setCanvasPreview(const uint8_t*, uint32_t, uint32_t) { return false; }
bool OrvelWriter::retargetChain(int64_t, int64_t, const LevelList&) { return false; }
bool OrvelWriter::resizeCanvas(uint32_t, uint32_t, double) { return false; }

}  // namespace orvel
