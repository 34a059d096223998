// Replacing a layer's full-size pixels, and marking its thumbnail stale.
#include <sqlite3.h>

#include <limits>

#include "db/fields.hpp"
#include "db/mipmap_chain.hpp"
#include "db/offscreen_rows.hpp"
#include "db/sql.hpp"
#include "edit/rows.hpp"
#include "edit/edit_guard.hpp"
#include "edit/operation.hpp"
#include "orvel/blocks.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

// Layer -> render mipmap -> its first (100%) level -> that level's offscreen,
// whose Attribute is read byte for byte and decoded. A lookup that fails while
// running reports the database's message.
bool OrvelWriter::topOffscreenOf(int64_t layerId, int64_t& offscreenId, std::vector<uint8_t>& attributeBytes,
                                 OffscreenAttr& attr) {
    sql::Failures failures;
    auto fail = [&](const char* message) {
        error_.set(ErrorCode::database, failures.any() ? failures.message() : message);
        return false;
    };
    const int64_t mipmap = db::fieldOf(db_, db::Field::layerRenderMipmap, layerId, &failures);
    if (mipmap == 0) return fail("layer has no render mipmap");
    offscreenId = db::baseOffscreen(db_, mipmap, &failures);
    if (offscreenId == 0) return fail("no 100% mipmap level");
    attributeBytes = db::offscreenAttribute(db_, offscreenId, failures);
    if (attributeBytes.empty()) return fail("offscreen has no Attribute");
    attr = OffscreenAttr{};
    if (attributeBytes.size() > size_t(std::numeric_limits<int32_t>::max()) ||
        !parseAttribute(attributeBytes.data(), int32_t(attributeBytes.size()), attr)) {
        error_.set(ErrorCode::refused, "cannot parse Attribute");
        return false;
    }
    return true;
}

// Every check and the encoding come first, so a refused call changes
// nothing; the attribute update and the thumbnail flags share a savepoint,
// and the chunk list changes only once the database has taken them.
bool OrvelWriter::setPixels(int64_t layerId, const uint8_t* pixels, uint32_t width, uint32_t height,
                            PixelOrder order, const Work& work) {
    Operation op(*this);
    int64_t offscreenId = 0;
    std::vector<uint8_t> attributeBytes;
    OffscreenAttr attr;
    if (!topOffscreenOf(layerId, offscreenId, attributeBytes, attr)) return false;
    if (attr.num_channels != 4) {
        error_.set(ErrorCode::refused, "only RGBA planes supported");
        return false;
    }
    if (width != attr.width || height != attr.height) {
        error_.set(ErrorCode::refused, "pixel size does not match the 100% mipmap");
        return false;
    }
    std::vector<uint8_t> payload;
    std::vector<uint32_t> sizes;
    if (!buildChunkPayload(pixels, width, height, attr, payload, sizes, order, work)) {
        error_.set(ErrorCode::internal, "buildChunkPayload failed");
        return false;
    }
    if (!patchBlockSizes(attributeBytes, sizes)) {
        error_.set(ErrorCode::internal, "patchBlockSizes failed");
        return false;
    }
    // Read before anything is written: without a chunk id the new blocks
    // could not be stored, and the attribute must not describe them.
    sql::Failures failures;
    const std::string chunkId = db::offscreenBlockData(db_, offscreenId, failures);
    if (failures.any()) {
        error_.set(ErrorCode::database, failures.message());
        return false;
    }
    if (chunkId.empty()) {
        error_.set(ErrorCode::refused, "offscreen has no BlockData id");
        return false;
    }

    edit::EditGuard guard(db_, error_);
    if (!guard.opened()) return false;
    if (std::string message; db::storeAttribute(db_, offscreenId, attributeBytes, message) != sql::Ran::done)
        return guard.fail(ErrorCode::database, message);
    // The thumbnail goes first: should it name the same chunk, the new
    // blocks must not be the ones removed.
    std::string staleChunk;
    if (markThumbnailStale(layerId, staleChunk) == ThumbnailMark::failed) return guard.fail(error_);
    if (!guard.commit()) return false;
    if (!staleChunk.empty()) removeExternal(staleChunk);
    replaceExternal(chunkId, std::move(payload));
    return true;
}

// Sets every refresh flag of the layer's thumbnail row to 50 and names the
// thumbnail's chunk, which the caller removes once the database has taken
// the change. noThumbnail when the layer has none; failed, with the
// database's message in the error text, when the flags cannot be written.
OrvelWriter::ThumbnailMark OrvelWriter::markThumbnailStale(int64_t layerId, std::string& staleChunk) {
    staleChunk.clear();
    sql::Failures failures;
    const int64_t thumbnail = db::fieldOf(db_, db::Field::layerRenderThumbnail, layerId, &failures);
    const int64_t offscreen =
        thumbnail == 0 ? 0 : db::fieldOf(db_, db::Field::thumbnailOffscreen, thumbnail, &failures);
    const std::string chunk = offscreen == 0 ? std::string() : db::offscreenBlockData(db_, offscreen, failures);
    if (failures.any()) {
        error_.set(ErrorCode::database, failures.message());
        return ThumbnailMark::failed;
    }
    if (thumbnail == 0) return ThumbnailMark::noThumbnail;
    const std::string text = staleThumbnailStatement(db_);
    if (!text.empty()) {
        sql::Stmt update(db_, text);
        update.bind(1, thumbnail);
        if (!update.done()) {
            error_.set(ErrorCode::database, update.errorMessage());
            return ThumbnailMark::failed;
        }
    }
    staleChunk = chunk;
    return ThumbnailMark::marked;
}

// Removes the thumbnail's chunk and sets every refresh flag of its row to 50.
// False, without a message, when the layer has no thumbnail or the flags
// cannot be written (the chunk then stays and nothing changes).
bool OrvelWriter::dropThumbnail(int64_t layerId) {
    Operation op(*this);
    const ErrorState kept = error_;
    std::string staleChunk;
    if (markThumbnailStale(layerId, staleChunk) != ThumbnailMark::marked) {
        error_ = kept;
        return false;
    }
    if (!staleChunk.empty()) removeExternal(staleChunk);
    return true;
}

}  // namespace orvel
