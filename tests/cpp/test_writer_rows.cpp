// Row cloning, id counters, table columns and the savepoint helper.
#include "edit/rows.hpp"
#include "edit/savepoint.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

// Column names that would escape square brackets or double quotes.
constexpr const char* kRowsSchema = R"sql(
CREATE TABLE ElemScheme (MainId INTEGER PRIMARY KEY, TableName TEXT, MaxIndex INTEGER);
CREATE TABLE Counted (MainId INTEGER PRIMARY KEY, V INTEGER);
CREATE TABLE Free (MainId INTEGER, V INTEGER);
CREATE TABLE Empty (MainId INTEGER);
CREATE TABLE Thing (_PW_ID INTEGER DEFAULT 77, MainId INTEGER UNIQUE, "a]" TEXT, "x""y" BLOB,
  R REAL, T TEXT, B BLOB, N INTEGER, I INTEGER);
CREATE TABLE OnlyPw (_PW_ID INTEGER);
INSERT INTO ElemScheme (TableName, MaxIndex) VALUES ('Counted', 41), ('Nulled', NULL);
CREATE TABLE Nulled (MainId INTEGER);
INSERT INTO Counted VALUES (3, 0);
INSERT INTO Free VALUES (7, 0), (2, 0);
INSERT INTO Thing VALUES (5, 1, 'bracket', X'0102', 2.5, 'text', X'FF00', NULL, 9);
)sql";

// The stored maximum is the last id handed out: 41 gives 42, which is written back, so the next
// call gives 43 without a row being inserted. A NULL maximum counts from 1.
TEST(NextId, CounterWinsAndAdvances) {
    LoadedWriter d(kRowsSchema);
    EXPECT_EQ(d.writer.nextId("Counted"), 42);
    EXPECT_EQ(one(d.db(), "SELECT MaxIndex FROM ElemScheme WHERE TableName='Counted'"), "42");
    EXPECT_EQ(d.writer.nextId("Counted"), 43);
    EXPECT_EQ(d.writer.nextId("Nulled"), 1);
}

// Without a counter nothing is reserved. Two calls in a row both return 8, one more than the
// largest id 7, so the caller must insert its row before asking again. No counter row is created
// on the way.
TEST(NextId, WithoutCounterOneMoreThanTheLargestId) {
    LoadedWriter d(kRowsSchema);
    EXPECT_EQ(d.writer.nextId("Free"), 8);
    EXPECT_EQ(d.writer.nextId("Free"), 8);
    EXPECT_EQ(d.writer.nextId("Empty"), 1);
    EXPECT_EQ(d.writer.nextId("NoSuchTable"), 1);
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM ElemScheme"), "2");
}

// Names come back unescaped, and _PW_ID is listed although copyRow() does not copy it. A name
// containing a quote and a second statement is looked up as plain text and finds nothing.
TEST(TableColumns, DeclarationOrderAndNothingForAMissingTable) {
    LoadedWriter d(kRowsSchema);
    EXPECT_EQ(tableColumns(d.db(), "Thing"),
              (std::vector<std::string>{"_PW_ID", "MainId", "a]", "x\"y", "R", "T", "B", "N", "I"}));
    EXPECT_TRUE(tableColumns(d.db(), "Missing").empty());
    EXPECT_TRUE(tableColumns(d.db(), "Thing\"); DROP TABLE Thing; --").empty());
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM Thing"), "1");
}

// The copy keeps each value's storage class, checked with typeof. _PW_ID shows the column default
// 77 instead of the template's 5, since it is left out of the insert. MainId has to be overridden
// because it is UNIQUE.
TEST(CopyRow, CopiesStorageClassesAndQuotedColumns) {
    LoadedWriter d(kRowsSchema);
    ASSERT_TRUE(d.writer.copyRow("Thing", "MainId", 1, {}, {}, {{"MainId", 2}}, {})) << d.writer.error();
    EXPECT_EQ(one(d.db(),
                  "SELECT _PW_ID || '|' || \"a]\" || '|' || hex(\"x\"\"y\") || '|' || typeof(R) || R || '|' || "
                  "typeof(T) || '|' || typeof(B) || hex(B) || '|' || typeof(N) || '|' || I FROM Thing WHERE MainId=2"),
              "77|bracket|0102|real2.5|text|blobFF00|null|9");
}

// Overrides are given as blobs, texts, integers and a list of columns to set to NULL. Integers win
// over blobs, blobs over texts and texts over NULL: N is in all four and becomes 5, T in three and
// becomes the blob AB. Within one list the last entry for a column wins, and an unknown column is
// ignored.
TEST(CopyRow, OverridePrecedenceAndLastOccurrence) {
    LoadedWriter d(kRowsSchema);
    ASSERT_TRUE(d.writer.copyRow("Thing", "MainId", 1, {{"T", {0xAB}}, {"N", {0xCD}}, {"x\"y", {0x01}}, {"x\"y", {0x02}}},
                                 {{"T", "no"}, {"N", "no"}, {"a]", "first"}, {"a]", "second"}, {"Nope", "ignored"}},
                                 {{"MainId", 3}, {"N", 5}}, {"I", "a]", "B", "N", "T"}))
        << d.writer.error();
    EXPECT_EQ(one(d.db(),
                  "SELECT typeof(N) || N || '|' || typeof(T) || hex(T) || '|' || \"a]\" || '|' || hex(\"x\"\"y\") || "
                  "'|' || typeof(I) || '|' || typeof(B) FROM Thing WHERE MainId=3"),
              "integer5|blobAB|second|02|null|null");
}

// Table and key column names are matched against the real schema, so these strings are reported as
// unknown names and nothing is inserted.
TEST(CopyRow, NamesThatTryToBreakOutStayNames) {
    LoadedWriter d(kRowsSchema);
    const char* evil = "Thing\" WHERE 0; --";
    EXPECT_FALSE(d.writer.copyRow(evil, "MainId", 1, {}, {}, {{"MainId", 9}}, {}));
    EXPECT_EQ(d.writer.error(), "no such table");
    EXPECT_FALSE(d.writer.copyRow("Thing", "MainId]=? OR 1=1 OR [MainId", 1, {}, {}, {{"MainId", 9}}, {}));
    EXPECT_EQ(d.writer.error(), "no such column: MainId]=? OR 1=1 OR [MainId");
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM Thing"), "1");
}

// One failing copy: the key selects the template row, newId becomes the copy's MainId, and error
// is the exact text expected.
struct CopyFailure {
    const char* name;
    const char* table;
    int64_t key;
    int64_t newId;
    const char* error;
};

class CopyRowFails : public ::testing::TestWithParam<CopyFailure> {};

TEST_P(CopyRowFails, WithItsMessageAndInsertsNothing) {
    const auto& c = GetParam();
    LoadedWriter d(kRowsSchema);
    const std::string before = one(d.db(), "SELECT COUNT(*) FROM Thing");
    EXPECT_FALSE(d.writer.copyRow(c.table, "MainId", c.key, {}, {}, {{"MainId", c.newId}}, {}));
    EXPECT_EQ(d.writer.error(), c.error);
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM Thing"), before);
}

// A table whose only column is _PW_ID has nothing to copy and is reported like a missing one. The
// duplicate id gets as far as the insert, so its message is SQLite's own.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyRowFails,
    ::testing::Values(CopyFailure{"missing_table", "Missing", 1, 2, "no such table"},
                      CopyFailure{"only_pw_id", "OnlyPw", 1, 2, "no such table"},
                      CopyFailure{"no_template", "Thing", 99, 2, "Thing: template row not found"},
                      CopyFailure{"negative_key", "Thing", -1, 2, "Thing: template row not found"},
                      CopyFailure{"duplicate_id", "Thing", 1, 1, "UNIQUE constraint failed: Thing.MainId"}),
    [](const auto& info) { return std::string(info.param.name); });

// A savepoint that goes out of scope without a commit undoes its changes. It can be opened from a
// writer or from a raw handle, and a second commit returns false because it is already closed.
TEST(Savepoint, RollsBackUnlessCommitted) {
    LoadedWriter d(kRowsSchema);
    {
        edit::Savepoint sp(d.writer);
        ASSERT_TRUE(sp.ok());
        sqlite3_exec(d.db(), "DELETE FROM Free", nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM Free"), "2");
    {
        edit::Savepoint sp(d.db());
        sqlite3_exec(d.db(), "DELETE FROM Free WHERE MainId=2", nullptr, nullptr, nullptr);
        EXPECT_TRUE(sp.commit());
        EXPECT_FALSE(sp.commit());
    }
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM Free"), "1");
    {
        edit::Savepoint outer(d.db());
        {
            edit::Savepoint inner(d.db());
            sqlite3_exec(d.db(), "DELETE FROM Free", nullptr, nullptr, nullptr);
            // Undoes only the delete made inside the inner savepoint; the outer one stays open and
            // its later delete is kept.
            inner.rollback();
        }
        sqlite3_exec(d.db(), "DELETE FROM Counted", nullptr, nullptr, nullptr);
        EXPECT_TRUE(outer.release());
    }
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM Free"), "1");
    EXPECT_EQ(one(d.db(), "SELECT COUNT(*) FROM Counted"), "0");
    // Autocommit is on again only when no transaction is left open, so this shows that every
    // savepoint was closed.
    EXPECT_TRUE(sqlite3_get_autocommit(d.db()));
}

// A null handle gives a savepoint that was never opened: commit reports failure, and destruction
// has to cope with it.
TEST(Savepoint, WithoutADatabaseIsNotOpen) {
    edit::Savepoint sp(static_cast<sqlite3*>(nullptr));
    EXPECT_FALSE(sp.ok());
    EXPECT_FALSE(sp.commit());
}

}  // namespace
}  // namespace orvel::testing
