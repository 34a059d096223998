// The savepoint of one editing call together with the writer's error text, so
// every failure found while writing reads the same: record why, undo, fail.
#pragma once

#include <string>

#include "db/sql.hpp"
#include "edit/savepoint.hpp"
#include "orvel/error.hpp"

namespace orvel::edit {

class EditGuard {
public:
    EditGuard(sqlite3* db, ErrorState& error) : db_(db), error_(error), savepoint_(db) {}

    // False, with the database's message, when the savepoint could not open.
    bool opened() {
        if (savepoint_.ok()) return true;
        error_.set(ErrorCode::database, sql::errmsg(db_));
        return false;
    }

    // Records the failure, undoes the call's database changes; always false.
    bool fail(ErrorCode code, const std::string& message) {
        error_.set(code, message);
        savepoint_.rollback();
        return false;
    }
    bool fail(const ErrorState& failure) { return fail(failure.code(), failure.text()); }
    bool failWithDatabaseMessage() { return fail(ErrorCode::database, sql::errmsg(db_)); }

    // Keeps the changes; a refusal of the database undoes them instead.
    bool commit() { return savepoint_.commit() || failWithDatabaseMessage(); }

private:
    sqlite3* db_;
    ErrorState& error_;
    Savepoint savepoint_;
};

}  // namespace orvel::edit
