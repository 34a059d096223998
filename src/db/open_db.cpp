// Opening a private copy of the embedded database and the reader's general
// lookups.
#include <cstdint>
#include <cstring>
#include <new>

#include "db/sql.hpp"
#include "orvel/limits.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {

// Copies the database image out of the document (it holds metadata only, no
// pixels), deserialises the copy read-only, reads the canvas row, then builds
// the layer model. Nothing that happens to the file later reaches the copy.
bool OrvelFile::openDb() {
    if (sqliteSize_ > INT64_MAX - kDatabaseGuardBytes) {
        error_ = "out of memory";
        return false;
    }
    dbImage_.reset(new (std::nothrow) uint8_t[size_t(sqliteSize_ + kDatabaseGuardBytes)]);
    if (!dbImage_) {
        error_ = "out of memory";
        return false;
    }
    if (!readBytes(sqliteOffset_, dbImage_.get(), sqliteSize_)) {
        error_ = "cannot open/map file";
        return false;
    }
    std::memset(dbImage_.get() + sqliteSize_, 0, size_t(kDatabaseGuardBytes));
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
        error_ = "sqlite3_open failed";
        return false;
    }
    if (!sql::hardenConnection(db_)) {
        error_ = "out of memory";
        return false;
    }
    // The connection only reads the copy; it is freed after the connection closes.
    if (sqlite3_deserialize(db_, "main", dbImage_.get(), sqliteSize_, sqliteSize_, SQLITE_DESERIALIZE_READONLY) !=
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
