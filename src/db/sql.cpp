#include "db/sql.hpp"

#include <cstring>
#include <new>

#include "orvel/limits.hpp"

namespace orvel::detail {

void closeDatabase(sqlite3* db) noexcept { sqlite3_close_v2(db); }

}  // namespace orvel::detail

namespace orvel::sql {

Stmt::Stmt(sqlite3* db, const char* text) : db_(db) {
    if (db == nullptr) {
        error_ = SQLITE_MISUSE;
        message_ = "no database";
        return;
    }
    const int rc = sqlite3_prepare_v2(db, text, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK || stmt_ == nullptr) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        // An empty text prepares to no statement without an error.
        error_ = rc != SQLITE_OK ? rc : SQLITE_MISUSE;
        message_ = errmsg(db);
    }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::record(int rc) {
    if (error_ != SQLITE_OK) return;
    error_ = rc;
    message_ = errmsg(db_);
    // The connection's message may already be gone or be another's; the code
    // still says what happened.
    if (message_.empty() || message_ == "not an error") message_ = sqlite3_errstr(rc);
}

Stmt& Stmt::checked(int rc) {
    if (rc != SQLITE_OK) record(rc);
    return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
    return stmt_ ? checked(sqlite3_bind_int64(stmt_, index, value)) : *this;
}
Stmt& Stmt::bindDouble(int index, double value) {
    return stmt_ ? checked(sqlite3_bind_double(stmt_, index, value)) : *this;
}
Stmt& Stmt::bindText(int index, std::string_view value) {
    return stmt_ ? checked(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8))
                 : *this;
}
Stmt& Stmt::bindBlob(int index, const void* data, size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    static const char kEmpty = 0;
    return stmt_ ? checked(sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT)) : *this;
}
Stmt& Stmt::bindNull(int index) { return stmt_ ? checked(sqlite3_bind_null(stmt_, index)) : *this; }
Stmt& Stmt::bindValue(int index, const sqlite3_value* value) {
    return stmt_ ? checked(sqlite3_bind_value(stmt_, index, value)) : *this;
}

int Stmt::step() {
    if (stmt_ == nullptr) return SQLITE_MISUSE;
    // A refused value is never replaced by NULL: the statement does not run.
    if (error_ != SQLITE_OK) return error_;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) record(rc);
    return rc;
}

void Stmt::clearBindings() {
    if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

void Stmt::reset() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    error_ = SQLITE_OK;
    message_.clear();
}

std::string_view Stmt::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (p == nullptr) return {};
    return {p, size_t(sqlite3_column_bytes(stmt_, column))};
}

std::span<const uint8_t> Stmt::blob(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    if (p == nullptr) return {};
    return {p, size_t(sqlite3_column_bytes(stmt_, column))};
}

int64_t scalar(sqlite3* db, const char* text, int64_t id, Failures* failures) {
    Stmt s(db, text);
    if (id >= 0) s.bind(1, id);
    const int64_t v = s.row() ? s.int64(0) : 0;
    if (failures != nullptr) failures->note(s);
    return v;
}

int64_t scalar(sqlite3* db, const char* text, Failures* failures) { return scalar(db, text, -1, failures); }

Found Lookup::find(int64_t id) {
    stmt_.reset();
    // A negative id leaves the parameter unbound, as in a fresh statement.
    stmt_.clearBindings();
    if (id >= 0) stmt_.bind(1, id);
    Found out;
    out.row = stmt_.row();
    if (out.row) out.value = stmt_.int64(0);
    out.failed = stmt_.runFailed();
    if (failures_ != nullptr) failures_->note(stmt_);
    return out;
}

Ran run(Stmt& s) {
    if (!s.ok()) return Ran::unprepared;
    return s.done() ? Ran::done : Ran::failed;
}

std::string quoteIdent(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    for (char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
    return out;
}

std::string errmsg(sqlite3* db) {
    const char* m = db ? sqlite3_errmsg(db) : nullptr;
    return m ? m : "unknown database error";
}

namespace {

// Counts progress calls of the statement that is running; the connection owns
// it and frees it when it closes.
struct StepBudget {
    uint64_t calls = 0;
};

int onProgress(void* context) {
    auto* budget = static_cast<StepBudget*>(context);
    return ++budget->calls > kStatementStepBudget / kStepBudgetInterval ? 1 : 0;
}

// True when another statement of the connection is part-way through its
// rows: the starting one runs inside that loop.
bool nestedIn(sqlite3_stmt* starting) {
    if (starting == nullptr) return false;
    sqlite3* db = sqlite3_db_handle(starting);
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
        if (s != starting && sqlite3_stmt_busy(s)) return true;
    return false;
}

// A top-level statement starting resets the count. Trigger programs report
// themselves as "-- TRIGGER ..." and belong to the statement that fired them;
// a statement run inside another's row loop belongs to that loop, so a loop
// that never ends cannot renew its budget through the lookups it makes.
int onTrace(unsigned event, void* context, void* statement, void* detail) {
    auto* budget = static_cast<StepBudget*>(context);
    if (event == SQLITE_TRACE_STMT) {
        const auto* text = static_cast<const char*>(detail);
        const bool trigger = text != nullptr && std::strncmp(text, "--", 2) == 0;
        if (!trigger && !nestedIn(static_cast<sqlite3_stmt*>(statement))) budget->calls = 0;
    } else if (event == SQLITE_TRACE_CLOSE) {
        delete budget;
    }
    return 0;
}

}  // namespace

bool hardenConnection(sqlite3* db) {
    if (db == nullptr) return false;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Only DML: a legacy schema may still use double-quoted literals.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);

    // Limits far above what a real document needs, far below what would let a
    // crafted one exhaust memory or the stack (orvel/limits.hpp).
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueLength);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlLength);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, kMaxExprDepth);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, kMaxCompoundSelect);
    sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, kMaxTriggerDepth);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, kMaxAttached);

    auto* budget = new (std::nothrow) StepBudget;
    if (budget == nullptr) return false;
    if (sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE, onTrace, budget) != SQLITE_OK) {
        delete budget;
        return false;
    }
    sqlite3_progress_handler(db, kStepBudgetInterval, onProgress, budget);
    return true;
}

}  // namespace orvel::sql
