// Id allocation that stays distinct and unused whatever the counters say.
#include "edit/fresh_ids.hpp"

#include <algorithm>
#include <limits>

#include "db/sql.hpp"
#include "edit/rows.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel::edit {

namespace {

// Hands out row ids by asking the document's counter first and checking its answer against both
// the table and the ids already given in this call. A rejected answer is replaced by one past the
// largest known id. Statement failures collect in one sql::Failures, and the first to surface is
// kept in error_, which blocks later calls.
bool idUsed(sqlite3* db, const std::string& table, int64_t id, sql::Failures& failures) {
    sql::Stmt s(db, "SELECT 1 FROM " + sql::quoteIdent(table) + " WHERE MainId=? LIMIT 1");
    s.bind(1, id);
    const bool used = s.row();
    failures.note(s);
    return used;
}

int64_t largestId(sqlite3* db, const std::string& table, sql::Failures& failures) {
    return sql::scalar(db, ("SELECT MAX(MainId) FROM " + sql::quoteIdent(table)).c_str(), &failures);
}

}  // namespace

int64_t FreshIds::next(const char* table) {
    if (!error_.empty()) return 0;
    sqlite3* db = writer_.db();
    std::set<int64_t>& given = given_[table];
    sql::Failures failures;
    auto failed = [&] {
        error_ = failures.message();
        return int64_t(0);
    };
    int64_t id = nextId(db, table, failures);
    if (failures.any()) return failed();
    if (id <= 0 || given.count(id) != 0 || idUsed(db, table, id, failures)) {
        int64_t top = std::max<int64_t>({id, largestId(db, table, failures), 0});
        // Ids given earlier may not have rows yet, so MAX(MainId) can miss them. With 9 as the
        // table's largest id and 10 already given, a counter answer of 5 that is taken leads to
        // 11.
        if (!given.empty()) top = std::max(top, *given.rbegin());
        if (top == std::numeric_limits<int64_t>::max()) {
            error_ = std::string("no free id left in ") + table;
            return 0;
        }
        id = top + 1;
        // The condition only ever raises the counter, and without a matching row the update
        // changes nothing.
        sql::Stmt up(db, "UPDATE ElemScheme SET MaxIndex=?1 WHERE TableName=?2 AND (MaxIndex IS NULL OR MaxIndex<?1)");
        up.bind(1, id).bindText(2, table);
        up.step();
        failures.note(up);
    }
    if (failures.any()) return failed();
    given.insert(id);
    return id;
}

}  // namespace orvel::edit
