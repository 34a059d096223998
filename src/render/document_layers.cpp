// The compositor's reads from a loaded document.
#include "render/document_layers.hpp"

#include "db/sql.hpp"
#include "pixels/block_reader.hpp"

namespace orvel::render {

namespace {
constexpr size_t kMinFilterRecord = 8;
}

// The root folder's id selects the top level; any other id its layer's children.
const std::vector<int32_t>* DocumentLayers::childrenOf(int64_t parentId) const {
    if (parentId == file_.rootFolder()) return &file_.roots();
    const int32_t i = file_.layerIndex(parentId);
    if (i < 0) return nullptr;
    return &file_.layers()[size_t(i)].children;
}

bool DocumentLayers::pixels(const LayerInfo& layer, Image& out) const { return file_.layerPixels(layer, out); }

// The layer mask's 100% raster, when the layer says it has one and it reads.
bool DocumentLayers::mask(const LayerInfo& layer, Image& out) const {
    if (!layer.hasMask) return false;
    const int64_t m = file_.topOffscreen(layer.mainId, true);
    if (m == 0 || !file_.hasPixels(m)) return false;
    return file_.readOffscreen(m, out);
}

// The FilterLayerInfo blob of the layer's row, when it has at least 8 bytes.
bool DocumentLayers::filterRecord(const LayerInfo& layer, std::vector<uint8_t>& out) const {
    sql::Stmt s(file_.db(), "SELECT FilterLayerInfo FROM Layer WHERE MainId=?");
    if (!s.ok()) return false;
    s.bind(1, layer.mainId);
    if (!s.row() || s.type(0) != SQLITE_BLOB) return false;
    const auto blob = s.blob(0);
    if (blob.size() < kMinFilterRecord) return false;
    out.assign(blob.begin(), blob.end());
    return true;
}

// Whether rectangle reads of this offscreen give the pixels of its whole
// read: its size within the pixel limit and, when it has blocks, a full grid
// whose every stored block has the grid's block size (the whole read places a
// block by its own size, a rectangle read by the grid's).
bool DocumentLayers::readsByRegion(int64_t offscreenId) const {
    const OffscreenRecord* record = file_.attribute(offscreenId);
    if (record == nullptr) return false;
    const OffscreenAttr& a = record->attr;
    if (uint64_t(a.width) * a.height > kMaxImagePixels || a.width == 0 || a.height == 0) return false;
    if (!file_.hasPixels(offscreenId)) return true;
    if (uint64_t(a.cols) * a.rows != a.block_sizes.size()) return false;
    if (a.cols == 0 || a.block_width == 0 || a.block_height == 0) return false;
    pixels::RawBlock b;
    for (uint32_t i = 0; i < a.block_sizes.size(); ++i)
        if (pixels::locateBlock(file_, *record, i, b) && !b.empty &&
            (b.width != a.block_width || b.height != a.block_height))
            return false;
    return true;
}

// The raster offscreen that layerPixels would read whole (one with blocks or
// an initial colour), or the mask offscreen that mask() would read, when
// rectangles of it read the same.
int64_t DocumentLayers::regionSource(const LayerInfo& layer, bool mask, uint32_t& width, uint32_t& height) const {
    if (mask && !layer.hasMask) return 0;
    const int64_t id = file_.topOffscreen(layer.mainId, mask);
    if (id == 0) return 0;
    const OffscreenRecord* record = file_.attribute(id);
    if (record == nullptr) return 0;
    const bool whole = mask ? file_.hasPixels(id) : (file_.hasPixels(id) || record->attr.has_init_color);
    if (!whole || !readsByRegion(id)) return 0;
    width = record->attr.width;
    height = record->attr.height;
    return id;
}

bool DocumentLayers::region(int64_t id, const Rect& rect, Image& out) const {
    return file_.readOffscreenRegion(id, rect, out);
}

}  // namespace orvel::render
