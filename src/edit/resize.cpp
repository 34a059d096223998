// Canvas resize: every mipmap chain rebuilt to the level sizes of the new
// canvas, every thumbnail emptied and marked stale, all pixel data dropped.
#include <cmath>
#include <string>
#include <vector>

#include "db/fields.hpp"
#include "db/mipmap_chain.hpp"
#include "db/offscreen_rows.hpp"
#include "db/sql.hpp"
#include "db/tables.hpp"
#include "edit/edit_guard.hpp"
#include "edit/fresh_ids.hpp"
#include "edit/operation.hpp"
#include "edit/rows.hpp"
#include "orvel/attr_rules.hpp"
#include "orvel/mipmap.hpp"
#include "orvel/orvel_writer.hpp"
#include "orvel/types.hpp"

namespace orvel {

namespace {

constexpr double kFullScale = 100.0;

bool retargetTo(const std::vector<uint8_t>& in, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    return in.size() <= size_t(INT32_MAX) &&
           retargetAttribute(in.data(), int32_t(in.size()), width, height, nullptr, out);
}

// A statement that cannot be prepared (a column the document lacks) is
// skipped; one that fails while running, or refuses a value, is an error.
bool runPrepared(sql::Stmt& s) { return sql::run(s) != sql::Ran::failed; }

}  // namespace

// Rebuilds one chain to levels.size() levels: surplus levels are deleted,
// missing ones copied from the last level, then every level gets its scale,
// link, owner and an attribute of its new size with empty blocks. A chain
// that loops is cut at the first level met again (the rewrite of NextIndex
// mends it); a level without a row ends the chain. All or nothing.
bool OrvelWriter::retargetChain(int64_t canvasId, int64_t mipmapId, const LevelList& levels) {
    if (db_ == nullptr) {
        error_.set(ErrorCode::notLoaded, "not loaded");
        return false;
    }
    if (levels.empty()) {
        error_.set(ErrorCode::refused, "no mipmap levels given");
        return false;
    }
    Operation op(*this);
    op.forgetIndex();
    sql::Failures failures;
    auto unreadable = [&] {
        error_.set(ErrorCode::database, failures.message());
        return false;
    };
    const int64_t first = db::fieldOf(db_, db::Field::mipmapBaseLevel, mipmapId, &failures);
    if (failures.any()) return unreadable();
    if (first == 0) return true;
    db::ChainLevels chain = db::walkChain(db_, first, SIZE_MAX, &failures);
    if (failures.any()) return unreadable();
    if (chain.broken) {
        chain.levels.pop_back();
        chain.offscreens.pop_back();
    }
    if (chain.levels.empty()) return true;  // nothing readable to rebuild from
    const int64_t layerId = db::fieldOf(db_, db::Field::levelLayer, chain.levels[0], &failures);
    if (failures.any()) return unreadable();
    const size_t m = levels.size();

    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return false;

    db::RowRemover removeLevel(db_, db::Table::mipmapInfo), removeOffscreen(db_, db::Table::offscreen);
    while (chain.levels.size() > m) {
        if (!removeLevel(chain.levels.back())) return guard.fail(ErrorCode::database, removeLevel.errorMessage());
        if (!removeOffscreen(chain.offscreens.back())) return guard.fail(ErrorCode::database, removeOffscreen.errorMessage());
        chain.levels.pop_back();
        chain.offscreens.pop_back();
    }
    edit::FreshIds ids(*this);
    while (chain.levels.size() < m) {
        const int64_t newOffscreen = ids.next("Offscreen");
        const int64_t newLevel = ids.next("MipmapInfo");
        if (newOffscreen == 0 || newLevel == 0) return guard.fail(ErrorCode::database, ids.error());
        const std::string external = newExternalId();
        if (!copyRow("Offscreen", "MainId", chain.offscreens.back(),
                     {{"BlockData", std::vector<uint8_t>(external.begin(), external.end())}}, {},
                     {{"MainId", newOffscreen}}, {}) ||
            !copyRow("MipmapInfo", "MainId", chain.levels.back(), {}, {},
                     {{"MainId", newLevel}, {"Offscreen", newOffscreen}, {"NextIndex", 0}}, {}))
            return guard.fail(error_);
        chain.levels.push_back(newLevel);
        chain.offscreens.push_back(newOffscreen);
    }

    for (size_t i = 0; i < m; ++i) {
        sql::Stmt info(db_, "UPDATE MipmapInfo SET ThisScale=?, NextIndex=?, CanvasId=?, LayerId=? WHERE MainId=?");
        info.bindDouble(1, std::ldexp(kFullScale, -int(i)))
            .bind(2, i + 1 < m ? chain.levels[i + 1] : 0)
            .bind(3, canvasId)
            .bind(4, layerId)
            .bind(5, chain.levels[i]);
        if (!runPrepared(info)) return guard.fail(ErrorCode::database, info.errorMessage());
        const std::vector<uint8_t> attr = db::offscreenAttribute(db_, chain.offscreens[i], failures);
        if (failures.any()) return guard.fail(ErrorCode::database, failures.message());
        if (attr.empty()) continue;
        std::vector<uint8_t> retargeted;
        if (!retargetTo(attr, levels[i].first, levels[i].second, retargeted))
            return guard.fail(ErrorCode::internal, "retargetAttribute failed");
        sql::Stmt off(db_, "UPDATE Offscreen SET Attribute=?, CanvasId=?, LayerId=? WHERE MainId=?");
        off.bindBlob(1, retargeted.data(), retargeted.size())
            .bind(2, canvasId)
            .bind(3, layerId)
            .bind(4, chain.offscreens[i]);
        if (!runPrepared(off)) return guard.fail(ErrorCode::database, off.errorMessage());
    }
    sql::Stmt mip(db_, "UPDATE Mipmap SET BaseMipmapInfo=?, MipmapCount=?, CanvasId=?, LayerId=? WHERE MainId=?");
    mip.bind(1, chain.levels[0]).bind(2, int64_t(m)).bind(3, canvasId).bind(4, layerId).bind(5, mipmapId);
    if (!runPrepared(mip)) return guard.fail(ErrorCode::database, mip.errorMessage());
    if (!guard.commit()) return false;
    return true;
}

// Gives the canvas a new pixel size: canvas row, every mipmap chain, every
// thumbnail's block list (thumbnails keep their size and are marked stale),
// then drops every chunk. All or nothing: any failure leaves the document
// as it was.
bool OrvelWriter::resizeCanvas(uint32_t width, uint32_t height, double resolution) {
    if (!checkResolution(resolution, error_.textFor(ErrorCode::refused))) return false;
    if (db_ == nullptr) {
        error_.set(ErrorCode::notLoaded, "not loaded");
        return false;
    }
    if (width == 0 || height == 0) {
        error_.set(ErrorCode::refused, "canvas size must be at least 1x1");
        return false;
    }
    if (uint64_t(width) * height > kMaxImagePixels) {
        error_.set(ErrorCode::refused, "canvas size too large");
        return false;
    }
    Operation op(*this);
    op.forgetIndex();
    sql::Failures failures;
    const int64_t canvasId = db::fieldOf(db_, db::Field::canvasId, &failures);
    if (failures.any()) {
        error_.set(ErrorCode::database, failures.message());
        return false;
    }
    const LevelList levels = mipLevels(width, height);

    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return false;
    {
        sql::Stmt s(db_, "UPDATE Canvas SET CanvasWidth=?, CanvasHeight=?, CanvasUnit=0 WHERE MainId=?");
        s.bindDouble(1, width).bindDouble(2, height).bind(3, canvasId);
        if (!runPrepared(s)) return guard.fail(ErrorCode::database, s.errorMessage());
    }
    if (resolution > 0) {
        sql::Stmt s(db_, "UPDATE Canvas SET CanvasResolution=? WHERE MainId=?");
        s.bindDouble(1, resolution).bind(2, canvasId);
        if (!runPrepared(s)) return guard.fail(ErrorCode::database, s.errorMessage());
    }

    const db::IdList mipmaps = db::allIds(db_, db::Table::mipmap);
    if (!mipmaps.failure.empty()) return guard.fail(ErrorCode::database, mipmaps.failure);
    for (int64_t m : mipmaps.ids)
        if (!retargetChain(canvasId, m, levels)) return guard.fail(error_);

    // Thumbnails keep their own size; only their blocks become empty.
    std::vector<std::pair<int64_t, int64_t>> thumbnails;  // (offscreen, thumbnail row)
    {
        sql::Stmt s(db_,
                    "SELECT o.MainId, t.MainId FROM Offscreen o JOIN LayerThumbnail t ON t.ThumbnailOffscreen = "
                    "o.MainId");
        while (s.row()) thumbnails.emplace_back(s.int64(0), s.int64(1));
        if (s.runFailed()) return guard.fail(ErrorCode::database, s.errorMessage());
    }
    const std::string stale = staleThumbnailStatement(db_);
    for (const auto& [offscreen, thumbnail] : thumbnails) {
        const std::vector<uint8_t> attr = db::offscreenAttribute(db_, offscreen, failures);
        if (failures.any()) return guard.fail(ErrorCode::database, failures.message());
        OffscreenAttr parsed;
        std::vector<uint8_t> retargeted;
        if (attr.empty() || attr.size() > size_t(INT32_MAX) ||
            !parseAttribute(attr.data(), int32_t(attr.size()), parsed) ||
            !retargetTo(attr, parsed.width, parsed.height, retargeted))
            continue;
        if (std::string message; db::storeAttribute(db_, offscreen, retargeted, message) == sql::Ran::failed)
            return guard.fail(ErrorCode::database, message);
        if (!stale.empty()) {
            sql::Stmt flags(db_, stale);
            flags.bind(1, thumbnail);
            if (!runPrepared(flags)) return guard.fail(ErrorCode::database, flags.errorMessage());
        }
    }
    if (!guard.commit()) return false;

    dropAllChunks();
    return true;
}

}  // namespace orvel
