// Bounded walks over layer links and mipmap chains, on damaged data too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "memory_db.hpp"
#include "db/mipmap_chain.hpp"
#include "edit/layer_links.hpp"

namespace orvel::edit {
namespace {

using db::ChainLevels;
using db::walkChain;

using Db = testing::MemoryDb;

// Root 1 holds A=2, folder F=3 (holding B=4, C=5) and D=6, bottom to top.
const char* kTree = R"sql(
CREATE TABLE Layer (MainId INTEGER PRIMARY KEY, LayerFolder INTEGER, LayerFirstChildIndex INTEGER,
  LayerNextIndex INTEGER);
INSERT INTO Layer VALUES (1, 1, 2, 0), (2, 0, 0, 3), (3, 1, 4, 6), (4, 0, 0, 5), (5, 0, 0, 0), (6, 0, 0, 0);
)sql";

// EXPECT is used because the ASSERT macros return without a value and so fit only void functions.
// A failed load is recorded, and the calling test still runs on whatever links hold.
LayerLinks linksOf(const Db& db) {
    LayerLinks links;
    EXPECT_TRUE(links.load(db.get()));
    return links;
}

TEST(LayerLinks, ChildrenInChainOrder) {
    Db db(kTree);
    const LayerLinks links = linksOf(db);
    std::vector<int64_t> kids;
    // Starting at -1 means the 0 expected below must have been written by children, which reports
    // the id that ended the walk: 0 for a clean end.
    int64_t at = -1;
    EXPECT_EQ(links.children(1, kids, at), ChainEnd::ok);
    EXPECT_EQ(kids, (std::vector<int64_t>{2, 3, 6}));
    EXPECT_EQ(at, 0);
    // The same vector is passed again without clearing it, so expecting exactly 4 and 5 also
    // checks that children replaces old contents.
    EXPECT_EQ(links.children(3, kids, at), ChainEnd::ok);
    EXPECT_EQ(kids, (std::vector<int64_t>{4, 5}));
    EXPECT_TRUE(links.find(3)->folder);
    EXPECT_FALSE(links.find(2)->folder);
    EXPECT_FALSE(links.has(99));
}

TEST(LayerLinks, ChildrenStopAtLoopOrMissingLayer) {
    // Two separate faults: under folder 3 the chain runs 4, 5 and back to 4, while under the root
    // it runs 2, 3, 6 and on to 99, which has no row.
    Db db(std::string(kTree) + "UPDATE Layer SET LayerNextIndex=4 WHERE MainId=5;"
                               "UPDATE Layer SET LayerNextIndex=99 WHERE MainId=6;");
    const LayerLinks links = linksOf(db);
    std::vector<int64_t> kids;
    int64_t at = 0;
    EXPECT_EQ(links.children(3, kids, at), ChainEnd::loops);
    EXPECT_EQ(kids, (std::vector<int64_t>{4, 5}));
    // On a failed walk, at holds the id that could not be taken, here the repeated 4. The ids
    // gathered before it stay in kids once each.
    EXPECT_EQ(at, 4);
    EXPECT_EQ(links.children(1, kids, at), ChainEnd::missing);
    EXPECT_EQ(kids, (std::vector<int64_t>{2, 3, 6}));
    EXPECT_EQ(at, 99);
}

TEST(LayerLinks, ChildrenOfItselfIsALoop) {
    // Folder 3 names itself as its first child. The folder counts as met before the walk starts,
    // so the loop is reported with no child gathered.
    Db db(std::string(kTree) + "UPDATE Layer SET LayerFirstChildIndex=3 WHERE MainId=3;");
    std::vector<int64_t> kids;
    int64_t at = 0;
    EXPECT_EQ(linksOf(db).children(3, kids, at), ChainEnd::loops);
    EXPECT_TRUE(kids.empty());
    EXPECT_EQ(at, 3);
}

TEST(LayerLinks, ReachableMapsEachLayerToItsFolder) {
    Db db(std::string(kTree) + "INSERT INTO Layer VALUES (7, 0, 0, 0);");  // 7 hangs nowhere
    const auto parents = linksOf(db).reachable(1);
    // Each key is a layer and each value the folder that holds it, so 4 and 5 map to 3. The root
    // has no folder and maps to 0, and the unattached 7 must not appear.
    const std::map<int64_t, int64_t> expected{{1, 0}, {2, 1}, {3, 1}, {4, 3}, {5, 3}, {6, 1}};
    EXPECT_EQ(parents, expected);
    EXPECT_TRUE(linksOf(db).reachable(42).empty());
}

TEST(LayerLinks, ReachableEndsOnLoops) {
    // C links back to the root folder, and F contains itself.
    Db db(std::string(kTree) + "UPDATE Layer SET LayerNextIndex=1 WHERE MainId=5;"
                               "UPDATE Layer SET LayerFirstChildIndex=3 WHERE MainId=4;");
    const auto parents = linksOf(db).reachable(1);
    EXPECT_EQ(parents.size(), 6u);
    // Layer 5 in folder 3 now links to 1. If a later meeting could overwrite the first, the root
    // would get folder 3 here instead of keeping 0.
    EXPECT_EQ(parents.at(1), 0);
}

TEST(LayerLinks, DescendantsOfAFolder) {
    Db db(kTree);
    std::vector<int64_t> below;
    // In each call here the second argument is the folder holding the first: 1 for layers 3 and 2,
    // and 0 for the root.
    EXPECT_TRUE(linksOf(db).descendants(3, 1, below));
    EXPECT_EQ(below, (std::vector<int64_t>{4, 5}));
    EXPECT_TRUE(linksOf(db).descendants(1, 0, below));
    // The layer asked about is not among its own descendants, so the six-layer tree gives five.
    EXPECT_EQ(below.size(), 5u);
    // A layer without children is a success with an empty result, not a refusal. The five ids from
    // the previous call must be gone.
    EXPECT_TRUE(linksOf(db).descendants(2, 1, below));
    EXPECT_TRUE(below.empty());
}

// One case: damage is SQL run after the intact tree is built, and what labels the case in a
// failure message.
struct BadTree {
    const char* what;
    const char* damage;
};

class DescendantsRefuse : public ::testing::TestWithParam<BadTree> {};

TEST_P(DescendantsRefuse, WhenTheSubtreeIsNoTree) {
    Db db(std::string(kTree) + GetParam().damage);
    std::vector<int64_t> below;
    EXPECT_FALSE(linksOf(db).descendants(3, 1, below)) << GetParam().what;
}

// All three faults lie below folder 3, the one the test asks about: 4, 5, 4 again; 4, 5, then 3
// itself; and 4 naming root 1 as its child. In the last case layer 4 has LayerFolder 0, yet its
// child link still causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Damaged, DescendantsRefuse,
    ::testing::Values(BadTree{"sibling loop", "UPDATE Layer SET LayerNextIndex=4 WHERE MainId=5;"},
                      BadTree{"folder inside itself", "UPDATE Layer SET LayerNextIndex=3 WHERE MainId=5;"},
                      BadTree{"link to the root folder", "UPDATE Layer SET LayerFirstChildIndex=1 WHERE MainId=4;"}));

// Mipmap 1 with levels 10 -> 11 -> 12 (offscreens 20, 21, 22).
const char* kChain = R"sql(
CREATE TABLE Mipmap (MainId INTEGER PRIMARY KEY, BaseMipmapInfo INTEGER);
CREATE TABLE MipmapInfo (MainId INTEGER PRIMARY KEY, Offscreen INTEGER, NextIndex INTEGER);
INSERT INTO Mipmap VALUES (1, 10), (2, 0);
INSERT INTO MipmapInfo VALUES (10, 20, 11), (11, 21, 12), (12, 22, 0);
)sql";

TEST(WalkChain, FollowsNextIndexToZero) {
    Db db(kChain);
    EXPECT_EQ(db::fieldOf(db.get(), db::Field::mipmapBaseLevel, 1), 10);
    EXPECT_EQ(db::fieldOf(db.get(), db::Field::mipmapBaseLevel, 2), 0);
    const ChainLevels c = walkChain(db.get(), 10);
    // The two vectors run in parallel: the offscreen at an index belongs to the level at that
    // index.
    EXPECT_EQ(c.levels, (std::vector<int64_t>{10, 11, 12}));
    EXPECT_EQ(c.offscreens, (std::vector<int64_t>{20, 21, 22}));
    EXPECT_FALSE(c.looped || c.broken || c.tooLong);
    EXPECT_TRUE(walkChain(db.get(), 0).levels.empty());
}

TEST(WalkChain, StopsAtTheFirstLevelMetAgain) {
    Db db(std::string(kChain) + "UPDATE MipmapInfo SET NextIndex=10 WHERE MainId=12;");
    const ChainLevels c = walkChain(db.get(), 10);
    // Level 12 links back to 10. The repeat ends the walk and is not added a second time.
    EXPECT_EQ(c.levels, (std::vector<int64_t>{10, 11, 12}));
    EXPECT_TRUE(c.looped);
}

TEST(WalkChain, MarksALevelWithoutRowAsBroken) {
    Db db(std::string(kChain) + "UPDATE MipmapInfo SET NextIndex=77 WHERE MainId=11;");
    const ChainLevels c = walkChain(db.get(), 10);
    // The id without a row is still added to levels, paired with offscreen 0, so both vectors keep
    // the same length.
    EXPECT_EQ(c.levels, (std::vector<int64_t>{10, 11, 77}));
    EXPECT_EQ(c.offscreens.back(), 0);
    EXPECT_TRUE(c.broken);
}

TEST(WalkChain, LimitFlagsLongerChains) {
    Db db(kChain);
    // With a limit of 2 the walk ends while level 11 still links to 12, which sets tooLong. With
    // 3, the next link is 0, so a chain exactly as long as the limit is not flagged.
    ChainLevels c = walkChain(db.get(), 10, 2);
    EXPECT_EQ(c.levels.size(), 2u);
    EXPECT_TRUE(c.tooLong);
    c = walkChain(db.get(), 10, 3);
    EXPECT_EQ(c.levels.size(), 3u);
    EXPECT_FALSE(c.tooLong);
}

// Validation walks a loop on to its limit, counting every level it passes.
TEST(WalkChain, WalksOnThroughARepeatWhenAsked) {
    Db db(std::string(kChain) + "UPDATE MipmapInfo SET NextIndex=10 WHERE MainId=12;");
    db::Fields q(db.get());
    // The 7 is the limit and false turns off the stop at a repeat. Seven levels are two rounds of
    // three plus level 10 again, whose link to 11 is still open, hence tooLong and not looped.
    const ChainLevels c = walkChain(q, 10, db::ChainRules{7, false});
    EXPECT_EQ(c.levels, (std::vector<int64_t>{10, 11, 12, 10, 11, 12, 10}));
    EXPECT_EQ(c.offscreens, (std::vector<int64_t>{20, 21, 22, 20, 21, 22, 20}));
    EXPECT_FALSE(c.looped);
    EXPECT_TRUE(c.tooLong);
}

// A negative level id names no row (the scalar rule), so the chain breaks there.
TEST(WalkChain, NegativeLevelIdsNameNoRow) {
    // The row for -5 really exists and holds offscreen 25, so the 0 expected below shows that it
    // was not read.
    Db db(std::string(kChain) + "INSERT INTO MipmapInfo VALUES (-5, 25, 0);" +
          "UPDATE MipmapInfo SET NextIndex=-5 WHERE MainId=11;");
    const ChainLevels c = walkChain(db.get(), 10);
    EXPECT_EQ(c.levels, (std::vector<int64_t>{10, 11, -5}));
    EXPECT_EQ(c.offscreens.back(), 0);
    EXPECT_TRUE(c.broken);
}

TEST(BaseOffscreen, IsTheFirstLevelsOffscreen) {
    // Mipmap 3 exists but points to level 77, which has no row. This differs from mipmap 2, whose
    // base level is 0.
    Db db(std::string(kChain) + "INSERT INTO Mipmap VALUES (3, 77);");
    EXPECT_EQ(db::baseOffscreen(db.get(), 1), 20);
    EXPECT_EQ(db::baseOffscreen(db.get(), 2), 0);   // no level
    EXPECT_EQ(db::baseOffscreen(db.get(), 3), 0);   // a level without a row
    EXPECT_EQ(db::baseOffscreen(db.get(), 0), 0);   // no mipmap
    EXPECT_EQ(db::baseOffscreen(db.get(), 99), 0);  // no such mipmap
}

}  // namespace
}  // namespace orvel::edit
