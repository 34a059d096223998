// Referential validation on documents assembled from SQL: walk order with an
// explicit stack, deep nesting, mask chains.
#include "orvel/validate.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

// Builds small SQLite documents from SQL text, runs the validator on them and compares the
// complete list of problems, so wording, order and count all matter. Most tests go through one
// helper that puts these tables in front of a test's inserts, wraps the image in a container file
// and returns what validate reported. Two tests call validate directly, one because it needs a
// narrower schema and one because it needs no file at all. Inserts without a column list depend on
// the column order declared here.
constexpr const char* kTables = R"sql(
CREATE TABLE Canvas (MainId INTEGER PRIMARY KEY, CanvasRootFolder INTEGER, CanvasCurrentLayer INTEGER);
CREATE TABLE Layer (MainId INTEGER PRIMARY KEY, LayerFirstChildIndex INTEGER, LayerNextIndex INTEGER,
  LayerRenderMipmap INTEGER, LayerRenderThumbnail INTEGER, LayerLayerMaskMipmap INTEGER,
  LayerLayerMaskThumbnail INTEGER);
CREATE TABLE Mipmap (MainId INTEGER PRIMARY KEY, BaseMipmapInfo INTEGER, MipmapCount INTEGER, LayerId INTEGER);
CREATE TABLE MipmapInfo (MainId INTEGER PRIMARY KEY, Offscreen INTEGER, NextIndex INTEGER, LayerId INTEGER);
CREATE TABLE Offscreen (MainId INTEGER PRIMARY KEY, BlockData BLOB, LayerId INTEGER);
CREATE TABLE LayerThumbnail (MainId INTEGER PRIMARY KEY, ThumbnailOffscreen INTEGER, LayerId INTEGER);
CREATE TABLE ExternalChunk (MainId INTEGER PRIMARY KEY, ExternalID TEXT, Offset INTEGER);
)sql";

// The script runs after the shared tables exist, so it may fill them or drop and replace them. The
// directory lives until return, which keeps the file in place while validate reads it.
std::vector<std::string> validateScript(const std::string& sql) {
    TempDir dir;
    writeBytes(dir.file("v.orvel"), container(databaseImage(std::string(kTables) + sql)));
    // A leftover entry shows that validate clears the list: without that, a clean document would
    // come back with one problem.
    std::vector<std::string> problems{"stale"};
    const bool ok = validate(dir.file("v.orvel").c_str(), problems);
    // The return value and the list must agree: true goes with an empty list, false with at least
    // one entry.
    EXPECT_EQ(ok, problems.empty());
    return problems;
}

TEST(Validate, NestingDeeperThanAnyStack) {
    // With one call per level, even 200 bytes a frame would need 12 MB, above the usual 8 MB Linux
    // main stack.
    constexpr int kDepth = 60000;
    // Each layer's first child is the next id, so 1 holds 2, 2 holds 3, and so on until 60000,
    // whose 0 ends the chain. No layer has a sibling, so all the depth comes from nesting.
    std::string sql = "INSERT INTO Canvas VALUES (1, 1, 0);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kDepth) +
                      ") INSERT INTO Layer (MainId, LayerFirstChildIndex, LayerNextIndex) "
                      "SELECT i, CASE WHEN i < " + std::to_string(kDepth) + " THEN i + 1 ELSE 0 END, 0 FROM n;";
    EXPECT_TRUE(validateScript(sql).empty());
}

// Root 1 holds 2 and 5; 2 holds 3 (which links to missing 9) and 4 (which
// loops back to 2); 5 links back to 3. The order is that of a recursive walk.
// A table that cannot be read through (here a view whose second row fails)
// must not pass as if its rows were all there.
TEST(Validate, ATableThatCannotBeReadThroughIsReported) {
    // The view takes the dropped table's name. Its row 1 reads normally; row 2 asks for the
    // absolute value of the smallest 64-bit integer, which has no positive counterpart, so SQLite
    // fails while stepping, after a row was already delivered.
    EXPECT_EQ(validateScript("INSERT INTO Canvas VALUES (1, 1, 0);"
                             "INSERT INTO Layer (MainId, LayerFirstChildIndex, LayerNextIndex) VALUES (1, 0, 0);"
                             "DROP TABLE Offscreen;"
                             "CREATE VIEW Offscreen AS SELECT CASE WHEN i = 2 THEN abs(-9223372036854775807 - 1) "
                             "ELSE i END AS MainId, X'00' AS BlockData, 1 AS LayerId "
                             "FROM (SELECT 1 AS i UNION ALL SELECT 2);"),
              (std::vector<std::string>{"cannot read the database: integer overflow"}));
}

TEST(Validate, TreeMessagesInRecursiveOrder) {
    // Children come before the next sibling: 1, 2, 3, then 4, whose child 9 is missing and whose
    // next is the visited 2. Only then does 5 follow, whose next is the visited 3. Layer 6 is
    // reported last, once the walk has ended.
    EXPECT_EQ(validateScript("INSERT INTO Canvas VALUES (1, 1, 0);"
                             "INSERT INTO Layer (MainId, LayerFirstChildIndex, LayerNextIndex) VALUES"
                             " (1, 2, 0), (2, 3, 5), (3, 0, 4), (4, 9, 2), (5, 0, 3), (6, 0, 0);"),
              (std::vector<std::string>{"chain points at missing layer #9", "layer sibling chain loops at #2",
                                        "layer sibling chain loops at #3", "layer #6 is unreachable from the tree"}));
}

TEST(Validate, MaskChainsGetTheSameChecksAfterTheRenderOnes) {
    // Layer 2's render mipmap 10 is sound, with one level as declared, so its first problem is
    // thumbnail 77. The mask side follows: mipmap 11 runs 21, 22 and stops, two levels against a
    // declared 3, and the missing offscreen 101 at level 21 does not stop the count. The zeros in
    // layer 1 mean no reference and yield no message.
    EXPECT_EQ(validateScript("INSERT INTO Canvas VALUES (1, 1, 0);"
                             "INSERT INTO Layer VALUES (1, 2, 0, 0, 0, 0, 0), (2, 0, 0, 10, 77, 11, 31);"
                             "INSERT INTO Mipmap VALUES (10, 20, 1, 2), (11, 21, 3, 2);"
                             "INSERT INTO MipmapInfo VALUES (20, 100, 0, 2), (21, 101, 22, 2), (22, 100, 0, 2);"
                             "INSERT INTO Offscreen VALUES (100, X'00', 2);"
                             "INSERT INTO LayerThumbnail VALUES (31, 555, 2);"),
              (std::vector<std::string>{
                  "Layer #2.LayerRenderThumbnail=77 is missing", "MipmapInfo #21.Offscreen=101 is missing",
                  "Mipmap #11.MipmapCount=3 != actual levels 2 (Orvel walks past the end and crashes)",
                  "LayerThumbnail #31.ThumbnailOffscreen=555 is missing"}));
}

TEST(Validate, WithoutMaskColumnsTheRenderChecksStillRun) {
    TempDir dir;
    // Neither the mask columns nor a Mipmap table exist here, yet the reference to mipmap 5 must
    // still be reported, and nothing else.
    writeBytes(dir.file("v.orvel"),
               container(databaseImage("CREATE TABLE Canvas (CanvasRootFolder INTEGER, CanvasCurrentLayer INTEGER);"
                                       "CREATE TABLE Layer (MainId INTEGER, LayerFirstChildIndex INTEGER,"
                                       " LayerNextIndex INTEGER, LayerRenderMipmap INTEGER,"
                                       " LayerRenderThumbnail INTEGER);"
                                       "INSERT INTO Canvas VALUES (1, 0);"
                                       "INSERT INTO Layer VALUES (1, 0, 0, 5, 0);")));
    std::vector<std::string> problems;
    EXPECT_FALSE(validate(dir.file("v.orvel").c_str(), problems));
    EXPECT_EQ(problems, (std::vector<std::string>{"Layer #1.LayerRenderMipmap=5 is not in Mipmap"}));
}

TEST(Validate, UnloadableFileIsOneLine) {
    TempDir dir;
    std::vector<std::string> problems{"stale"};
    // The file is never created in the fresh directory, so loading fails and the old entry must
    // give way to this single message.
    EXPECT_FALSE(validate(dir.file("missing.orvel").c_str(), problems));
    EXPECT_EQ(problems, (std::vector<std::string>{"cannot load: cannot read file"}));
}

}  // namespace
}  // namespace orvel::testing
