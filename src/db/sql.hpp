// RAII statements and the small query helpers every part uses.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel::sql {

// A prepared statement, finalised on every path. A statement that failed to
// prepare is !ok() and every operation on it is a harmless no-op.
//
// Every bind and step result is checked: the first failure is kept with the
// database's message of that moment (a later call on the connection may
// overwrite the connection's own message). A failed bind makes the next
// step() return its error without running the statement, so a value the
// database refuses is never replaced by NULL; reset() forgets bind and step
// failures so the statement can be bound afresh.
class Stmt {
public:
    Stmt(sqlite3* db, const char* text);
    Stmt(sqlite3* db, const std::string& text) : Stmt(db, text.c_str()) {}
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    Stmt& bind(int index, int64_t value);
    Stmt& bindDouble(int index, double value);
    Stmt& bindText(int index, std::string_view value);  // copied
    Stmt& bindBlob(int index, const void* data, size_t size);  // copied
    Stmt& bindNull(int index);
    Stmt& bindValue(int index, const sqlite3_value* value);  // copied

    int step();  // SQLITE_ROW, SQLITE_DONE or an error code; SQLITE_MISUSE when !ok()
    bool row() { return step() == SQLITE_ROW; }
    bool done() { return step() == SQLITE_DONE; }
    void reset();
    void clearBindings();  // every parameter back to NULL

    // True once preparing, a bind or a step has failed (a statement that ran
    // out of rows has not failed): loops over row() check it afterwards.
    bool failed() const { return error_ != SQLITE_OK; }
    // True when a bind or a step failed: the statement was prepared but could
    // not run to its end. A statement that cannot be prepared is not counted,
    // as lookups treat it as "no result".
    bool runFailed() const { return failed() && ok(); }
    int errorCode() const { return error_; }
    // The database's message for the first failure; empty when none.
    const std::string& errorMessage() const { return message_; }

    int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    int type(int column) const { return sqlite3_column_type(stmt_, column); }
    bool isNull(int column) const { return type(column) == SQLITE_NULL; }
    // Text bytes (null data for NULL); valid until the next step or reset.
    std::string_view text(int column) const;
    std::span<const uint8_t> blob(int column) const;

private:
    Stmt& checked(int rc);  // records rc when it is the first failure
    void record(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int error_ = SQLITE_OK;
    std::string message_;
};

// The first failure of a series of statements that ran into an error, so an
// operation can make its lookups as before and check once that all of them
// ran. A statement that cannot be prepared is not a failure here: lookups
// count it as "no result".
class Failures {
public:
    void note(const Stmt& s) {
        if (s.runFailed()) note(s.errorMessage());
    }
    void note(const std::string& message) {
        if (message_.empty()) message_ = message.empty() ? "database error" : message;
    }
    bool any() const { return !message_.empty(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// The one-value lookup: bind id as parameter 1 only when it is not negative,
// step once, column 0 as int64; no row, NULL or a failed prepare give 0. A
// failure while running also gives 0 and is noted in failures when given.
int64_t scalar(sqlite3* db, const char* text, int64_t id, Failures* failures = nullptr);
// The same for a statement without parameters.
int64_t scalar(sqlite3* db, const char* text, Failures* failures = nullptr);

// What one run of a lookup found: the value (0 for none or NULL), whether a
// row came back, and whether the statement failed while running.
struct Found {
    int64_t value = 0;
    bool row = false;
    bool failed = false;
};

// The same lookup prepared once and run for many ids. The statement is reset
// before each lookup, not after: between lookups it keeps its read open,
// which makes a long series of them cheaper.
class Lookup {
public:
    Lookup(sqlite3* db, const char* text, Failures* failures = nullptr) : stmt_(db, text), failures_(failures) {}
    int64_t operator()(int64_t id) { return find(id).value; }
    Found find(int64_t id);

private:
    Stmt stmt_;
    Failures* failures_;
};

// How a statement that changes rows ran: to its end, not at all because it
// cannot be prepared (a table or column the document lacks), or into an
// error (the statement's errorMessage() says which).
enum class Ran { done, unprepared, failed };
Ran run(Stmt& s);

// Quotes an identifier for SQL: "name" with inner quotes doubled. Names from a
// document's own schema only ever reach a statement through this.
std::string quoteIdent(std::string_view name);

std::string errmsg(sqlite3* db);

// Safety settings for a connection to a database that came from an untrusted
// file: defensive mode, untrusted schema, size and depth limits, and a step
// budget that interrupts a runaway statement. None of them changes what a
// well-formed document reads as. False only when out of memory.
bool hardenConnection(sqlite3* db);

}  // namespace orvel::sql
