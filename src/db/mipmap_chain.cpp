// Bounded walks along MipmapInfo.NextIndex.
#include "db/mipmap_chain.hpp"

#include <set>

namespace orvel::db {

// Follows a linked list of level ids, looking up each level's offscreen and then the next id
// through the caller's Fields. The overloads taking a connection build a Fields for one call and
// forward to these.
ChainLevels walkChain(Fields& q, int64_t firstLevel, const ChainRules& rules) {
    ChainLevels out;
    std::set<int64_t> seen;
    for (int64_t level = firstLevel; level != 0;) {
        // Tested only while another level waits: with limit 2, 5→6→0 is complete, but 5→6→7 sets
        // tooLong after recording 5 and 6.
        if (out.levels.size() >= rules.limit) {
            out.tooLong = true;
            break;
        }
        // For 5→6→5 the second 5 is not recorded. Without this rule only the limit ends such a
        // loop.
        if (rules.stopAtRepeat && !seen.insert(level).second) {
            out.looped = true;
            break;
        }
        const sql::Found offscreen = q.find(Field::levelOffscreen, level);
        out.levels.push_back(level);
        out.offscreens.push_back(offscreen.value);
        // A failed lookup has no row either, so it must not count as a broken chain.
        if (!offscreen.row && !offscreen.failed) {
            out.broken = true;
            break;
        }
        // A NextIndex that cannot be read ends the chain, as a 0 would.
        level = q(Field::levelNext, level);
    }
    return out;
}

ChainLevels walkChain(sqlite3* db, int64_t firstLevel, size_t limit, sql::Failures* failures) {
    Fields q(db, failures);
    return walkChain(q, firstLevel, ChainRules{limit, true});
}

int64_t baseOffscreen(Fields& q, int64_t mipmapId) {
    if (mipmapId == 0) return 0;
    const int64_t level = q(Field::mipmapBaseLevel, mipmapId);
    if (level == 0) return 0;
    return q(Field::levelOffscreen, level);
}

int64_t baseOffscreen(sqlite3* db, int64_t mipmapId, sql::Failures* failures) {
    Fields q(db, failures);
    return baseOffscreen(q, mipmapId);
}

}  // namespace orvel::db
