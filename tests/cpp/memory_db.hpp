// An in-memory database made from SQL text for a test, closed at its end.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace orvel::testing {

class MemoryDb {
public:
    explicit MemoryDb(const std::string& script) {
        sqlite3_open(":memory:", &db_);
        char* err = nullptr;
        if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << (err ? err : "?");
            sqlite3_free(err);
        }
    }
    ~MemoryDb() { sqlite3_close(db_); }
    MemoryDb(const MemoryDb&) = delete;
    MemoryDb& operator=(const MemoryDb&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace orvel::testing
