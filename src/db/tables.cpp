// Statement texts of whole-table access.
#include "db/tables.hpp"

namespace orvel::db {

namespace {

// Maps each Table value to its fixed SQL texts and runs them to list ids, test for a row or delete
// one. The texts are literals, so their pointers stay valid after the struct returned by value is
// gone. Column listing takes its table name at run time instead.
struct TableTexts {
    const char* name;
    const char* ids;
    const char* exists;
    const char* remove;
};

TableTexts textsOf(Table table) {
    switch (table) {
        case Table::layer:
            return {"Layer", "SELECT MainId FROM Layer", "SELECT MainId FROM Layer WHERE MainId=?",
                    "DELETE FROM Layer WHERE MainId=?"};
        case Table::mipmap:
            return {"Mipmap", "SELECT MainId FROM Mipmap", "SELECT 1 FROM Mipmap WHERE MainId=?",
                    "DELETE FROM Mipmap WHERE MainId=?"};
        case Table::mipmapInfo:
            return {"MipmapInfo", "SELECT MainId FROM MipmapInfo", "SELECT 1 FROM MipmapInfo WHERE MainId=?",
                    "DELETE FROM MipmapInfo WHERE MainId=?"};
        case Table::offscreen:
            return {"Offscreen", "SELECT MainId FROM Offscreen", "SELECT 1 FROM Offscreen WHERE MainId=?",
                    "DELETE FROM Offscreen WHERE MainId=?"};
        case Table::layerThumbnail:
            return {"LayerThumbnail", "SELECT MainId FROM LayerThumbnail",
                    "SELECT 1 FROM LayerThumbnail WHERE MainId=?", "DELETE FROM LayerThumbnail WHERE MainId=?"};
    }
    return {"", "", "", ""};
}

}  // namespace

const char* tableName(Table table) { return textsOf(table).name; }

IdList allIds(sqlite3* db, Table table) {
    IdList out;
    sql::Stmt s(db, textsOf(table).ids);
    // Tells a table that cannot be queried from one that is empty, as both give no ids.
    out.prepared = s.ok();
    while (s.row()) out.ids.push_back(s.int64(0));
    // Ids read before the failure remain in the list, which is then incomplete.
    if (s.runFailed()) out.failure = s.errorMessage();
    return out;
}

bool rowExists(sqlite3* db, Table table, int64_t id, sql::Failures& failures) {
    sql::Stmt s(db, textsOf(table).exists);
    // Left unbound, the parameter is NULL and MainId=NULL matches no row, so a negative id is
    // never found.
    if (id >= 0) s.bind(1, id);
    const bool found = s.row();
    failures.note(s);
    return found;
}

RowRemover::RowRemover(sqlite3* db, Table table) : s_(db, textsOf(table).remove) {}

bool RowRemover::operator()(int64_t id) {
    // A table that cannot be queried counts as having nothing to delete.
    if (!s_.ok()) return true;
    // Needed before each new bind; it also keeps one failed delete from blocking the next.
    s_.reset();
    s_.bind(1, id);
    return s_.done();
}

bool tableColumns(sqlite3* db, std::string_view table, std::vector<std::string>& columns) {
    columns.clear();
    // Names reach the statement only quoted.
    sql::Stmt s(db, "PRAGMA table_info(" + sql::quoteIdent(table) + ")");
    while (s.row()) columns.emplace_back(s.text(1));
    // An unknown table gives no rows and no error, so the result is true with no columns. Unlike
    // runFailed(), failed() also counts a failed prepare.
    return !s.failed();
}

}  // namespace orvel::db
