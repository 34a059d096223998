// The compositor's reads from a loaded document.
#include "render/document_layers.hpp"

#include "db/sql.hpp"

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

}  // namespace orvel::render
