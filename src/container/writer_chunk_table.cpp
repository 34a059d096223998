// Bringing the ExternalChunk table in line with the chunk list on save: one
// row per chunk with its new offset, rows of dropped chunks deleted.
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sql.hpp"
#include "edit/rows.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

namespace {

constexpr char kTable[] = "ExternalChunk";
constexpr char kIdColumn[] = "ExternalID";

// True when "ExternalID=?" with an id bound as text finds exactly the rows
// that store that id as text with the same bytes: the column compares as
// bytes (BINARY), converts neither side (TEXT affinity or none) and text is
// kept as UTF-8; rows have a rowid and no trigger watches the table, so
// updating and deleting by rowid does exactly what the statements by id do.
bool idsCompareAsBytes(sqlite3* db) {
    const char* declared = nullptr;
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db, "main", kTable, kIdColumn, &declared, &collation, nullptr, nullptr,
                                      nullptr) != SQLITE_OK)
        return false;
    if (collation == nullptr || ::strcasecmp(collation, "BINARY") != 0) return false;
    // The affinity rules in their order: INT first, then text, then blob or none.
    std::string type = declared != nullptr ? declared : "";
    for (char& c : type) c = char(std::toupper(static_cast<unsigned char>(c)));
    const bool textAffinity = type.find("INT") == std::string::npos &&
                              (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
                               type.find("TEXT") != std::string::npos);
    const bool noAffinity = type.find("INT") == std::string::npos && !textAffinity &&
                            (type.empty() || type.find("BLOB") != std::string::npos);
    if (!textAffinity && !noAffinity) return false;

    for (const std::string& column : tableColumns(db, kTable))
        if (::strcasecmp(column.c_str(), "rowid") == 0) return false;
    sql::Stmt triggers(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='trigger' AND tbl_name LIKE ?");
    triggers.bindText(1, kTable);
    if (!triggers.row() || triggers.int64(0) != 0) return false;
    sql::Stmt encoding(db, "PRAGMA encoding");
    return encoding.row() && encoding.text(0) == "UTF-8";
}

// The ids recorded in the table (every row's value as text, as a NULL reads
// empty) and, when rows can be reached by rowid, the rows that store each id
// as text; kept once a chunk of the list has the id.
struct RecordedId {
    std::vector<int64_t> rows;
    bool kept = false;
};
struct Recorded {
    std::unordered_map<std::string, RecordedId> ids;
    bool byRowid = false;
};

bool readRecorded(sqlite3* db, Recorded& out, std::string& error) {
    out.byRowid = idsCompareAsBytes(db);
    sql::Stmt s(db, out.byRowid ? "SELECT ExternalID, rowid, typeof(ExternalID) FROM ExternalChunk"
                                : "SELECT ExternalID FROM ExternalChunk");
    while (s.row()) {
        RecordedId& id = out.ids[std::string(s.text(0))];
        if (out.byRowid && s.text(2) == "text") id.rows.push_back(s.int64(1));
    }
    if (s.runFailed()) {
        error = s.errorMessage();
        return false;
    }
    return true;
}

// Updates or deletes the rows of one id: by rowid from the list read once
// when the ids compare as bytes, else with the statement by id.
class RowsOfId {
public:
    RowsOfId(sqlite3* db, bool useRowid, const char* byRowid, const char* byId)
        : byRowid_(useRowid), stmt_(db, useRowid ? byRowid : byId) {}

    bool ok() const { return stmt_.ok(); }
    const std::string& errorMessage() const { return stmt_.errorMessage(); }

    // Runs the statement for every row of the recorded id, with value (when
    // given) as parameter 1 and the row as the last parameter.
    bool run(const std::string& id, const RecordedId& rows, const int64_t* value) {
        const int last = value != nullptr ? 2 : 1;
        auto once = [&](auto bindRow) {
            stmt_.reset();
            if (value != nullptr) stmt_.bind(1, *value);
            bindRow(last);
            return stmt_.done();
        };
        if (!byRowid_) return once([&](int p) { stmt_.bindText(p, id); });
        for (int64_t row : rows.rows)
            if (!once([&](int p) { stmt_.bind(p, row); })) return false;
        return true;
    }

private:
    bool byRowid_;
    sql::Stmt stmt_;
};

}  // namespace

// Updates the rows of ids already recorded, inserts the others and deletes
// rows of ids no longer in the list (in ascending byte order), all in one
// transaction. A statement that cannot be prepared or does not complete rolls
// everything back. Rows are reached by rowid when that finds the same rows
// as the statements by id, so the cost grows with the number of chunks, not
// with its square.
bool OrvelWriter::syncExternalChunkTable(const std::vector<uint64_t>& offsets) {
    Recorded recorded;
    if (!readRecorded(db_, recorded, error_.textFor(ErrorCode::database))) return false;
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error_.set(ErrorCode::database, sql::errmsg(db_));
        return false;
    }
    auto fail = [&](const std::string& message) {
        error_.set(ErrorCode::database, message);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    RowsOfId update(db_, recorded.byRowid, "UPDATE ExternalChunk SET Offset=? WHERE rowid=?",
                    "UPDATE ExternalChunk SET Offset=? WHERE ExternalID=?");
    sql::Stmt insert(db_, "INSERT INTO ExternalChunk (Offset, ExternalID) VALUES (?, ?)");
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const std::string& id = chunks_[i].id;
        const int64_t offset = int64_t(offsets[i]);
        if (auto it = recorded.ids.find(id); it != recorded.ids.end()) {
            it->second.kept = true;
            if (!update.ok() || !update.run(id, it->second, &offset)) return fail(update.errorMessage());
        } else {
            insert.reset();
            insert.bind(1, offset).bindText(2, id);
            if (!insert.done()) return fail(insert.errorMessage());
        }
    }
    std::vector<const std::pair<const std::string, RecordedId>*> dropped;
    for (const auto& entry : recorded.ids)
        if (!entry.second.kept) dropped.push_back(&entry);
    std::sort(dropped.begin(), dropped.end(), [](auto* a, auto* b) { return a->first < b->first; });
    RowsOfId remove(db_, recorded.byRowid, "DELETE FROM ExternalChunk WHERE rowid=?",
                    "DELETE FROM ExternalChunk WHERE ExternalID=?");
    if (remove.ok()) {
        for (const auto* entry : dropped)  // in ascending byte order
            if (!remove.run(entry->first, entry->second, nullptr)) return fail(remove.errorMessage());
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sql::errmsg(db_));
    return true;
}

}  // namespace orvel
