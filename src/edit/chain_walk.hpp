// Walking a mipmap's chain of levels (MipmapInfo rows linked by NextIndex).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvel::sql {
class Failures;
}

namespace orvel::edit {

struct ChainLevels {
    std::vector<int64_t> levels;      // MipmapInfo ids, 100% level first
    std::vector<int64_t> offscreens;  // the Offscreen of each level (0 when none)
    bool looped = false;              // stopped at a level already walked
    bool broken = false;              // a level id names no MipmapInfo row
    bool tooLong = false;             // more levels follow the limit
};

// Walks chains with its statements prepared once, for callers that walk many.
class ChainWalker {
public:
    explicit ChainWalker(sqlite3* db);
    ~ChainWalker();
    ChainWalker(const ChainWalker&) = delete;
    ChainWalker& operator=(const ChainWalker&) = delete;
    // As walkChain below.
    ChainLevels walk(int64_t firstLevel, size_t limit = SIZE_MAX, sql::Failures* failures = nullptr);

private:
    struct Statements;
    std::unique_ptr<Statements> s_;
};

// Walks from firstLevel along NextIndex until 0, stopping early at a level
// already walked (looped) or after limit levels (tooLong when more follow).
// A level without a row is recorded with offscreen 0 and ends the chain
// (broken). A lookup that fails while running is noted in failures (when
// given) and reads as a missing row.
ChainLevels walkChain(sqlite3* db, int64_t firstLevel, size_t limit = SIZE_MAX, sql::Failures* failures = nullptr);

// The first level of a Mipmap row (0 when it has none).
int64_t firstLevelOf(sqlite3* db, int64_t mipmapId, sql::Failures* failures = nullptr);

}  // namespace orvel::edit
