// Reading and storing Offscreen.Attribute and Offscreen.BlockData.
#include "db/offscreen_rows.hpp"

namespace orvel::db {

// Reads and writes the two Offscreen values by row id. One function fetches both in a single step,
// while OffscreenValues keeps a statement per column and reruns it for each id. The one-off
// functions use a temporary OffscreenValues for one lookup. Bytes are copied into the caller's
// containers because a column's view ends with the next step or reset.
Stored offscreenStorage(sqlite3* db, int64_t offscreenId, OffscreenStorage& out) {
    sql::Stmt s(db, "SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?");
    if (!s.ok()) return Stored::unavailable;
    s.bind(1, offscreenId);
    if (!s.row()) return Stored::none;
    const auto attribute = s.blob(0);
    out.attribute.assign(attribute.begin(), attribute.end());
    const std::string_view id = s.text(1);
    out.blockData.assign(id.data() ? id.data() : "", id.size());
    return Stored::found;
}

sql::Stmt& OffscreenValues::prepared(std::optional<sql::Stmt>& s, const char* text, int64_t id) {
    // A statement that failed to prepare is kept as well, so later calls find nothing without
    // preparing again.
    if (!s) s.emplace(db_, text);
    // The reset comes first because SQLite refuses to bind a statement that is still mid-run. It
    // also forgets the previous lookup's failure, which would otherwise stop this one.
    s->reset();
    s->clearBindings();
    if (id >= 0) s->bind(1, id);
    return *s;
}

std::vector<uint8_t> OffscreenValues::attribute(int64_t offscreenId) {
    sql::Stmt& s = prepared(attribute_, "SELECT Attribute FROM Offscreen WHERE MainId=?", offscreenId);
    std::vector<uint8_t> out;
    if (s.row()) {
        const auto b = s.blob(0);
        out.assign(b.begin(), b.end());
    }
    failures_.note(s);
    return out;
}

std::string OffscreenValues::blockData(int64_t offscreenId) {
    sql::Stmt& s = prepared(blockData_, "SELECT BlockData FROM Offscreen WHERE MainId=?", offscreenId);
    std::string out;
    if (s.row()) {
        const std::string_view t = s.text(0);
        out.assign(t.data() != nullptr ? t.data() : "", t.size());
    }
    failures_.note(s);
    return out;
}

std::vector<uint8_t> offscreenAttribute(sqlite3* db, int64_t offscreenId, sql::Failures& failures) {
    return OffscreenValues(db, failures).attribute(offscreenId);
}

std::string offscreenBlockData(sqlite3* db, int64_t offscreenId, sql::Failures& failures) {
    return OffscreenValues(db, failures).blockData(offscreenId);
}

// Ran::done means the statement ran, not that a row matched: an UPDATE for an unknown id also ends
// normally.
sql::Ran storeAttribute(sqlite3* db, int64_t offscreenId, const std::vector<uint8_t>& bytes, std::string& message) {
    sql::Stmt s(db, "UPDATE Offscreen SET Attribute=? WHERE MainId=?");
    // Binding needs no ok() test, since it does nothing on an unprepared statement and run() then
    // reports unprepared.
    s.bindBlob(1, bytes.data(), bytes.size()).bind(2, offscreenId);
    const sql::Ran ran = sql::run(s);
    if (ran != sql::Ran::done) message = s.errorMessage();
    return ran;
}

}  // namespace orvel::db
