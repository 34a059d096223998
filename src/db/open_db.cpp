// Opening the embedded database in place and the reader's general lookups.
#include <cstring>

#include "db/sql.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// Deserialises the mapped image read-only (no copy), reads the canvas row,
// then builds the layer model.
bool OrvelFile::openDb() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
        error_ = "sqlite3_open failed";
        return false;
    }
    if (!sql::hardenConnection(db_)) {
        error_ = "out of memory";
        return false;
    }
    // The engine never writes through a read-only deserialised image.
    auto* image = const_cast<uint8_t*>(source_->data() + sqliteOffset_);
    if (sqlite3_deserialize(db_, "main", image, sqliteSize_, sqliteSize_, SQLITE_DESERIALIZE_READONLY) !=
        SQLITE_OK) {
        error_ = "sqlite3_deserialize failed: " + sql::errmsg(db_);
        return false;
    }
    {
        sql::Stmt s(db_, "SELECT CanvasWidth, CanvasHeight, CanvasRootFolder, CanvasResolution FROM Canvas LIMIT 1");
        if (s.row()) {
            canvasWidth_ = s.int64(0);
            canvasHeight_ = s.int64(1);
            rootFolder_ = s.int64(2);
            resolution_ = s.real(3);
            // NaN compares false as well, and must not reach callers either.
            if (!(resolution_ > 0.0)) resolution_ = 72.0;
        }
    }
    return buildLayerModel();
}

bool OrvelFile::hasColumn(const char* table, const char* column) const {
    // Callers pass fixed table names only; quoting keeps any other name inert.
    sql::Stmt s(db_, "PRAGMA table_info(" + sql::quoteIdent(table) + ")");
    while (s.row()) {
        if (s.text(1) == std::string_view(column)) return true;
    }
    return false;
}

bool OrvelFile::layerHasText(int64_t mainId) const {
    sql::Stmt s(db_, "SELECT TextLayerString FROM Layer WHERE MainId=?");
    s.bind(1, mainId);
    return s.row() && sqlite3_column_bytes(s.get(), 0) > 0;
}

}  // namespace orvel
