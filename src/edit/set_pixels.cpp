// Replacing a layer's full-size pixels, and marking its thumbnail stale.
#include <sqlite3.h>

#include <limits>

#include "db/sql.hpp"
#include "edit/rows.hpp"
#include "edit/savepoint.hpp"
#include "orvel/blocks.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

// An offscreen's BlockData bytes as text, whatever their storage class;
// empty for NULL or a missing row.
std::string blockDataOf(sqlite3* db, int64_t offscreenId) {
    sql::Stmt s(db, "SELECT BlockData FROM Offscreen WHERE MainId=?");
    if (offscreenId >= 0) s.bind(1, offscreenId);
    if (!s.row()) return {};
    return std::string(s.text(0));
}

}  // namespace

// Layer -> render mipmap -> its first (100%) level -> that level's offscreen,
// whose Attribute is read byte for byte and decoded.
bool OrvelWriter::topOffscreenOf(int64_t layerId, int64_t& offscreenId, std::vector<uint8_t>& attributeBytes,
                                 OffscreenAttr& attr) {
    const int64_t mipmap = sql::scalar(db_, "SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", layerId);
    if (mipmap == 0) {
        error_ = "layer has no render mipmap";
        return false;
    }
    const int64_t level = sql::scalar(db_, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap);
    offscreenId = sql::scalar(db_, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", level);
    if (offscreenId == 0) {
        error_ = "no 100% mipmap level";
        return false;
    }
    {
        sql::Stmt s(db_, "SELECT Attribute FROM Offscreen WHERE MainId=?");
        if (offscreenId >= 0) s.bind(1, offscreenId);
        const bool found = s.row();
        const auto bytes = found ? s.blob(0) : std::span<const uint8_t>{};
        if (bytes.empty()) {
            error_ = "offscreen has no Attribute";
            return false;
        }
        attributeBytes.assign(bytes.begin(), bytes.end());
    }
    attr = OffscreenAttr{};
    if (attributeBytes.size() > size_t(std::numeric_limits<int32_t>::max()) ||
        !parseAttribute(attributeBytes.data(), int32_t(attributeBytes.size()), attr)) {
        error_ = "cannot parse Attribute";
        return false;
    }
    return true;
}

// Every check and the encoding come first, so a refused call changes
// nothing; the attribute update and the thumbnail flags share a savepoint,
// and the chunk list changes only once the database has taken them.
bool OrvelWriter::setPixels(int64_t layerId, const uint8_t* rgba, uint32_t width, uint32_t height) {
    int64_t offscreenId = 0;
    std::vector<uint8_t> attributeBytes;
    OffscreenAttr attr;
    if (!topOffscreenOf(layerId, offscreenId, attributeBytes, attr)) return false;
    if (attr.num_channels != 4) {
        error_ = "only RGBA planes supported";
        return false;
    }
    if (width != attr.width || height != attr.height) {
        error_ = "pixel size does not match the 100% mipmap";
        return false;
    }
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    if (!buildChunkPayload(rgba, width, height, attr, payload, sizes)) {
        error_ = "buildChunkPayload failed";
        return false;
    }
    if (!patchBlockSizes(attributeBytes, sizes)) {
        error_ = "patchBlockSizes failed";
        return false;
    }
    // Read before anything is written: without a chunk id the new blocks
    // could not be stored, and the attribute must not describe them.
    const std::string chunkId = blockDataOf(db_, offscreenId);
    if (chunkId.empty()) {
        error_ = "offscreen has no BlockData id";
        return false;
    }

    edit::Savepoint savepoint(db_);
    if (!savepoint.ok()) {
        error_ = sql::errmsg(db_);
        return false;
    }
    {
        sql::Stmt update(db_, "UPDATE Offscreen SET Attribute=? WHERE MainId=?");
        update.bindBlob(1, attributeBytes.data(), attributeBytes.size()).bind(2, offscreenId);
        if (!update.ok() || !update.done()) {
            error_ = sql::errmsg(db_);
            return false;  // the savepoint undoes the update
        }
    }
    // The thumbnail goes first: should it name the same chunk, the new
    // blocks must not be the ones removed.
    dropThumbnail(layerId);
    if (!savepoint.commit()) {
        error_ = sql::errmsg(db_);
        return false;
    }
    replaceExternal(chunkId, std::move(payload));
    return true;
}

// Removes the thumbnail's chunk and sets every refresh flag of its row to 50.
// False, without a message, when the layer has no thumbnail or the flags
// cannot be written (the chunk then stays).
bool OrvelWriter::dropThumbnail(int64_t layerId) {
    int64_t thumbnail = 0;
    {
        sql::Stmt s(db_, "SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?");
        if (layerId >= 0) s.bind(1, layerId);
        if (!s.row() || (thumbnail = s.int64(0)) == 0) return false;
    }
    const std::string text = staleThumbnailStatement(db_);
    sql::Stmt update(db_, text.empty() ? "SELECT 1" : text.c_str());
    if (!update.ok()) return false;

    const int64_t offscreen = sql::scalar(db_, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", thumbnail);
    if (offscreen != 0) {
        const std::string chunk = blockDataOf(db_, offscreen);
        if (!chunk.empty()) removeExternal(chunk);
    }
    if (text.empty()) return true;
    update.bind(1, thumbnail);
    update.step();
    return true;
}

}  // namespace orvel
