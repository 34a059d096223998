// Every bind and step of a statement is checked: a value the database refuses
// stops the statement before it runs (never stored as NULL), and the first
// failure keeps the database's message of that moment.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "db/sql.hpp"

namespace orvel {
namespace {

// Longest string or blob the test connection takes (messages must still fit).
constexpr int kShortLimit = 1000;

struct Connection {
    sqlite3* db = nullptr;
    explicit Connection(const char* script) {
        EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Lowered only after the script has run, so the limit governs the test's own statements. A
        // value of 1000 bytes still fits, and one of 1001 is refused with SQLITE_TOOBIG.
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kShortLimit);
    }
    // The close_v2 form tolerates statements that are not yet finalized. In these tests each Stmt
    // is declared after its Connection and so is destroyed before it.
    ~Connection() { sqlite3_close_v2(db); }
    int64_t count(const char* table) const {
        return sql::scalar(db, (std::string("SELECT COUNT(*) FROM ") + table).c_str());
    }
};

// Column v has no declared type, so it takes text and blobs alike.
constexpr const char* kTable = "CREATE TABLE t (id INTEGER PRIMARY KEY, v, n INTEGER UNIQUE);";

TEST(CheckedStatement, ARefusedValueStopsTheStatementBeforeItRuns) {
    struct Case {
        const char* name;
        void (*bindValue)(sql::Stmt&);
    };
    // Static, so that the lambdas below can use it without a capture; a lambda with captures would
    // not convert to the plain function pointer bindValue.
    static const std::string kTooLong(kShortLimit + 1, 'x');
    const Case cases[] = {
        {"text", [](sql::Stmt& s) { s.bindText(1, kTooLong); }},
        {"blob", [](sql::Stmt& s) { s.bindBlob(1, kTooLong.data(), kTooLong.size()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(kTable);
        sql::Stmt s(conn.db, "INSERT INTO t (v, n) VALUES (?, ?)");
        c.bindValue(s);
        s.bind(2, 7);  // a later bind that succeeds does not hide the refusal
        EXPECT_FALSE(s.done());
        EXPECT_TRUE(s.failed());
        EXPECT_TRUE(s.runFailed());
        EXPECT_EQ(s.errorCode(), SQLITE_TOOBIG);
        EXPECT_EQ(s.errorMessage(), "string or blob too big");
        EXPECT_EQ(s.step(), SQLITE_TOOBIG);  // still not run
        EXPECT_EQ(conn.count("t"), 0) << "no row with a NULL in place of the value";
    }
}

TEST(CheckedStatement, ResetForgetsTheFailureForTheNextBinding) {
    Connection conn(kTable);
    sql::Stmt s(conn.db, "INSERT INTO t (v) VALUES (?)");
    s.bindText(1, std::string(kShortLimit + 1, 'x'));
    EXPECT_FALSE(s.done());
    // The same prepared statement is used again: reset must drop the recorded failure, or the next
    // done() would still refuse to run although the new value fits.
    s.reset();
    EXPECT_FALSE(s.failed());
    EXPECT_EQ(s.errorMessage(), "");
    s.bindText(1, "short");
    EXPECT_TRUE(s.done());
    EXPECT_EQ(sql::scalar(conn.db, "SELECT COUNT(*) FROM t WHERE v='short'"), 1);
}

TEST(CheckedStatement, AStepFailureKeepsTheMessageOfItsMoment) {
    Connection conn("CREATE TABLE t (id INTEGER PRIMARY KEY, v, n INTEGER UNIQUE); INSERT INTO t (n) VALUES (1);");
    sql::Stmt s(conn.db, "INSERT INTO t (n) VALUES (?)");
    // The bind itself succeeds. The script has already stored n = 1, so the failure comes from the
    // step, when the UNIQUE constraint rejects a second 1.
    s.bind(1, 1);
    EXPECT_FALSE(s.done());
    // Another statement on the connection replaces the connection's message.
    EXPECT_EQ(sql::scalar(conn.db, "SELECT 5"), 5);
    EXPECT_EQ(s.errorMessage(), "UNIQUE constraint failed: t.n");
    EXPECT_EQ(s.errorCode(), SQLITE_CONSTRAINT);
}

TEST(CheckedStatement, ALoopTellsRunningOutOfRowsFromAnError) {
    Connection conn(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v, n INTEGER UNIQUE);"
        "INSERT INTO t (n) VALUES (1), (2), (3), (4);");
    const char* rows = "SELECT n FROM t ORDER BY n";
    // The argument of abs is the smallest 64-bit integer, whose absolute value does not fit, so
    // SQLite raises "integer overflow". Rows 1 and 2 are read first and the third step fails,
    // hence the expected count of 2.
    const char* failsAtThree =
        "SELECT CASE WHEN n = 3 THEN abs(-9223372036854775807 - 1) ELSE n END FROM t ORDER BY n";
    // row() returns false both at the end of the rows and on an error, so the loop looks the same
    // for either text; only runFailed() and the message tell them apart.
    for (const auto& [text, read, broken] : {std::tuple{rows, 4, false}, std::tuple{failsAtThree, 2, true}}) {
        sql::Stmt s(conn.db, text);
        int n = 0;
        while (s.row()) ++n;
        EXPECT_EQ(n, read) << text;
        EXPECT_EQ(s.runFailed(), broken) << text;
        EXPECT_EQ(s.errorMessage(), broken ? "integer overflow" : "") << text;
    }
}

TEST(CheckedStatement, AStatementThatCannotBePreparedIsNoResultNotARunFailure) {
    Connection conn(kTable);
    sql::Stmt s(conn.db, "SELECT x FROM nope");
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.failed());
    EXPECT_FALSE(s.runFailed());
    EXPECT_EQ(s.errorMessage(), "no such table: nope");
    // Binding to a statement that was never prepared must be harmless and still chain, with row()
    // simply reporting no row.
    EXPECT_FALSE(s.bind(1, 3).row());
    sql::Failures failures;
    // Failures collects only failures while running, so neither note() nor the scalar call may
    // record this one, although failed() is true.
    failures.note(s);
    EXPECT_EQ(sql::scalar(conn.db, "SELECT x FROM nope", &failures), 0);
    EXPECT_FALSE(failures.any());
}

TEST(CheckedStatement, FailuresKeepTheFirstLookupThatFailedWhileRunning) {
    Connection conn("CREATE TABLE t (id INTEGER PRIMARY KEY, v, n INTEGER UNIQUE); INSERT INTO t VALUES (1, 2, 3);");
    sql::Failures failures;
    EXPECT_EQ(sql::scalar(conn.db, "SELECT n FROM t WHERE id=?", 1, &failures), 3);
    EXPECT_FALSE(failures.any());
    EXPECT_EQ(sql::scalar(conn.db, "SELECT abs(-9223372036854775807 - 1) FROM t WHERE id=?", 1, &failures), 0);
    // A second, different failure: 1001 bytes exceed the connection's limit. The message checked
    // below must remain that of the abs lookup, which failed first.
    EXPECT_EQ(sql::scalar(conn.db, "SELECT zeroblob(?)", kShortLimit + 1, &failures), 0);
    EXPECT_TRUE(failures.any());
    EXPECT_EQ(failures.message(), "integer overflow");
}

TEST(CheckedStatement, ALookupRunsOnceForEveryId) {
    Connection conn("CREATE TABLE t (id INTEGER PRIMARY KEY, v, n INTEGER UNIQUE);"
                    "INSERT INTO t VALUES (1, 10, 1), (2, NULL, 2), (-1, 30, 3);");
    // One Lookup serves all the ids, so a value bound for one call must not leak into the next.
    sql::Failures failures;
    sql::Lookup lookup(conn.db, "SELECT v FROM t WHERE id=?", &failures);
    std::vector<int64_t> got;
    // A negative id is left unbound and finds nothing, also after a bound one.
    for (int64_t id : {1, 2, 1, -1, 5, 1}) got.push_back(lookup(id));
    // Id 2 holds NULL and id 5 has no row; both read as 0. Id -1 gives 0 although its row holds
    // 30, which shows that the negative id was not bound. The repeated id 1 gives 10 each time.
    EXPECT_EQ(got, (std::vector<int64_t>{10, 0, 10, 0, 0, 10}));
    EXPECT_FALSE(failures.any());
    sql::Lookup noParameter(conn.db, "SELECT COUNT(*) FROM t", &failures);
    // The statement has no parameter, so binding an id would be an error. With -1 nothing is
    // bound, and the count of all three rows comes back without a recorded failure.
    EXPECT_EQ(noParameter(-1), 3);
    EXPECT_FALSE(failures.any());
}

}  // namespace
}  // namespace orvel
