// The statement text of every one-value lookup.
#include "db/fields.hpp"

namespace orvel::db {

namespace {

// Turns a Field into its statement by position: the enumerator's value is the index here, so
// layerFolder, value 4, picks the LayerFolder query. The order must match the enum's, and an entry
// added to one must be added to the other at the same place. The free fieldOf functions hand the
// text to sql::scalar for a single call, while Fields keeps one lookup per field in slots indexed
// the same way.
constexpr std::array<const char*, kFieldCount> kQueries = {
    "SELECT LayerRenderMipmap FROM Layer WHERE MainId=?",
    "SELECT LayerLayerMaskMipmap FROM Layer WHERE MainId=?",
    "SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?",
    "SELECT LayerLayerMaskThumbnail FROM Layer WHERE MainId=?",
    "SELECT LayerFolder FROM Layer WHERE MainId=?",
    "SELECT LayerType FROM Layer WHERE MainId=?",
    "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?",
    "SELECT LayerNextIndex FROM Layer WHERE MainId=?",
    "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?",
    "SELECT MipmapCount FROM Mipmap WHERE MainId=?",
    "SELECT Offscreen FROM MipmapInfo WHERE MainId=?",
    "SELECT NextIndex FROM MipmapInfo WHERE MainId=?",
    "SELECT LayerId FROM MipmapInfo WHERE MainId=?",
    "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?",
    "SELECT MainId FROM Canvas",
    "SELECT CanvasRootFolder FROM Canvas",
    "SELECT CanvasCurrentLayer FROM Canvas",
    "SELECT COUNT(*) FROM ExternalChunk",
};

}  // namespace

const char* fieldQuery(Field field) { return kQueries[size_t(field)]; }

int64_t fieldOf(sqlite3* db, Field field, int64_t id, sql::Failures* failures) {
    return sql::scalar(db, fieldQuery(field), id, failures);
}

// For the statements without a ? parameter, canvasId and those after it.
int64_t fieldOf(sqlite3* db, Field field, sql::Failures* failures) {
    return sql::scalar(db, fieldQuery(field), failures);
}

sql::Lookup& Fields::lookup(Field field) {
    std::optional<sql::Lookup>& l = lookups_[size_t(field)];
    // The slots live in a fixed array, so the returned reference stays good when other fields are
    // filled later.
    if (!l) l.emplace(db_, fieldQuery(field), failures_);
    return *l;
}

}  // namespace orvel::db
