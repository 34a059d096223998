// The savepoint of one editing call together with the writer's error text, so
// every failure found while writing reads the same: record why, undo, fail.
#pragma once

#include <string>

#include "db/sql.hpp"
#include "edit/savepoint.hpp"

namespace orvel::edit {

class EditGuard {
public:
    EditGuard(sqlite3* db, std::string& error) : db_(db), error_(error), savepoint_(db) {}

    // False, with the database's message, when the savepoint could not open.
    bool opened() {
        if (savepoint_.ok()) return true;
        error_ = sql::errmsg(db_);
        return false;
    }

    // Records the message, undoes the call's database changes; always false.
    bool fail(const std::string& message) {
        error_ = message;
        savepoint_.rollback();
        return false;
    }
    bool failWithDatabaseMessage() { return fail(sql::errmsg(db_)); }

    // Keeps the changes; a refusal of the database undoes them instead.
    bool commit() { return savepoint_.commit() || failWithDatabaseMessage(); }

private:
    sqlite3* db_;
    std::string& error_;
    Savepoint savepoint_;
};

}  // namespace orvel::edit
