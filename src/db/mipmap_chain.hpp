// A mipmap's chain of levels: Mipmap.BaseMipmapInfo names the 100% level,
// each MipmapInfo row's NextIndex the next, smaller one, 0 ends the chain, and
// each level's Offscreen holds its pixels. The walk along a chain and the
// lookup of a mipmap's 100% offscreen, for the reader, the editing operations
// and validation alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/fields.hpp"
#include "orvel/limits.hpp"

namespace orvel::db {

struct ChainLevels {
    std::vector<int64_t> levels;      // MipmapInfo ids, 100% level first
    std::vector<int64_t> offscreens;  // the Offscreen of each level (0 when none)
    bool looped = false;              // stopped at a level already walked
    bool broken = false;              // a level id names no MipmapInfo row
    bool tooLong = false;             // more levels follow the limit
};

struct ChainRules {
    size_t limit = SIZE_MAX;   // levels walked at most
    bool stopAtRepeat = true;  // a level met again ends the walk (looped)
};

// Walks from firstLevel along NextIndex until 0, recording each level and its
// offscreen; stops early at a level already walked (looped, when the rules
// say so) or after the limit (tooLong when more follow). A level without a
// row is recorded with offscreen 0 and ends the chain (broken). A lookup that
// fails while running reads as 0 and is noted in the failures of q.
ChainLevels walkChain(Fields& q, int64_t firstLevel, const ChainRules& rules = {});
// The same with its lookups prepared for this walk.
ChainLevels walkChain(sqlite3* db, int64_t firstLevel, size_t limit = SIZE_MAX, sql::Failures* failures = nullptr);

// The offscreen of a mipmap's 100% level: 0 when the mipmap is 0, has no
// level or its level no offscreen.
int64_t baseOffscreen(Fields& q, int64_t mipmapId);
int64_t baseOffscreen(sqlite3* db, int64_t mipmapId, sql::Failures* failures = nullptr);

}  // namespace orvel::db
