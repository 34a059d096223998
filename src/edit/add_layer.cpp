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
#include "edit/tree_position.hpp"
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

// copyRow takes BlockData among its byte values, so the characters of an external id are handed
// over as plain bytes.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Clones the template's Layer, Mipmap, level chain and thumbnail rows, links
// the new layer at the requested position and stores its pixels. Every
// argument is checked before the first row is written; a failure while
// writing rolls the database back, and the chunk list only changes at the end.
int64_t OrvelWriter::addLayer(int64_t templateId, const char* name, const uint8_t* pixels, uint32_t width,
                              uint32_t height, int64_t after, int64_t parent, PixelOrder order, const Work& work) {
    // A null name skips this check and is stored as an empty LayerName when the Layer row is
    // cloned.
    if (name != nullptr && !checkLayerName(name, error_.textFor(ErrorCode::refused))) return 0;
    if (db_ == nullptr) {
        error_.set(ErrorCode::notLoaded, "not loaded");
        return 0;
    }
    Operation op(*this);
    // A lookup that fails while running reads as 0, just like a missing row. Each group of lookups
    // is therefore followed by a test of failures before a 0 is taken to mean that something does
    // not exist.
    sql::Failures failures;
    auto unreadable = [&] {
        error_.set(ErrorCode::database, failures.message());
        return int64_t(0);
    };

    // ---- template ----
    using db::Field;
    const int64_t renderMipmap = db::fieldOf(db_, Field::layerRenderMipmap, templateId, &failures);
    const int64_t templateThumbnail = db::fieldOf(db_, Field::layerRenderThumbnail, templateId, &failures);
    // A folder is no template even when it stores pixels (the root folder does).
    const int64_t templateFolder = db::fieldOf(db_, Field::layerFolder, templateId, &failures);
    // Kept for the Layer row at the end: a type of 3 is overridden with 1, while a type of 1 has
    // no mask bit, gets no override and is copied as it stands.
    const int64_t templateType = db::fieldOf(db_, Field::layerType, templateId, &failures);
    if (failures.any()) return unreadable();
    // Only the lowest bit of LayerFolder counts here: 1 and 17 are refused, 0 and 16 pass. A
    // template id without a row reads 0 for its mipmap and ends here too.
    if (renderMipmap == 0 || (templateFolder & 1) != 0) {
        error_.set(ErrorCode::refused, "template layer not found");
        return 0;
    }
    // The inner lookup notes its failure in the same object as the walk, so the one test below
    // covers both. A base level of 0 gives an empty chain.
    const db::ChainLevels chain = db::walkChain(db_, db::fieldOf(db_, Field::mipmapBaseLevel, renderMipmap, &failures),
                                                kMaxChainLevels, &failures);
    if (failures.any()) return unreadable();
    if (chain.levels.empty()) {
        error_.set(ErrorCode::refused, "template layer has no mipmap levels");
        return 0;
    }
    // The clone below makes one new row for each level walked and ends with NextIndex 0, so a
    // looped or cut-off chain would be copied as a shorter one that looks complete.
    if (chain.looped || chain.tooLong) {
        error_.set(ErrorCode::refused, "template mipmap chain does not terminate");
        return 0;
    }
    // The walk records a level without a row and then stops, so the last entry is the id that
    // could not be found.
    if (chain.broken) {
        error_.set(ErrorCode::refused, "template mipmap chain breaks at MipmapInfo " + idText(chain.levels.back()));
        return 0;
    }
    // Each level's Offscreen row is a source for copyRow later, so all of them are looked up
    // before anything is written. A level without an offscreen carries 0 and goes through the same
    // lookup.
    for (size_t i = 0; i < chain.levels.size(); ++i) {
        const bool present = db::rowExists(db_, db::Table::offscreen, chain.offscreens[i], failures);
        if (failures.any()) return unreadable();
        if (!present) {
            error_.set(ErrorCode::refused, "template MipmapInfo " + idText(chain.levels[i]) + " has no Offscreen row");
            return 0;
        }
    }
    // A template without a thumbnail is accepted: the offscreen stays 0, no thumbnail rows are
    // cloned and the new layer's LayerRenderThumbnail becomes 0.
    int64_t templateThumbOffscreen = 0;
    if (templateThumbnail != 0) {
        templateThumbOffscreen = db::fieldOf(db_, Field::thumbnailOffscreen, templateThumbnail, &failures);
        const bool present = db::rowExists(db_, db::Table::layerThumbnail, templateThumbnail, failures) &&
                             db::rowExists(db_, db::Table::offscreen, templateThumbOffscreen, failures);
        if (failures.any()) return unreadable();
        if (!present) {
            error_.set(ErrorCode::refused, "template thumbnail " + idText(templateThumbnail) + " cannot be copied");
            return 0;
        }
    }

    // ---- position ----
    const int64_t canvasId = db::fieldOf(db_, Field::canvasId, &failures);
    if (failures.any()) return unreadable();
    edit::DocumentIndex* index = op.index(error_.textFor(ErrorCode::database));
    if (index == nullptr) return 0;
    edit::Position pos;
    // The position is resolved against the index while nothing is written yet, so a bad after or
    // parent needs no rollback.
    if (!edit::resolvePosition(*index, after, parent, pos, error_.textFor(ErrorCode::refused))) return 0;

    // ---- pixels of the 100% level (the new level 0 starts as the template's) ----
    std::vector<uint8_t> attrBytes = db::offscreenAttribute(db_, chain.offscreens[0], failures);
    if (failures.any()) return unreadable();
    OffscreenAttr attr;
    // The size is tested before the cast, because parseAttribute takes a 32-bit signed length and
    // a larger value would not survive the conversion.
    if (attrBytes.empty() || attrBytes.size() > size_t(INT32_MAX) ||
        !parseAttribute(attrBytes.data(), int32_t(attrBytes.size()), attr)) {
        error_.set(ErrorCode::refused, "cannot read new Attribute");
        return 0;
    }
    // Without pixels the width and height arguments are ignored, and the level is built as an
    // empty payload from the template's geometry.
    if (pixels != nullptr && (width != attr.width || height != attr.height)) {
        error_.set(ErrorCode::refused, "pixel size does not match the 100% mipmap");
        return 0;
    }
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    const bool encoded = pixels != nullptr ? buildChunkPayload(pixels, width, height, attr, payload, sizes, order, work)
                                           : pixels::buildEmptyPayload(attr, payload, sizes);
    // The block sizes of the new payload replace those in the copied Attribute, so that the stored
    // row describes the new chunk and not the template's. The patch runs only when encoding
    // succeeded.
    if (!encoded || !patchBlockSizes(attrBytes, sizes)) {
        error_.set(ErrorCode::internal, "buildChunkPayload failed");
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
    // All level ids are drawn before the first row is written, because each MipmapInfo row has to
    // name the id of the level after it.
    std::vector<int64_t> newOffscreens(levelCount), newLevels(levelCount);
    for (size_t i = 0; i < levelCount; ++i) {
        newOffscreens[i] = ids.next("Offscreen");
        newLevels[i] = ids.next("MipmapInfo");
    }
    // Every failure from here on undoes the rows written so far; 0 is the failed result.
    auto failed = [&](const ErrorState& failure) { return int64_t(guard.fail(failure)); };
    auto failedInDatabase = [&](const std::string& message) { return int64_t(guard.fail(ErrorCode::database, message)); };
    // One test covers every id drawn so far. The thumbnail's offscreen id is drawn later and has
    // its own test.
    if (!ids.error().empty()) return failedInDatabase(ids.error());

    std::vector<std::string> externals(levelCount);
    for (size_t i = 0; i < levelCount; ++i) {
        // Each level gets an external id of its own, so no cloned row refers to the template's
        // chunk.
        externals[i] = newExternalId();
        Blobs blobs{{"BlockData", bytesOf(externals[i])}};
        if (i == 0) blobs.emplace_back("Attribute", attrBytes);  // the patched size list
        if (!copyRow("Offscreen", "MainId", chain.offscreens[i], blobs, {},
                     {{"MainId", newOffscreens[i]}, {"LayerId", layerId}, {"CanvasId", canvasId}}, {}))
            return failed(error_);
        // With new levels 11, 12 and 13 the rows get NextIndex 12, 13 and 0, the 0 ending the
        // chain.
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
    // MipmapCount is the number of levels actually walked and cloned, whatever the template's row
    // says.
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
        if (thumbOffscreen == 0) return failedInDatabase(ids.error());
        thumbExternal = newExternalId();
        if (!copyRow("Offscreen", "MainId", templateThumbOffscreen, {{"BlockData", bytesOf(thumbExternal)}}, {},
                     {{"MainId", thumbOffscreen}, {"LayerId", layerId}, {"CanvasId", canvasId}}, {}))
            return failed(error_);
        Ints overrides{{"MainId", thumbnailId},
                       {"LayerId", layerId},
                       {"CanvasId", canvasId},
                       {"ThumbnailOffscreen", thumbOffscreen}};
        // The cloned thumbnail gets a new external id but no pixels here, so each column that
        // refreshFlagColumns names is set to kStaleThumbnail.
        for (const std::string& column : refreshFlagColumns(db_)) overrides.emplace_back(column, kStaleThumbnail);
        if (!copyRow("LayerThumbnail", "MainId", templateThumbnail, {}, {}, overrides, {})) return failed(error_);
    }

    // The tree links start at 0 because the template's would point at its own children and
    // sibling; linkAt places the layer afterwards. The mask references are cleared so that the
    // clone does not share the template's mask rows.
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
    int64_t following = 0;
    // Linking runs while the guard is still open, so a failure here also removes the cloned rows.
    // The value left in following becomes the new layer's next link in the index.
    if (!edit::linkAt(db_, index->links(), pos, layerId, following, error_.textFor(ErrorCode::database))) return failed(error_);
    // A failed commit returns before the index and the chunk list are touched, so neither learns
    // of rows that were not kept.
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
    // The new layer enters the index with no first child, matching the 0 written to its row.
    index->layerAdded(layerId, edit::LayerLink{0, following, false}, pos.parent, pos.after);
    op.succeeded();

    // Only the 100% level receives a payload. It is moved, so payload must not be used after this
    // call.
    replaceExternal(externals[0], std::move(payload));
    return layerId;
}

}  // namespace orvel
