// New rows as copies of existing ones, and the document's own id counters.
#include "edit/rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

#include "db/sql.hpp"
#include "db/tables.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

constexpr char kNeverCopied[] = "_PW_ID";
constexpr char kRefreshFlagMark[] = "NeedRefresh";

int64_t plusOne(int64_t v) { return v == std::numeric_limits<int64_t>::max() ? v : v + 1; }

}  // namespace

std::vector<std::string> tableColumns(sqlite3* db, const char* table) {
    std::vector<std::string> columns;
    // A list cut short would make copies that drop columns: none at all instead.
    if (!db::tableColumns(db, table, columns)) columns.clear();
    return columns;
}

std::vector<std::string> refreshFlagColumns(sqlite3* db) {
    std::vector<std::string> flags;
    for (std::string& c : tableColumns(db, "LayerThumbnail"))
        if (c.find(kRefreshFlagMark) != std::string::npos) flags.push_back(std::move(c));
    return flags;
}

std::string staleThumbnailStatement(sqlite3* db) {
    const std::vector<std::string> flags = refreshFlagColumns(db);
    if (flags.empty()) return {};
    std::string text = "UPDATE LayerThumbnail SET ";
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i != 0) text += ", ";
        text += sql::quoteIdent(flags[i]) + "=" + std::to_string(kStaleThumbnail);
    }
    return text + " WHERE MainId=?";
}

// The table's ElemScheme counter plus one, written back; without a counter
// one more than the largest MainId present (1 for an empty or missing table).
int64_t OrvelWriter::nextId(const char* table) {
    sql::Failures ignored;  // cannot fail: a counter that cannot be moved is caught by the caller's checks
    return edit::nextId(db_, table, ignored);
}

namespace edit {

int64_t nextId(sqlite3* db, const char* table, sql::Failures& failures) {
    {
        sql::Stmt s(db, "SELECT MaxIndex FROM ElemScheme WHERE TableName=?");
        s.bindText(1, table);
        const bool counted = s.row();
        failures.note(s);
        if (counted) {
            const int64_t n = plusOne(s.int64(0));
            sql::Stmt u(db, "UPDATE ElemScheme SET MaxIndex=? WHERE TableName=?");
            u.bind(1, n).bindText(2, table);
            u.step();
            failures.note(u);
            return n;
        }
    }
    const std::string text = "SELECT COALESCE(MAX(MainId),0) FROM " + sql::quoteIdent(table);
    return plusOne(sql::scalar(db, text.c_str(), &failures));
}

}  // namespace edit

// Inserts a copy of the row whose keyColumn equals keyValue, every column
// carried with its storage class except the overridden ones (integer over
// blob over text over NULL; the last of a repeated name wins) and _PW_ID,
// which takes the column default. Every name read from the schema is quoted.
bool OrvelWriter::copyRow(const char* table, const char* keyColumn, int64_t keyValue,
                          const std::vector<std::pair<std::string, std::vector<uint8_t>>>& blobs,
                          const std::vector<std::pair<std::string, std::string>>& texts,
                          const std::vector<std::pair<std::string, int64_t>>& integers,
                          const std::vector<std::string>& nulls) {
    std::vector<std::string> columns = tableColumns(db_, table);
    std::erase(columns, std::string(kNeverCopied));
    if (columns.empty()) {
        error_.set(ErrorCode::database, "no such table");
        return false;
    }
    std::string list, placeholders;
    for (const std::string& c : columns) {
        list += (list.empty() ? "" : ",") + sql::quoteIdent(c);
        placeholders += placeholders.empty() ? "?" : ",?";
    }
    const std::string quotedTable = sql::quoteIdent(table);
    sql::Stmt select(db_, "SELECT " + list + " FROM " + quotedTable + " WHERE " + sql::quoteIdent(keyColumn) + "=?");
    if (!select.ok()) {
        error_.set(ErrorCode::database, select.errorMessage());
        return false;
    }
    select.bind(1, keyValue);
    if (!select.row()) {
        error_.set(select.runFailed() ? ErrorCode::database : ErrorCode::refused, select.runFailed() ? select.errorMessage() : std::string(table) + ": template row not found");
        return false;
    }
    sql::Stmt insert(db_, "INSERT INTO " + quotedTable + " (" + list + ") VALUES (" + placeholders + ")");
    if (!insert.ok()) {
        error_.set(ErrorCode::database, insert.errorMessage());
        return false;
    }

    std::map<std::string_view, int64_t> intOf;
    std::map<std::string_view, const std::vector<uint8_t>*> blobOf;
    std::map<std::string_view, const std::string*> textOf;
    for (const auto& [name, v] : integers) intOf[name] = v;
    for (const auto& [name, v] : blobs) blobOf[name] = &v;
    for (const auto& [name, v] : texts) textOf[name] = &v;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string_view name = columns[i];
        const int param = int(i) + 1;
        if (auto it = intOf.find(name); it != intOf.end()) {
            insert.bind(param, it->second);
        } else if (auto b = blobOf.find(name); b != blobOf.end()) {
            insert.bindBlob(param, b->second->data(), b->second->size());
        } else if (auto t = textOf.find(name); t != textOf.end()) {
            insert.bindText(param, *t->second);
        } else if (std::find(nulls.begin(), nulls.end(), name) != nulls.end()) {
            insert.bindNull(param);
        } else {
            insert.bindValue(param, sqlite3_column_value(select.get(), int(i)));
        }
    }
    if (!insert.done()) {
        error_.set(ErrorCode::database, insert.errorMessage());
        return false;
    }
    return true;
}

}  // namespace orvel
