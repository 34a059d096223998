// The Offscreen table's two stored values: Attribute (the raster's geometry
// and block sizes, decoded by parseAttribute) and BlockData (the id of the
// external chunk that holds the raster's blocks, stored as blob or text and
// read as its bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sql.hpp"

namespace orvel::db {

// What the reader's attribute cache keeps of one offscreen row.
struct OffscreenStorage {
    std::vector<uint8_t> attribute;  // empty when NULL
    std::string blockData;           // empty when NULL
};
enum class Stored { unavailable, none, found };
// The row with this id (bound as given): unavailable when the statement
// cannot be prepared, none when no row comes back.
Stored offscreenStorage(sqlite3* db, int64_t offscreenId, OffscreenStorage& out);

// The writer's reads of single values, by the scalar rule (a negative id
// finds nothing); a failure while running is noted and reads as empty. Each
// statement is prepared on its first use and kept until the object goes.
class OffscreenValues {
public:
    explicit OffscreenValues(sqlite3* db, sql::Failures& failures) : db_(db), failures_(failures) {}
    // Attribute's bytes whatever their storage class; empty for none or NULL.
    std::vector<uint8_t> attribute(int64_t offscreenId);
    // BlockData's bytes as text; empty for none or NULL.
    std::string blockData(int64_t offscreenId);

private:
    sql::Stmt& prepared(std::optional<sql::Stmt>& s, const char* text, int64_t id);

    sqlite3* db_;
    sql::Failures& failures_;
    std::optional<sql::Stmt> attribute_, blockData_;
};

std::vector<uint8_t> offscreenAttribute(sqlite3* db, int64_t offscreenId, sql::Failures& failures);
std::string offscreenBlockData(sqlite3* db, int64_t offscreenId, sql::Failures& failures);

// Stores an offscreen's Attribute (a blob of these bytes); message holds the
// database's message when it did not run to its end.
sql::Ran storeAttribute(sqlite3* db, int64_t offscreenId, const std::vector<uint8_t>& bytes, std::string& message);

}  // namespace orvel::db
