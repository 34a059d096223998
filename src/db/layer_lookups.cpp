// From a listed layer to its stored rasters, and its bounds on the canvas.
#include <set>
#include <vector>

#include "db/layer_table.hpp"
#include "db/mipmap_chain.hpp"
#include "db/sql.hpp"
#include "db/text_box.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// Kept once asked: the database never changes under a loaded document.
int64_t OrvelFile::topOffscreen(int64_t mainId, bool mask) const {
    const int32_t i = layerIndex(mainId);
    if (i < 0) return 0;
    const auto kept = topOffscreens_.find({mainId, mask});
    if (kept != topOffscreens_.end()) return kept->second;
    const LayerInfo& li = layers_[size_t(i)];
    const int64_t id = db::baseOffscreen(db_, mask ? li.maskMipmap : li.renderMipmap);
    topOffscreens_.emplace(std::pair(mainId, mask), id);
    return id;
}

// A record alone is not enough: its blockData must also name an entry in externals_.
bool OrvelFile::hasPixels(int64_t offscreenId) const {
    const OffscreenRecord* r = attribute(offscreenId);
    return r != nullptr && externals_.count(r->blockData) != 0;
}

int64_t OrvelFile::objectOffscreen(int64_t mainId) const {
    // Without IS NOT NULL, a single NULL thumbnail would make its NOT IN true for no row at all.
    sql::Stmt s(db_,
                "SELECT MainId FROM Offscreen WHERE LayerId=? AND MainId NOT IN (SELECT Offscreen FROM "
                "MipmapInfo) AND MainId NOT IN (SELECT ThumbnailOffscreen FROM LayerThumbnail                    "
                "WHERE ThumbnailOffscreen IS NOT NULL)");
    s.bind(1, mainId);
    std::set<int64_t> seen;
    while (s.row()) {
        const int64_t id = s.int64(0);
        // MainId is the table's key: a repeat means a damaged table that may repeat forever.
        if (!seen.insert(id).second) break;
        if (hasPixels(id)) return id;
    }
    return 0;
}

Rect OrvelFile::computeBounds(const LayerInfo& info) const {
    if (info.isFolder) return {};
    // Finds the layer by id in the list, so bounds can be computed only after the walk has placed
    // it.
    const int64_t t = topOffscreen(info.mainId, false);
    if (t == 0) return {};
    const OffscreenRecord* r = attribute(t);
    if (r == nullptr) return {};
    const Rect canvas{0, 0, int32_t(pixelWidth_), int32_t(pixelHeight_)};
    if (hasPixels(t) || r->attr.has_init_color) return canvas;
    const int64_t o = objectOffscreen(info.mainId);
    const OffscreenRecord* a = o == 0 ? nullptr : attribute(o);
    if (a == nullptr) return canvas;
    int32_t x = 0, y = 0;
    // The position comes from the text attributes, the size from the raster: origin 40,25 with a
    // 300 by 80 raster gives {40, 25, 300, 80}.
    if (textOrigin(info.mainId, a->attr.width, a->attr.height, x, y))
        return {x, y, int32_t(a->attr.width), int32_t(a->attr.height)};
    return canvas;
}

// The text attributes' bounding-box record for an object raster `width` wide.
bool OrvelFile::textOrigin(int64_t mainId, uint32_t width, uint32_t /*height*/, int32_t& x, int32_t& y) const {
    std::vector<uint8_t> attributes;
    if (!db::textLayerAttributes(db_, mainId, attributes)) return false;
    return findTextBox(attributes.data(), attributes.size(), width, x, y);
}

}  // namespace orvel
