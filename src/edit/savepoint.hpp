// A savepoint around one editing call: everything it changed in the database
// is undone unless the call commits.
#pragma once

#include <sqlite3.h>

#include "orvel/orvel_writer.hpp"

namespace orvel::edit {

// SAVEPOINT on construction; commit() (or release()) keeps the changes;
// rollback(), or destruction without a commit, undoes them. Nested
// savepoints of the same name pair up innermost first, as SQL defines.
class Savepoint {
public:
    explicit Savepoint(sqlite3* db) : db_(db) {
        open_ = db_ != nullptr && sqlite3_exec(db_, "SAVEPOINT orvel_edit", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    explicit Savepoint(OrvelWriter& writer) : Savepoint(writer.db()) {}
    ~Savepoint() { rollback(); }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    // False when the savepoint could not be opened; commit() then fails too.
    bool ok() const { return open_; }

    // Keeps the changes. False (the savepoint stays open) when the database
    // refuses; the database's message tells why.
    bool commit() {
        if (!open_) return false;
        if (sqlite3_exec(db_, "RELEASE orvel_edit", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        open_ = false;
        return true;
    }
    bool release() { return commit(); }

    // Undoes every change since construction; a no-op once committed.
    void rollback() {
        if (!open_) return;
        sqlite3_exec(db_, "ROLLBACK TO orvel_edit", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "RELEASE orvel_edit", nullptr, nullptr, nullptr);
        open_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool open_ = false;
};

}  // namespace orvel::edit
