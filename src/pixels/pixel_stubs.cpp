// Placeholders until the pixel reader lands.
#include "orvel/blocks.hpp"
#include "orvel/orvel_file.hpp"
#include "orvel/png.hpp"

namespace orvel {

// Supplies link-time definitions of the pixel calls that decode nothing: each reading or encoding
// call ignores its arguments and returns false, and decodeRgbaBlock returns with its vector
// untouched. Callers therefore take their failure path, and their output arguments keep whatever
// they held before. PixelScratch has no members but is a complete type here, which the deleter
// needs in order to delete one.
struct OrvelFile::PixelScratch {};
void OrvelFile::PixelScratchDeleter::operator()(PixelScratch* p) const { delete p; }

bool OrvelFile::readBlock(int64_t, uint32_t, Block&) const { return false; }
void decodeRgbaBlock(const uint8_t*, uint32_t, uint32_t, std::vector<uint8_t>&) {}
bool OrvelFile::readOffscreen(int64_t, std::vector<uint8_t>&, uint32_t&, uint32_t&) const { return false; }
bool OrvelFile::readOffscreen(int64_t, Image&) const { return false; }
bool OrvelFile::readOffscreenRegion(int64_t, const Rect&, Image&) const { return false; }
bool OrvelFile::layerPixels(const LayerInfo&, Image&) const { return false; }
bool OrvelFile::layerImage(int32_t, ImageMode, Image&) const { return false; }
bool OrvelFile::layerRegion(int32_t, const Rect&, ImageMode, Image&) const { return false; }
bool OrvelFile::previewPng(std::vector<uint8_t>&, int32_t&, int32_t&) const { return false; }
bool OrvelFile::checkAll(std::string*) const { return false; }
bool encodePng(const uint8_t*, uint32_t, uint32_t, std::vector<uint8_t>&) { return false; }

}  // namespace orvel
