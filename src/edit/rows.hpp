// Schema lookups shared by the editing operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace orvel {

namespace sql {
class Failures;
}

namespace edit {

// OrvelWriter::nextId with its statements checked: a counter that cannot be
// read or moved on is noted in failures (the id is still returned).
int64_t nextId(sqlite3* db, const char* table, sql::Failures& failures);

}  // namespace edit

// The columns of a table in declaration order; empty when the table does not
// exist or the statement cannot be prepared.
std::vector<std::string> tableColumns(sqlite3* db, const char* table);

// The LayerThumbnail columns whose name contains "NeedRefresh" (exact case),
// in column order: the flags that mark a thumbnail stale.
std::vector<std::string> refreshFlagColumns(sqlite3* db);

// The value a refresh flag holds while its thumbnail is stale.
inline constexpr int64_t kStaleThumbnail = 50;

// "UPDATE LayerThumbnail SET <flag>=50, ... WHERE MainId=?" over the refresh
// flags (names quoted), or empty when the table has none.
std::string staleThumbnailStatement(sqlite3* db);

}  // namespace orvel
