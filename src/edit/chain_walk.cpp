// Bounded walks along MipmapInfo.NextIndex.
#include "edit/chain_walk.hpp"

#include <set>

#include "db/sql.hpp"

namespace orvel::edit {

struct ChainWalker::Statements {
    explicit Statements(sqlite3* db)
        : offscreen(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?"),
          next(db, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?") {}
    sql::Stmt offscreen;
    sql::Stmt next;
};

ChainWalker::ChainWalker(sqlite3* db) : s_(std::make_unique<Statements>(db)) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Statements type
// to delete it.
ChainWalker::~ChainWalker() = default;

ChainLevels walkChain(sqlite3* db, int64_t firstLevel, size_t limit, sql::Failures* failures) {
    // Prepares both statements anew for each call and drops them with the temporary walker.
    return ChainWalker(db).walk(firstLevel, limit, failures);
}

ChainLevels ChainWalker::walk(int64_t firstLevel, size_t limit, sql::Failures* failures) {
    ChainLevels out;
    sql::Stmt& offscreen = s_->offscreen;
    sql::Stmt& next = s_->next;
    std::set<int64_t> seen;
    for (int64_t level = firstLevel; level != 0;) {
        // Tested before the loop check, so with limit 2 the chain 5, 7, 5 reports tooLong, not
        // looped. A chain of exactly limit levels leaves the loop at 0 with neither flag set.
        if (out.levels.size() >= limit) {
            out.tooLong = true;
            break;
        }
        if (!seen.insert(level).second) {
            out.looped = true;
            break;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        offscreen.reset();
        offscreen.bind(1, level);
        const bool present = offscreen.row();
        if (failures != nullptr) failures->note(offscreen);
        // Both lists grow together, even for a missing row, so the same position in each describes
        // one level.
        out.levels.push_back(level);
        out.offscreens.push_back(present ? offscreen.int64(0) : 0);
        if (!present) {
            out.broken = true;
            break;
        }
        // A NextIndex that cannot be read ends the chain, as a 0 would.
        next.reset();
        next.bind(1, level);
        level = next.row() ? next.int64(0) : 0;
        if (failures != nullptr) failures->note(next);
    }
    return out;
}

// The result can go straight into walkChain, where 0 gives an empty chain with no flag set.
int64_t firstLevelOf(sqlite3* db, int64_t mipmapId, sql::Failures* failures) {
    return sql::scalar(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmapId, failures);
}

}  // namespace orvel::edit
