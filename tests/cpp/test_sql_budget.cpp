// The per-statement work budget of a hardened connection: a statement that
// never ends is stopped, also when each of its rows runs lookups of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "db/sql.hpp"

namespace orvel {
namespace {

struct Connection {
    sqlite3* db = nullptr;
    Connection() {
        EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        EXPECT_TRUE(sql::hardenConnection(db));
    }
    ~Connection() { sqlite3_close_v2(db); }
};

// Endless rows, each costing about a hundred thousand steps: a few hundred
// of them exhaust one statement's budget.
constexpr const char* kEndlessCostlyRows =
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
    "SELECT i, (WITH RECURSIVE q(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM q WHERE j < 10000 + i % 1) "
    "SELECT count(*) FROM q) FROM r";
constexpr int64_t kGiveUp = 100000;  // far more rows than the budget allows

TEST(StatementBudget, AnEndlessStatementIsInterrupted) {
    Connection c;
    sql::Stmt s(c.db, kEndlessCostlyRows);
    int64_t rows = 0;
    while (rows < kGiveUp && s.row()) ++rows;
    EXPECT_LT(rows, kGiveUp);
    EXPECT_EQ(sql::errmsg(c.db), "interrupted");
    // The next statement starts with a budget of its own.
    EXPECT_EQ(sql::scalar(c.db, "SELECT ?", 7), 7);
}

TEST(StatementBudget, LookupsInsideTheRowLoopDoNotRenewIt) {
    Connection c;
    sql::Stmt s(c.db, kEndlessCostlyRows);
    int64_t rows = 0;
    while (rows < kGiveUp && s.row()) {
        ++rows;
        ASSERT_EQ(sql::scalar(c.db, "SELECT ?", rows), rows);
    }
    EXPECT_LT(rows, kGiveUp);
    EXPECT_EQ(sql::errmsg(c.db), "interrupted");
}

TEST(StatementBudget, StatementsOneAfterAnotherEachGetTheWholeBudget) {
    Connection c;
    // Each takes over half the budget; together they take more than all of it.
    const char* text =
        "WITH RECURSIVE q(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM q WHERE j < 2000000) SELECT count(*) FROM q";
    for (int k = 0; k < 3; ++k) {
        sql::Stmt s(c.db, text);
        ASSERT_TRUE(s.row()) << sql::errmsg(c.db);
        EXPECT_EQ(s.int64(0), 2000000);
        EXPECT_GT(sqlite3_stmt_status(s.get(), SQLITE_STMTSTATUS_VM_STEP, 0), 25'000'000);
    }
}

}  // namespace
}  // namespace orvel
