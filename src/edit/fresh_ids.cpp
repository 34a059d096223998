// Id allocation that stays distinct and unused whatever the counters say.
#include "edit/fresh_ids.hpp"

#include <algorithm>
#include <limits>

#include "db/sql.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel::edit {

namespace {

bool idUsed(sqlite3* db, const std::string& table, int64_t id) {
    sql::Stmt s(db, "SELECT 1 FROM " + sql::quoteIdent(table) + " WHERE MainId=? LIMIT 1");
    s.bind(1, id);
    return s.row();
}

int64_t largestId(sqlite3* db, const std::string& table) {
    return sql::scalar(db, ("SELECT MAX(MainId) FROM " + sql::quoteIdent(table)).c_str());
}

}  // namespace

int64_t FreshIds::next(const char* table) {
    sqlite3* db = writer_.db();
    std::set<int64_t>& given = given_[table];
    int64_t id = writer_.nextId(table);
    if (id <= 0 || given.count(id) != 0 || idUsed(db, table, id)) {
        int64_t top = std::max<int64_t>({id, largestId(db, table), 0});
        if (!given.empty()) top = std::max(top, *given.rbegin());
        if (top == std::numeric_limits<int64_t>::max()) {
            error_ = std::string("no free id left in ") + table;
            return 0;
        }
        id = top + 1;
        sql::Stmt up(db, "UPDATE ElemScheme SET MaxIndex=?1 WHERE TableName=?2 AND (MaxIndex IS NULL OR MaxIndex<?1)");
        up.bind(1, id).bindText(2, table);
        up.step();
    }
    given.insert(id);
    return id;
}

}  // namespace orvel::edit
