// Opening a private copy of the embedded database and the reader's general
// lookups.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "db/canvas.hpp"
#include "db/layer_table.hpp"
#include "db/sql.hpp"
#include "orvel/limits.hpp"
#include "db/tables.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// Copies the database image out of the document (it holds metadata only, no
// pixels), deserialises the copy read-only, reads the canvas row, then builds
// the layer model. Nothing that happens to the file later reaches the copy.
bool OrvelFile::openDb() {
    if (sqliteSize_ > INT64_MAX - kDatabaseGuardBytes) {
        error_.set(ErrorCode::outOfMemory, "out of memory");
        return false;
    }
    dbImage_.reset(new (std::nothrow) uint8_t[size_t(sqliteSize_ + kDatabaseGuardBytes)]);
    if (!dbImage_) {
        error_.set(ErrorCode::outOfMemory, "out of memory");
        return false;
    }
    if (!readBytes(sqliteOffset_, dbImage_.get(), sqliteSize_)) {
        error_.set(ErrorCode::fileAccess, "cannot open/map file");
        return false;
    }
    std::memset(dbImage_.get() + sqliteSize_, 0, size_t(kDatabaseGuardBytes));
    if (sqlite3_open(":memory:", db_.slot()) != SQLITE_OK) {
        error_.set(ErrorCode::database, "sqlite3_open failed");
        return false;
    }
    if (!sql::hardenConnection(db_)) {
        error_.set(ErrorCode::outOfMemory, "out of memory");
        return false;
    }
    // The connection only reads the copy; it is freed after the connection closes.
    if (sqlite3_deserialize(db_, "main", dbImage_.get(), sqliteSize_, sqliteSize_, SQLITE_DESERIALIZE_READONLY) !=
        SQLITE_OK) {
        error_.set(ErrorCode::database, "sqlite3_deserialize failed: " + sql::errmsg(db_));
        return false;
    }
    if (db::CanvasRow canvas; db::readCanvasRow(db_, canvas)) {
        canvasWidth_ = canvas.width;
        canvasHeight_ = canvas.height;
        rootFolder_ = canvas.rootFolder;
        resolution_ = canvas.resolution;
        // NaN compares false as well, and must not reach callers either.
        if (!(resolution_ > 0.0)) resolution_ = 72.0;
    }
    return buildLayerModel();
}

// A column read before the table's list broke off still counts.
bool OrvelFile::hasColumn(const char* table, const char* column) const {
    std::vector<std::string> columns;
    db::tableColumns(db_, table, columns);
    for (const std::string& c : columns)
        if (c == column) return true;
    return false;
}

bool OrvelFile::layerHasText(int64_t mainId) const { return db::layerHasText(db_, mainId); }

}  // namespace orvel
