// An owned database connection: closed when it is replaced or destroyed, so
// no path that gives a connection up (a failed load, clear, an exception)
// has to remember to close it.
#pragma once

#include <cstddef>

struct sqlite3;

namespace orvel::detail {

// sqlite3_close_v2, out of line so that this header needs no SQLite header.
void closeDatabase(sqlite3* db) noexcept;

class DbHandle {
public:
    DbHandle() = default;
    explicit DbHandle(sqlite3* db) : db_(db) {}
    ~DbHandle() { reset(); }
    DbHandle(DbHandle&& other) noexcept : db_(other.release()) {}
    DbHandle& operator=(DbHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    DbHandle& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    DbHandle(const DbHandle&) = delete;
    DbHandle& operator=(const DbHandle&) = delete;

    sqlite3* get() const { return db_; }
    operator sqlite3*() const { return db_; }  // NOLINT: used wherever a connection is
    sqlite3* release() noexcept {
        sqlite3* db = db_;
        db_ = nullptr;
        return db;
    }
    void reset(sqlite3* db = nullptr) noexcept {
        if (db_ != nullptr) closeDatabase(db_);
        db_ = db;
    }
    // For an open call that hands the new connection out through a pointer:
    // closes the one held, then lends the slot. sqlite3_open fills it even
    // when it fails, and the handle then closes that one too.
    sqlite3** slot() noexcept {
        reset();
        return &db_;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace orvel::detail
