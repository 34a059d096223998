// Whole-table access by MainId: the tables whose rows are listed, tested,
// removed by id, and every table's column list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sql.hpp"

namespace orvel::db {

enum class Table { layer, mipmap, mipmapInfo, offscreen, layerThumbnail };

// The table's name in the schema ("Layer", "MipmapInfo", ...).
const char* tableName(Table table);

// Every MainId of a table, in the order the database returns them.
struct IdList {
    std::vector<int64_t> ids;
    bool prepared = false;  // false: the table cannot be read at all (ids is empty)
    std::string failure;    // the database's message when reading stopped part-way
    bool complete() const { return prepared && failure.empty(); }
};
IdList allIds(sqlite3* db, Table table);

// Whether a row with this MainId exists (scalar rule: a negative id names
// none). A failure while running is noted and reads as no row.
bool rowExists(sqlite3* db, Table table, int64_t id, sql::Failures& failures);

// Removes rows of one table by MainId, its statement prepared once. A table
// the document lacks is passed over (every removal succeeds); a statement that
// fails while running returns false with the database's message.
class RowRemover {
public:
    RowRemover(sqlite3* db, Table table);
    bool operator()(int64_t id);
    const std::string& errorMessage() const { return s_.errorMessage(); }

private:
    sql::Stmt s_;
};

// The columns of a table in declaration order, from its table_info; false
// when it cannot be read to the end (columns then holds those read before).
// A table that does not exist has no columns.
bool tableColumns(sqlite3* db, std::string_view table, std::vector<std::string>& columns);

}  // namespace orvel::db
