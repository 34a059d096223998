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

    int step();  // SQLITE_ROW, SQLITE_DONE or an error code; SQLITE_MISUSE when !ok()
    bool row() { return step() == SQLITE_ROW; }
    bool done() { return step() == SQLITE_DONE; }
    void reset();

    int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    int type(int column) const { return sqlite3_column_type(stmt_, column); }
    bool isNull(int column) const { return type(column) == SQLITE_NULL; }
    // Text bytes (null data for NULL); valid until the next step or reset.
    std::string_view text(int column) const;
    std::span<const uint8_t> blob(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The one-value lookup: bind id as parameter 1 only when it is not negative,
// step once, column 0 as int64; no row, NULL or a failed prepare give 0.
int64_t scalar(sqlite3* db, const char* text, int64_t id);
// The same for a statement without parameters.
int64_t scalar(sqlite3* db, const char* text);

// Quotes an identifier for SQL: "name" with inner quotes doubled. Names from a
// document's own schema only ever reach a statement through this.
std::string quoteIdent(std::string_view name);

std::string errmsg(sqlite3* db);

// Longest string or blob a hardened connection accepts.
inline constexpr int kMaxValueLength = 512 << 20;

// Safety settings for a connection to a database that came from an untrusted
// file: defensive mode, untrusted schema, size and depth limits, and a step
// budget that interrupts a runaway statement. None of them changes what a
// well-formed document reads as. False only when out of memory.
bool hardenConnection(sqlite3* db);

}  // namespace orvel::sql
