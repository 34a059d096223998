// Adding a layer: every row of a template layer cloned under fresh ids,
// linked into the tree and given its own pixels in the 100% level.
#include <string>
#include <vector>

#include "db/fields.hpp"
#include "db/mipmap_chain.hpp"
#include "db/offscreen_rows.hpp"
#include "db/sql.hpp"
#include "db/tables.hpp"
#include "edit/document_index.hpp"
#include "edit/edit_guard.hpp"
#include "edit/fresh_ids.hpp"
#include "edit/layer_links.hpp"
#include "edit/operation.hpp"
#include "edit/rows.hpp"
#include "orvel/attr_rules.hpp"
#include "orvel/blocks.hpp"
#include "orvel/limits.hpp"
#include "orvel/orvel_writer.hpp"
#include "orvel/types.hpp"
#include "pixels/block_record.hpp"

namespace orvel {

namespace {

using Blobs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
using Texts = std::vector<std::pair<std::string, std::string>>;
using Ints = std::vector<std::pair<std::string, int64_t>>;

// LayerType bit 1: the layer has a layer mask.
constexpr int64_t kLayerTypeMaskBit = 2;

std::string idText(int64_t id) { return "#" + std::to_string(id); }

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Where the new layer goes: after sibling `after` (0 for first child of
// `parent`).
struct Position {
    int64_t parent = 0;
    int64_t after = 0;
};

}  // namespace

// Clones the template's Layer, Mipmap, level chain and thumbnail rows, links
// the new layer at the requested position and stores its pixels. Every
// argument is checked before the first row is written; a failure while
// writing rolls the database back, and the chunk list only changes at the end.
int64_t OrvelWriter::addLayer(int64_t templateId, const char* name, const uint8_t* pixels, uint32_t width,
                              uint32_t height, int64_t after, int64_t parent, PixelOrder order, const Work& work) {
    if (name != nullptr && !checkLayerName(name, error_)) return 0;
    if (db_ == nullptr) {
        error_ = "not loaded";
        return 0;
    }
    Operation op(*this);
    sql::Failures failures;
    auto unreadable = [&] {
        error_ = failures.message();
        return int64_t(0);
    };

    // ---- template ----
    using db::Field;
    const int64_t renderMipmap = db::fieldOf(db_, Field::layerRenderMipmap, templateId, &failures);
    const int64_t templateThumbnail = db::fieldOf(db_, Field::layerRenderThumbnail, templateId, &failures);
    // A folder is no template even when it stores pixels (the root folder does).
    const int64_t templateFolder = db::fieldOf(db_, Field::layerFolder, templateId, &failures);
    const int64_t templateType = db::fieldOf(db_, Field::layerType, templateId, &failures);
    if (failures.any()) return unreadable();
    if (renderMipmap == 0 || (templateFolder & 1) != 0) {
        error_ = "template layer not found";
        return 0;
    }
    const db::ChainLevels chain = db::walkChain(db_, db::fieldOf(db_, Field::mipmapBaseLevel, renderMipmap, &failures),
                                                kMaxChainLevels, &failures);
    if (failures.any()) return unreadable();
    if (chain.levels.empty()) {
        error_ = "template layer has no mipmap levels";
        return 0;
    }
    if (chain.looped || chain.tooLong) {
        error_ = "template mipmap chain does not terminate";
        return 0;
    }
    if (chain.broken) {
        error_ = "template mipmap chain breaks at MipmapInfo " + idText(chain.levels.back());
        return 0;
    }
    for (size_t i = 0; i < chain.levels.size(); ++i) {
        const bool present = db::rowExists(db_, db::Table::offscreen, chain.offscreens[i], failures);
        if (failures.any()) return unreadable();
        if (!present) {
            error_ = "template MipmapInfo " + idText(chain.levels[i]) + " has no Offscreen row";
            return 0;
        }
    }
    int64_t templateThumbOffscreen = 0;
    if (templateThumbnail != 0) {
        templateThumbOffscreen = db::fieldOf(db_, Field::thumbnailOffscreen, templateThumbnail, &failures);
        const bool present = db::rowExists(db_, db::Table::layerThumbnail, templateThumbnail, failures) &&
                             db::rowExists(db_, db::Table::offscreen, templateThumbOffscreen, failures);
        if (failures.any()) return unreadable();
        if (!present) {
            error_ = "template thumbnail " + idText(templateThumbnail) + " cannot be copied";
            return 0;
        }
    }

    // ---- position ----
    const int64_t canvasId = db::fieldOf(db_, Field::canvasId, &failures);
    if (failures.any()) return unreadable();
    edit::DocumentIndex* index = op.index(error_);
    if (index == nullptr) return 0;
    const edit::LayerLinks& links = index->links();
    const int64_t root = index->root();
    if (index->ownerOf(root) == nullptr) {
        error_ = "canvas has no root folder";
        return 0;
    }
    Position pos;
    pos.parent = parent != 0 ? parent : root;
    if (after > 0) {
        // The sibling decides; a parent given as well must be the sibling's.
        const int64_t* owner = index->ownerOf(after);
        if (owner == nullptr || after == root) {
            error_ = "after " + idText(after) + " names no layer in the tree";
            return 0;
        }
        if (parent != 0 && *owner != parent) {
            error_ = "after " + idText(after) + " is not a child of parent " + idText(parent);
            return 0;
        }
        pos.parent = *owner;
        pos.after = after;
    } else {
        const edit::LayerLink* p = links.find(pos.parent);
        if (index->ownerOf(pos.parent) == nullptr || p == nullptr || (pos.parent != root && !p->folder)) {
            error_ = "parent " + idText(pos.parent) + " names no folder in the tree";
            return 0;
        }
        int64_t last = 0;
        if (index->tree().clean) {
            // Every chain of a clean tree ends: its last child is known.
            auto it = index->tree().lastChild.find(pos.parent);
            last = it == index->tree().lastChild.end() ? 0 : it->second;
        } else {
            std::vector<int64_t> kids;
            int64_t at = 0;
            switch (links.children(pos.parent, kids, at)) {
                case edit::ChainEnd::loops:
                    error_ = "children of folder " + idText(pos.parent) + " loop at layer " + idText(at);
                    return 0;
                case edit::ChainEnd::missing:
                    error_ = "children of folder " + idText(pos.parent) + " lead to missing layer " + idText(at);
                    return 0;
                case edit::ChainEnd::ok:
                    break;
            }
            last = kids.empty() ? 0 : kids.back();
        }
        pos.after = after < 0 ? last : 0;
    }

    // ---- pixels of the 100% level (the new level 0 starts as the template's) ----
    std::vector<uint8_t> attrBytes = db::offscreenAttribute(db_, chain.offscreens[0], failures);
    if (failures.any()) return unreadable();
    OffscreenAttr attr;
    if (attrBytes.empty() || attrBytes.size() > size_t(INT32_MAX) ||
        !parseAttribute(attrBytes.data(), int32_t(attrBytes.size()), attr)) {
        error_ = "cannot read new Attribute";
        return 0;
    }
    if (pixels != nullptr && (width != attr.width || height != attr.height)) {
        error_ = "pixel size does not match the 100% mipmap";
        return 0;
    }
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    const bool encoded = pixels != nullptr ? buildChunkPayload(pixels, width, height, attr, payload, sizes, order, work)
                                           : pixels::buildEmptyPayload(attr, payload, sizes);
    if (!encoded || !patchBlockSizes(attrBytes, sizes)) {
        error_ = "buildChunkPayload failed";
        return 0;
    }

    // ---- rows ----
    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return 0;
    edit::FreshIds ids(*this);
    const int64_t layerId = ids.next("Layer");
    const int64_t mipmapId = ids.next("Mipmap");
    const int64_t thumbnailId = ids.next("LayerThumbnail");
    const size_t levelCount = chain.levels.size();
    std::vector<int64_t> newOffscreens(levelCount), newLevels(levelCount);
    for (size_t i = 0; i < levelCount; ++i) {
        newOffscreens[i] = ids.next("Offscreen");
        newLevels[i] = ids.next("MipmapInfo");
    }
    // Every failure from here on undoes the rows written so far; 0 is the failed result.
    auto failed = [&](const std::string& message) { return int64_t(guard.fail(message)); };
    if (!ids.error().empty()) return failed(ids.error());

    std::vector<std::string> externals(levelCount);
    for (size_t i = 0; i < levelCount; ++i) {
        externals[i] = newExternalId();
        Blobs blobs{{"BlockData", bytesOf(externals[i])}};
        if (i == 0) blobs.emplace_back("Attribute", attrBytes);  // the patched size list
        if (!copyRow("Offscreen", "MainId", chain.offscreens[i], blobs, {},
                     {{"MainId", newOffscreens[i]}, {"LayerId", layerId}, {"CanvasId", canvasId}}, {}))
            return failed(error_);
        const int64_t next = i + 1 < levelCount ? newLevels[i + 1] : 0;
        if (!copyRow("MipmapInfo", "MainId", chain.levels[i], {}, {},
                     {{"MainId", newLevels[i]},
                      {"LayerId", layerId},
                      {"CanvasId", canvasId},
                      {"Offscreen", newOffscreens[i]},
                      {"NextIndex", next}},
                     {}))
            return failed(error_);
    }
    if (!copyRow("Mipmap", "MainId", renderMipmap, {}, {},
                 {{"MainId", mipmapId},
                  {"LayerId", layerId},
                  {"CanvasId", canvasId},
                  {"BaseMipmapInfo", newLevels[0]},
                  {"MipmapCount", int64_t(levelCount)}},
                 {}))
        return failed(error_);

    int64_t thumbOffscreen = 0;
    std::string thumbExternal;
    if (templateThumbnail != 0) {
        thumbOffscreen = ids.next("Offscreen");
        if (thumbOffscreen == 0) return failed(ids.error());
        thumbExternal = newExternalId();
        if (!copyRow("Offscreen", "MainId", templateThumbOffscreen, {{"BlockData", bytesOf(thumbExternal)}}, {},
                     {{"MainId", thumbOffscreen}, {"LayerId", layerId}, {"CanvasId", canvasId}}, {}))
            return failed(error_);
        Ints overrides{{"MainId", thumbnailId},
                       {"LayerId", layerId},
                       {"CanvasId", canvasId},
                       {"ThumbnailOffscreen", thumbOffscreen}};
        for (const std::string& column : refreshFlagColumns(db_)) overrides.emplace_back(column, kStaleThumbnail);
        if (!copyRow("LayerThumbnail", "MainId", templateThumbnail, {}, {}, overrides, {})) return failed(error_);
    }

    Ints layerOverrides{{"MainId", layerId},
                        {"CanvasId", canvasId},
                        {"LayerFirstChildIndex", 0},
                        {"LayerNextIndex", 0},
                        {"LayerRenderMipmap", mipmapId},
                        {"LayerRenderThumbnail", templateThumbnail != 0 ? thumbnailId : 0},
                        {"LayerLayerMaskMipmap", 0},
                        {"LayerLayerMaskThumbnail", 0},
                        {"LayerSelect", 0},
                        {"LayerVisibility", 1}};
    // The new layer has no mask: without its flag too, readers do not look
    // for one. Every other bit stays the template's.
    if ((templateType & kLayerTypeMaskBit) != 0)
        layerOverrides.emplace_back("LayerType", templateType & ~kLayerTypeMaskBit);
    if (!copyRow("Layer", "MainId", templateId, {}, {{"LayerName", name != nullptr ? name : ""}}, layerOverrides,
                 {"LightTableInfo"}))
        return failed(error_);

    // ---- link ----
    auto setLink = [&](const char* text, int64_t value, int64_t row) {
        sql::Stmt s(db_, text);
        s.bind(1, value).bind(2, row);
        if (s.done()) return true;
        error_ = s.errorMessage();
        return false;
    };
    const int64_t following =
        pos.after == 0 ? links.find(pos.parent)->firstChild : links.find(pos.after)->next;
    const bool linked =
        pos.after == 0 ? setLink("UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=?", layerId, pos.parent)
                       : setLink("UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", layerId, pos.after);
    if (!linked || !setLink("UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", following, layerId))
        return failed(error_);
    if (!guard.commit()) return 0;

    // The index learns the new rows the way the statements above wrote them.
    for (size_t i = 0; i < levelCount; ++i) {
        index->offscreenAdded(newOffscreens[i], layerId, externals[i]);
        index->levelAdded(newLevels[i], newOffscreens[i]);
    }
    if (templateThumbnail != 0) {
        index->offscreenAdded(thumbOffscreen, layerId, thumbExternal);
        index->thumbnailAdded(thumbnailId, thumbOffscreen);
    }
    index->layerAdded(layerId, edit::LayerLink{0, following, false}, pos.parent, pos.after);
    op.succeeded();

    replaceExternal(externals[0], std::move(payload));
    return layerId;
}

}  // namespace orvel
