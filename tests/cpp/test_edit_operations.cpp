// Editing operations on small hand-made documents: id allocation, refusals
// that change nothing, roll-back of failures found midway, bounded walks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "db/sql.hpp"
#include "edit/fresh_ids.hpp"
#include "fixture.hpp"
#include "test_writer_support.hpp"
#include "orvel/attribute.hpp"
#include "orvel/mipmap.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {
namespace {

using testing::Bytes;
using detail::appendBe32;

// Chunk ids as the container fixture writes them: padded to 40 bytes.
std::string chunkId(const std::string& stem) { return stem + std::string(40 - stem.size(), '0'); }

// An attribute of a w x h surface with every block empty.
std::string attributeHex(uint32_t w, uint32_t h) {
    // Writes the character count 9 and then the letters as two bytes each, high byte first, 22
    // bytes in all. The count is fixed, so a name passed in must have exactly nine letters.
    auto name = [](Bytes& out, const char* n) {
        appendBe32(out, 9);
        for (int i = 0; i < 9; ++i) { out.push_back(0); out.push_back(uint8_t(n[i])); }
    };
    // Blocks are 256 pixels square and a partly covered one counts in full: 300 gives (300 + 255)
    // / 256 = 2, so a 300x300 surface has 4 blocks, while 150 and 64 give 1.
    const uint32_t cols = (w + 255) / 256, rows = (h + 255) / 256;
    Bytes param, init, block;
    name(param, "Parameter");
    for (uint32_t v : {w, h, cols, rows, 0u, 0u, 4u, 8u, 0u}) appendBe32(param, v);
    // The name and nine numbers take 22 + 36 = 58 bytes. Zeros fill up to 78, two more numbers
    // reach 86, and zeros again bring the section to 102.
    param.resize(78, 0);
    appendBe32(param, 256);
    appendBe32(param, 256);
    param.resize(102, 0);
    name(init, "InitColor");
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u}) appendBe32(init, v);
    name(block, "BlockSize");
    for (uint32_t v : {12u, cols * rows, 0u}) appendBe32(block, v);
    for (uint32_t i = 0; i < cols * rows; ++i) appendBe32(block, 104);
    Bytes out;
    // The header holds its own size and the three section sizes, so they can be written only after
    // the sections are built. For 300x300 they are 16, 102, 42 and 22 + 12 + 4 * 4 = 50.
    for (size_t v : {size_t(16), param.size(), init.size(), block.size()}) appendBe32(out, uint32_t(v));
    for (const Bytes* b : {&param, &init, &block}) out.insert(out.end(), b->begin(), b->end());
    static const char* hex = "0123456789ABCDEF";
    // The result is a complete SQL blob literal, ready to be pasted into an INSERT statement.
    std::string s = "X'";
    for (uint8_t c : out) { s.push_back(hex[c >> 4]); s.push_back(hex[c & 15]); }
    return s + "'";
}

// A 300x300 document: root folder 1 (two-level chain: mipmap 1, levels
// 10 -> 11, offscreens 20, 21) holding raster layer 2 (mipmap 2, levels
// 12 -> 13, offscreens 22, 23, thumbnail 1 with offscreen 24).
std::string documentSql(bool elemScheme = true) {
    const std::string a300 = attributeHex(300, 300), a150 = attributeHex(150, 150), a64 = attributeHex(64, 64);
    // Offscreen.MainId is only UNIQUE NOT NULL, not a primary key, so SQLite does not fill it in
    // and an insert must bring its own id. The thumbnail column has a double quote inside its
    // name, which breaks any statement that uses column names without escaping them.
    std::string s = R"sql(
CREATE TABLE Canvas (MainId INTEGER PRIMARY KEY, CanvasWidth REAL, CanvasHeight REAL, CanvasUnit INTEGER,
  CanvasResolution REAL, CanvasRootFolder INTEGER, CanvasCurrentLayer INTEGER);
CREATE TABLE Layer (MainId INTEGER PRIMARY KEY, CanvasId INTEGER, LayerName TEXT, LayerType INTEGER,
  LayerFolder INTEGER, LayerVisibility INTEGER, LayerOpacity INTEGER, LayerComposite INTEGER, LayerClip INTEGER,
  LayerFirstChildIndex INTEGER, LayerNextIndex INTEGER, LayerRenderMipmap INTEGER,
  LayerLayerMaskMipmap INTEGER, LayerRenderThumbnail INTEGER, LayerLayerMaskThumbnail INTEGER);
CREATE TABLE Mipmap (MainId INTEGER PRIMARY KEY, BaseMipmapInfo INTEGER, MipmapCount INTEGER,
  CanvasId INTEGER, LayerId INTEGER);
CREATE TABLE MipmapInfo (MainId INTEGER PRIMARY KEY, Offscreen INTEGER, NextIndex INTEGER,
  ThisScale REAL, CanvasId INTEGER, LayerId INTEGER);
CREATE TABLE Offscreen (MainId INTEGER NOT NULL UNIQUE, Attribute BLOB, BlockData BLOB, LayerId INTEGER,
  CanvasId INTEGER);
CREATE TABLE LayerThumbnail (MainId INTEGER PRIMARY KEY, ThumbnailOffscreen INTEGER, LayerId INTEGER,
  CanvasId INTEGER, "Odd""NeedRefresh" INTEGER);
CREATE TABLE ExternalChunk (MainId INTEGER PRIMARY KEY, ExternalID TEXT, Offset INTEGER);
CREATE TABLE ElemScheme (MainId INTEGER PRIMARY KEY, TableName TEXT, MaxIndex INTEGER);
CREATE TABLE CanvasPreview (MainId INTEGER PRIMARY KEY, CanvasId INTEGER, ImageType INTEGER,
  ImageWidth INTEGER, ImageHeight INTEGER, ImageData BLOB);
INSERT INTO Canvas VALUES (1, 300, 300, 0, 72.0, 1, 2);
INSERT INTO Layer VALUES (1, 1, '', 0, 1, 1, 256, 0, 0, 2, 0, 1, 0, 0, 0);
INSERT INTO Layer VALUES (2, 1, 'Paper', 0, 0, 1, 256, 0, 0, 0, 0, 2, 0, 1, 0);
INSERT INTO Mipmap VALUES (1, 10, 2, 1, 1), (2, 12, 2, 1, 2);
INSERT INTO MipmapInfo VALUES (10, 20, 11, 100, 1, 1), (11, 21, 0, 50, 1, 1), (12, 22, 13, 100, 1, 2),
  (13, 23, 0, 50, 1, 2);
INSERT INTO LayerThumbnail VALUES (1, 24, 2, 1, 0);
)sql";
    // BlockData holds the 40-character chunk id as a blob. All five rows name a chunk, but Doc
    // puts only those of paper0 and thumb into the container.
    auto row = [](int id, const std::string& attr, const char* chunk, int layer) {
        return "(" + std::to_string(id) + ", " + attr + ", CAST('" + chunkId(chunk) + "' AS BLOB), " +
               std::to_string(layer) + ", 1)";
    };
    s += "INSERT INTO Offscreen VALUES " + row(20, a300, "root0", 1) + ", " + row(21, a150, "root1", 1) + ", " +
         row(22, a300, "paper0", 2) + ", " + row(23, a150, "paper1", 2) + ", " + row(24, a64, "thumb", 2) + ";\n";
    // Each counter equals the highest id in its table. Without these rows the ElemScheme table
    // still exists but is empty, and new ids must be worked out from the tables themselves.
    if (elemScheme)
        s += "INSERT INTO ElemScheme (TableName, MaxIndex) VALUES ('Layer', 2), ('Mipmap', 2), ('MipmapInfo', 13),"
             " ('Offscreen', 24), ('LayerThumbnail', 1);\n";
    return s;
}

// Loads the document into a writer through a file, as a user would.
class Doc {
public:
    // extraSql runs after the document's own statements, so a test can damage rows, add layers or
    // install triggers before the writer first sees the file.
    explicit Doc(const std::string& extraSql = "", bool elemScheme = true) {
        // ctest runs cases in parallel processes: the pid keeps their files apart.
        path_ = ::testing::TempDir() + "edit_ops_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter_++) + ".orvel";
        const Bytes file = testing::container(testing::databaseImage(documentSql(elemScheme) + extraSql),
                                              {{chunkId("paper0"), Bytes(8, 1)}, {chunkId("thumb"), Bytes(8, 2)}});
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // flushed to the file before the writer loads it.
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
        EXPECT_TRUE(w.load(path_.c_str())) << w.error();
        w.setExternalIdSeed(7);
    }
    // The file is unlinked before the member w is destroyed. POSIX allows that even while the file
    // is still open or mapped.
    ~Doc() { std::remove(path_.c_str()); }

    int64_t value(const std::string& text) { return sql::scalar(w.db(), text.c_str()); }
    // Every row of the edited tables as text, to compare before and after.
    std::string dump() {
        std::string out;
        for (const char* t : {"Canvas", "Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail",
                              "ElemScheme", "CanvasPreview"}) {
            sql::Stmt s(w.db(), std::string("SELECT * FROM ") + t + " ORDER BY MainId");
            const int n = sqlite3_column_count(s.get());
            while (s.row()) {
                out += t;
                for (int i = 0; i < n; ++i) {
                    // SQLite hands out numbers as their text when they are read as a blob, so one
                    // call serves every column type.
                    const auto b = s.blob(i);
                    out += "|" + std::string(b.begin(), b.end());
                }
                out += "\n";
            }
        }
        // Chunks live outside the database, where an SQL rollback cannot restore them, so their
        // ids are compared too. Their contents are not part of the dump.
        for (const ChunkEntry& c : w.chunks()) out += "chunk " + c.id + "\n";
        return out;
    }

    OrvelWriter w;

private:
    std::string path_;
    // A test may hold two documents at once, as DocumentIndex does, and the counter gives each its
    // own file within the process.
    static inline int counter_ = 0;
};

TEST(FreshIds, DistinctWithoutCounters) {
    Doc d("", false);
    edit::FreshIds ids(d.w);
    // The highest stored id is 24. No row is inserted between the calls, so 26 and 27 come out
    // only if the allocator remembers what it has already handed out.
    const int64_t a = ids.next("Offscreen"), b = ids.next("Offscreen"), c = ids.next("Offscreen");
    EXPECT_EQ(a, 25);
    EXPECT_EQ(b, 26);
    EXPECT_EQ(c, 27);
    EXPECT_EQ(ids.next("Mipmap"), 3);
    EXPECT_EQ(ids.next("Mipmap"), 4);
}

TEST(FreshIds, SkipsIdsInUseAndMovesTheCounterUp) {
    // The counter lags behind: 20 suggests 21, but 21 to 24 are in use. The allocator has to go
    // past the highest stored id and store the result at once, as the MaxIndex checks show.
    Doc d("UPDATE ElemScheme SET MaxIndex=20 WHERE TableName='Offscreen';");
    edit::FreshIds ids(d.w);
    EXPECT_EQ(ids.next("Offscreen"), 25);  // 21 is taken
    EXPECT_EQ(d.value("SELECT MaxIndex FROM ElemScheme WHERE TableName='Offscreen'"), 25);
    EXPECT_EQ(ids.next("Offscreen"), 26);  // the counter wins again
    EXPECT_EQ(d.value("SELECT MaxIndex FROM ElemScheme WHERE TableName='Offscreen'"), 26);
}

TEST(FreshIds, ReportsAFullTable) {
    // Both sources stand at the largest 64-bit value, so adding one to either would overflow. The
    // allocator then gives 0, its failure value, even though lower numbers such as 25 are free.
    Doc d("UPDATE ElemScheme SET MaxIndex=9223372036854775807 WHERE TableName='Offscreen';"
          "UPDATE Offscreen SET MainId=9223372036854775807 WHERE MainId=24;");
    edit::FreshIds ids(d.w);
    EXPECT_EQ(ids.next("Offscreen"), 0);
    EXPECT_EQ(ids.error(), "no free id left in Offscreen");
}

TEST(AddLayer, IdsStayDistinctWithoutCounters) {
    Doc d("", false);
    // The last two arguments are the place: after -1 appends, 0 puts the layer first, and a
    // positive id puts it behind that layer. Parent 0 means the root folder, or the folder of the
    // layer named by after. Null pixels add the layer without an image.
    const int64_t id = d.w.addLayer(2, "New", nullptr, 0, 0, -1, 0);
    ASSERT_EQ(id, 3) << d.w.error();
    // The template owns three offscreens, one for each of its two levels and one for its
    // thumbnail, and the copy needs its own of each. A shared id would make the distinct count
    // fall below 8.
    EXPECT_EQ(d.value("SELECT COUNT(DISTINCT MainId) FROM Offscreen"), 5 + 3);
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM MipmapInfo WHERE LayerId=3"), 2);
    EXPECT_EQ(d.value("SELECT COUNT(DISTINCT Offscreen) FROM MipmapInfo WHERE LayerId=3"), 2);
    // The template's row holds 0 here, so 50 shows that the column is set for the new layer and
    // not copied.
    EXPECT_EQ(d.value("SELECT \"Odd\"\"NeedRefresh\" FROM LayerThumbnail WHERE LayerId=3"), 50);
    EXPECT_EQ(d.value("SELECT LayerNextIndex FROM Layer WHERE MainId=2"), 3);
}

// One call of addLayer that must be refused. damage is SQL applied to the document before loading,
// empty where the arguments alone are wrong, and message must match error() exactly.
struct Refusal {
    const char* what;
    const char* damage;
    int64_t templateId, after, parent;
    const char* message;
};

class AddLayerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(AddLayerRefuses, BeforeAnythingChanges) {
    const Refusal& r = GetParam();
    Doc d(r.damage);
    const std::string before = d.dump();
    EXPECT_EQ(d.w.addLayer(r.templateId, "X", nullptr, 0, 0, r.after, r.parent), 0) << r.what;
    EXPECT_EQ(d.w.error(), r.message) << r.what;
    // The dump includes ElemScheme, so a refused call must not have advanced an id counter either.
    EXPECT_EQ(d.dump(), before) << r.what;
}

// In the looping chain level 13 points back to 12, so following it never meets the closing 0. A
// parent or after must be reachable from the root: layer 8 in "parent outside the tree" is a
// folder, yet no link leads to it. In "after in another folder" layer 8 is reachable, but layer 2
// is its sibling and not its child. The unreadable attribute is a single byte, and it too must be
// noticed before the first row is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddLayerRefuses,
    ::testing::Values(
        Refusal{"folder template", "", 1, -1, 0, "template layer not found"},
        Refusal{"no levels", "UPDATE Mipmap SET BaseMipmapInfo=0 WHERE MainId=2;", 2, -1, 0,
                "template layer has no mipmap levels"},
        Refusal{"looping chain", "UPDATE MipmapInfo SET NextIndex=12 WHERE MainId=13;", 2, -1, 0,
                "template mipmap chain does not terminate"},
        Refusal{"broken chain", "UPDATE MipmapInfo SET NextIndex=99 WHERE MainId=13;", 2, -1, 0,
                "template mipmap chain breaks at MipmapInfo #99"},
        Refusal{"level without offscreen", "DELETE FROM Offscreen WHERE MainId=23;", 2, -1, 0,
                "template MipmapInfo #13 has no Offscreen row"},
        Refusal{"missing thumbnail", "DELETE FROM LayerThumbnail;", 2, -1, 0,
                "template thumbnail #1 cannot be copied"},
        Refusal{"parent is a raster", "", 2, -1, 2, "parent #2 names no folder in the tree"},
        Refusal{"parent missing", "", 2, 0, 77, "parent #77 names no folder in the tree"},
        Refusal{"parent outside the tree", "INSERT INTO Layer (MainId, LayerFolder) VALUES (8, 1);", 2, -1, 8,
                "parent #8 names no folder in the tree"},
        Refusal{"after missing", "", 2, 77, 0, "after #77 names no layer in the tree"},
        Refusal{"after is the root", "", 2, 1, 0, "after #1 names no layer in the tree"},
        Refusal{"after in another folder",
                "INSERT INTO Layer (MainId, LayerFolder, LayerNextIndex) VALUES (8, 1, 0);"
                "UPDATE Layer SET LayerNextIndex=8 WHERE MainId=2;",
                2, 2, 8, "after #2 is not a child of parent #8"},
        Refusal{"children loop", "UPDATE Layer SET LayerNextIndex=2 WHERE MainId=2;", 2, -1, 0,
                "children of folder #1 loop at layer #2"},
        Refusal{"children lead nowhere", "UPDATE Layer SET LayerNextIndex=66 WHERE MainId=2;", 2, -1, 0,
                "children of folder #1 lead to missing layer #66"},
        Refusal{"no root folder", "UPDATE Canvas SET CanvasRootFolder=50;", 2, -1, 0, "canvas has no root folder"},
        Refusal{"unreadable attribute", "UPDATE Offscreen SET Attribute=X'00' WHERE MainId=22;", 2, -1, 0,
                "cannot read new Attribute"}));

TEST(AddLayer, PixelSizeIsCheckedBeforeAnyRow) {
    Doc d;
    const std::string before = d.dump();
    // The buffer is right for the stated 10x10, so the only thing wrong is that the template's
    // full-size level is 300x300.
    const Bytes pixels(10 * 10 * 4, 255);
    EXPECT_EQ(d.w.addLayer(2, "X", pixels.data(), 10, 10, -1, 0), 0);
    EXPECT_EQ(d.w.error(), "pixel size does not match the 100% mipmap");
    EXPECT_EQ(d.dump(), before);
}

TEST(AddLayer, ConstraintFailureMidwayRollsEverythingBack) {
    // The Layer row is the last copy: every other row has been written when it fails.
    Doc d("CREATE TRIGGER no_layers BEFORE INSERT ON Layer BEGIN SELECT RAISE(ABORT, 'layers are frozen'); END;");
    const std::string before = d.dump();
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open with the
    // earlier inserts in it. The writer has to roll those back itself.
    EXPECT_EQ(d.w.addLayer(2, "X", nullptr, 0, 0, -1, 0), 0);
    EXPECT_EQ(d.w.error(), "layers are frozen");
    EXPECT_EQ(d.dump(), before);
    EXPECT_NE(sqlite3_get_autocommit(d.w.db()), 0);  // no transaction left open
}

TEST(DeleteLayer, RefusesWhatItCannotDeleteSoundly) {
    // Folder 5 is properly linked behind the paper, but its child 6 names itself as next sibling,
    // so collecting the layers to delete would never end without a check.
    Doc d("INSERT INTO Layer (MainId, LayerFolder, LayerFirstChildIndex, LayerNextIndex) VALUES (5, 1, 6, 0);"
          "INSERT INTO Layer (MainId, LayerFolder, LayerNextIndex) VALUES (6, 0, 6);"
          "UPDATE Layer SET LayerNextIndex=5 WHERE MainId=2;");
    const std::string before = d.dump();
    struct Case {
        int64_t id;
        const char* message;
    };
    // One document serves all the cases, which works only because each refusal leaves it
    // unchanged.
    for (const Case& c : {Case{1, "cannot delete the root folder"}, Case{0, "no such layer"},
                          Case{-2, "no such layer"}, Case{99, "no such layer"},
                          Case{5, "layers below #5 do not form a tree; nothing deleted"}}) {
        EXPECT_FALSE(d.w.deleteLayer(c.id));
        EXPECT_EQ(d.w.error(), c.message);
        EXPECT_EQ(d.dump(), before);
    }
}

TEST(DeleteLayer, FailureMidwayRollsBackAndKeepsChunks) {
    Doc d("CREATE TRIGGER keep BEFORE DELETE ON Layer BEGIN SELECT RAISE(ABORT, 'keep layers'); END;");
    const std::string before = d.dump();
    EXPECT_FALSE(d.w.deleteLayer(2));
    EXPECT_EQ(d.w.error(), "keep layers");
    // The chunk lines in the dump matter here: a chunk dropped before the failing DELETE would
    // stay lost after the rollback.
    EXPECT_EQ(d.dump(), before);
}

TEST(DeleteLayer, KeepsAChunkAnotherOffscreenStillNames) {
    // The root's offscreen 20 now names the paper's chunk. Deleting the paper may drop the
    // thumbnail's chunk, but paper0 must stay because a remaining row still refers to it.
    Doc d("UPDATE Offscreen SET BlockData=CAST('" + chunkId("paper0") + "' AS BLOB) WHERE MainId=20;");
    ASSERT_TRUE(d.w.deleteLayer(2)) << d.w.error();
    ASSERT_EQ(d.w.chunks().size(), 1u);
    EXPECT_EQ(d.w.chunks()[0].id, chunkId("paper0"));
    // The current layer was the deleted 2 and moves to the root folder. The root loses its only
    // child, and just its own offscreens 20 and 21 remain.
    EXPECT_EQ(d.value("SELECT CanvasCurrentLayer FROM Canvas"), 1);
    EXPECT_EQ(d.value("SELECT LayerFirstChildIndex FROM Layer WHERE MainId=1"), 0);
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM Offscreen"), 2);
}

TEST(RetargetChain, CutsALoopAndRebuildsASoundChain) {
    // The stored chain runs 12, 13, 12 and so on. It has to be cut after 13 and then extended,
    // because this size needs three levels: 13 gets a new row with a higher id behind it, and
    // exactly one row ends the chain with 0.
    Doc d("UPDATE MipmapInfo SET NextIndex=12 WHERE MainId=13;");
    ASSERT_TRUE(d.w.retargetChain(1, 2, mipLevels(300, 300))) << d.w.error();
    EXPECT_EQ(d.value("SELECT MipmapCount FROM Mipmap WHERE MainId=2"), 3);
    EXPECT_EQ(d.value("SELECT NextIndex FROM MipmapInfo WHERE MainId=13") > 13, true);
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM MipmapInfo WHERE LayerId=2 AND NextIndex=0"), 1);
}

TEST(RetargetChain, LeavesAMipmapWithoutLevelsAlone) {
    // The count 7 matches nothing in the document, so it would show if the call rewrote the row. A
    // mipmap without levels counts as success with nothing to do, whereas an empty list of levels
    // is an error.
    Doc d("UPDATE Mipmap SET BaseMipmapInfo=0, MipmapCount=7 WHERE MainId=2;");
    EXPECT_TRUE(d.w.retargetChain(1, 2, mipLevels(300, 300)));
    EXPECT_EQ(d.value("SELECT MipmapCount FROM Mipmap WHERE MainId=2"), 7);
    EXPECT_FALSE(d.w.retargetChain(1, 2, {}));
    EXPECT_EQ(d.w.error(), "no mipmap levels given");
}

TEST(ResizeCanvas, RefusesUnusableSizes) {
    Doc d;
    const std::string before = d.dump();
    EXPECT_FALSE(d.w.resizeCanvas(0, 10, 0));
    EXPECT_EQ(d.w.error(), "canvas size must be at least 1x1");
    // 65536 x 16384 is exactly 2^30 pixels, and this height is one row more.
    EXPECT_FALSE(d.w.resizeCanvas(65536, 16385, 0));
    EXPECT_EQ(d.w.error(), "canvas size too large");
    EXPECT_EQ(d.dump(), before);
}

TEST(ResizeCanvas, FailingChainLeavesTheDocumentAsItWas) {
    // The paper's second level has an attribute whose lengths do not add up.
    Doc d("UPDATE Offscreen SET Attribute=CAST(X'00000010000000660000002A00000099' || Attribute AS BLOB) WHERE MainId=23;");
    const std::string before = d.dump();
    // The put-in header announces 16 + 102 + 42 + 153 = 313 bytes, but the value has only 16 + 198
    // = 214. Whatever was rewritten before this level is reached must be undone, including the
    // canvas size.
    EXPECT_FALSE(d.w.resizeCanvas(2048, 2048, 300.0));
    EXPECT_EQ(d.w.error(), "retargetAttribute failed");
    EXPECT_EQ(d.dump(), before);
}

TEST(ResizeCanvas, MarksThumbnailsStaleThroughAQuotedColumn) {
    Doc d;
    ASSERT_TRUE(d.w.resizeCanvas(600, 400, 0)) << d.w.error();
    EXPECT_EQ(d.value("SELECT \"Odd\"\"NeedRefresh\" FROM LayerThumbnail WHERE MainId=1"), 50);
    // Resizing drops both chunks the document was loaded with.
    EXPECT_TRUE(d.w.chunks().empty());
    // A resolution of 0 keeps the stored one.
    EXPECT_EQ(d.value("SELECT CanvasResolution FROM Canvas"), 72);
}

TEST(SetCanvasPreview, ReportsTheDatabaseWhenTheRowCannotBeWritten) {
    Doc d("DROP TABLE CanvasPreview;");
    const Bytes px(4, 255);
    EXPECT_FALSE(d.w.setCanvasPreview(px.data(), 1, 1));
    EXPECT_EQ(d.w.error(), "no such table: CanvasPreview");
    // The table is still missing, yet the error is about the image, so encoding comes before the
    // database is touched.
    EXPECT_FALSE(d.w.setCanvasPreview(px.data(), 0, 1));
    EXPECT_EQ(d.w.error(), "encodePng failed");
}

// A value longer than the database takes (its length limit, lowered here so
// the test stays small) fails the call with the database's message; nothing
// of the call is written, and the same call with a short value then works.
TEST(RefusedValues, FailTheCallAndChangeNothing) {
    constexpr int kLimit = 1000;
    const std::string longName(kLimit + 1, 'x');
    Bytes noise(64 * 64 * 4);
    uint32_t x = 12345;
    // Unsigned arithmetic wraps by definition, so the bytes are the same on every run. They look
    // random and compress badly, which keeps the PNG large.
    for (uint8_t& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);  // a PNG far over the limit
    struct Case {
        const char* what;
        std::function<bool(OrvelWriter&, bool tooLong)> call;
    };
    const Case cases[] = {
        {"name with other fields",
         [&](OrvelWriter& w, bool tooLong) {
             LayerAttr a;
             // The opacity is acceptable by itself. It is set along with the name so that a call
             // that stored the fields one by one would leave a trace in the dump.
             a.opacity = 7;
             a.name = tooLong ? longName.c_str() : "short";
             return w.setLayerAttr(2, a);
         }},
        {"new layer's name",
         [&](OrvelWriter& w, bool tooLong) { return w.addLayer(2, tooLong ? longName.c_str() : "short", nullptr, 0, 0, -1, 0) != 0; }},
        {"canvas preview",
         [&](OrvelWriter& w, bool tooLong) {
             return tooLong ? w.setCanvasPreview(noise.data(), 64, 64) : w.setCanvasPreview(noise.data(), 1, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doc d;
        // The limit belongs to this connection and is lowered only after loading, so the document
        // itself comes in under the normal limit.
        sqlite3_limit(d.w.db(), SQLITE_LIMIT_LENGTH, kLimit);
        const std::string before = d.dump();
        EXPECT_FALSE(c.call(d.w, true));
        EXPECT_EQ(d.w.error(), "string or blob too big");
        EXPECT_EQ(d.dump(), before);
        // The short call runs on the same writer, so it would also fail if the refused one had
        // left a transaction open.
        EXPECT_TRUE(c.call(d.w, false)) << d.w.error();
        EXPECT_NE(d.dump(), before);
    }
}

// Links into a deleted folder from rows outside it are rewritten as removing
// its layers one by one would: here an orphan's sibling link, another's
// first-child link and the folder's own sibling link, once to a layer after
// it and once back into its own contents.
TEST(DeleteLayer, LinksIntoTheRemovedLayersFollowThemOut) {
    struct Case {
        const char* what;
        int folderNext;
        const char* paperNext;
    };
    // Removing layer by layer explains the results. With 6 behind the folder, the paper's link 3
    // becomes 6. With child 4 behind it, the link goes from 3 to 4, then 5, then 0. In both cases
    // layer 7's link goes from 4 to 5 to 0, and layer 8's first child from 5 to 0.
    for (const Case& c : {Case{"folder followed by layer 6", 6, "6"}, Case{"folder followed by its own child", 4, "0"}}) {
        SCOPED_TRACE(c.what);
        // Paper 2 -> folder 3 (children 4 -> 5) -> ...; 6 follows; 7 and 8 hang nowhere but point inside.
        Doc d("UPDATE Layer SET LayerNextIndex=3 WHERE MainId=2;"
              "INSERT INTO Layer (MainId, LayerFolder, LayerFirstChildIndex, LayerNextIndex, LayerRenderMipmap) VALUES "
              "(3, 1, 4, " + std::to_string(c.folderNext) + ", 0), (4, 0, 0, 5, 0), (5, 0, 0, 0, 0), (6, 0, 0, 0, 0),"
              "(7, 0, 0, 4, 0), (8, 1, 5, 0, 0);");
        ASSERT_TRUE(d.w.deleteLayer(3)) << d.w.error();
        EXPECT_EQ(testing::one(d.w.db(), "SELECT LayerNextIndex FROM Layer WHERE MainId=2"), c.paperNext);
        EXPECT_EQ(d.value("SELECT LayerNextIndex FROM Layer WHERE MainId=7"), 0);
        EXPECT_EQ(d.value("SELECT LayerFirstChildIndex FROM Layer WHERE MainId=8"), 0);
        // group_concat over no rows is NULL, which reads as 0. If one of the three layers were
        // left, the text would begin with its id and give a nonzero number.
        EXPECT_EQ(d.value("SELECT group_concat(MainId) FROM Layer WHERE MainId IN (3, 4, 5)"), 0);
        EXPECT_EQ(d.value("SELECT COUNT(*) FROM Layer WHERE MainId=6"), 1);
    }
}

// The writer keeps what it learned about the document between calls and
// brings it up to date with its own changes. The same calls on a writer
// whose database is touched after every call (so it reads everything afresh
// each time) must leave the same document after every step.
TEST(DocumentIndex, KeptBetweenCallsEndsLikeReadAfresh) {
    Doc kept, fresh;
    // The steps build on each other: ids such as 3 or 6 are those the earlier steps allocated, so
    // inserting or moving a step changes what the later ones refer to.
    std::vector<std::function<bool(OrvelWriter&)>> steps = {
        [](OrvelWriter& w) { return w.addLayer(2, "a", nullptr, 0, 0, -1, 0) != 0; },      // 3, last of the root
        [](OrvelWriter& w) { return w.addLayer(2, "b", nullptr, 0, 0, 0, 0) != 0; },       // 4, first of the root
        [](OrvelWriter& w) {
            LayerAttr a;
            a.folder = 1;
            return w.setLayerAttr(3, a);                                                     // 3 becomes a folder
        },
        [](OrvelWriter& w) { return w.addLayer(2, "c", nullptr, 0, 0, -1, 3) != 0; },      // 5, only child of 3
        [](OrvelWriter& w) { return w.addLayer(2, "d", nullptr, 0, 0, 5, 0) != 0; },       // 6, after 5
        [](OrvelWriter& w) { return w.addLayer(2, "e", nullptr, 0, 0, 2, 0) != 0; },       // 7, after the paper
        [](OrvelWriter& w) { return w.deleteLayer(4); },
        [](OrvelWriter& w) {
            // The buffer has to match the template's 300x300 full-size level at four bytes a
            // pixel. Layer 6 then has pixels when a later step uses it as a template.
            const Bytes px(300 * 300 * 4, 9);
            return w.setPixels(6, px.data(), 300, 300);
        },
        [](OrvelWriter& w) { return w.addLayer(6, "f", nullptr, 0, 0, -1, 3) != 0; },      // 8, last of 3
        [](OrvelWriter& w) { return w.save((::testing::TempDir() + "index_" + std::to_string(::getpid())).c_str()) > 0; },
        [](OrvelWriter& w) { return w.deleteLayer(3); },                                    // with 5, 6 and 8
        [](OrvelWriter& w) { return w.addLayer(7, "g", nullptr, 0, 0, -1, 0) != 0; },
        [](OrvelWriter& w) { return !w.newExternalId().empty(); },
        [](OrvelWriter& w) { return w.deleteLayer(7); },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_TRUE(steps[i](kept.w)) << kept.w.error();
        ASSERT_TRUE(steps[i](fresh.w)) << fresh.w.error();
        // The update stores the values already there, so the contents stay comparable, but SQLite
        // still counts the row as changed.
        EXPECT_EQ(sqlite3_exec(fresh.w.db(), "UPDATE Canvas SET CanvasUnit=CanvasUnit", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Comparing after each step makes the trace name the first step where the two part. Both
        // writers start from the same id seed, so new chunk ids can be compared as well.
        EXPECT_EQ(kept.dump(), fresh.dump());
    }
    // Both writers saved to this same path, so one removal is enough.
    std::remove((::testing::TempDir() + "index_" + std::to_string(::getpid())).c_str());
}

// A change made to the database behind the writer's back is seen by the next
// call: the layer goes after the root folder's real last child.
TEST(DocumentIndex, AChangeFromElsewhereIsSeen) {
    Doc d;
    const int64_t a = d.w.addLayer(2, "a", nullptr, 0, 0, -1, 0);
    ASSERT_NE(a, 0) << d.w.error();
    // Unlink a: the paper is the last child again.
    ASSERT_EQ(sqlite3_exec(d.w.db(), "UPDATE Layer SET LayerNextIndex=0 WHERE MainId=2", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A writer that still took a for the last child would link b behind a, and the paper's link
    // would stay 0.
    const int64_t b = d.w.addLayer(2, "b", nullptr, 0, 0, -1, 0);
    ASSERT_NE(b, 0) << d.w.error();
    EXPECT_EQ(d.value("SELECT LayerNextIndex FROM Layer WHERE MainId=2"), b);
    EXPECT_EQ(d.value("SELECT LayerNextIndex FROM Layer WHERE MainId=" + std::to_string(b)), 0);
}

TEST(EditOperations, RefuseWhenNotLoaded) {
    OrvelWriter w;
    EXPECT_EQ(w.addLayer(2, "X", nullptr, 0, 0, -1, 0), 0);
    EXPECT_EQ(w.error(), "not loaded");
    EXPECT_FALSE(w.deleteLayer(2));
    EXPECT_FALSE(w.resizeCanvas(10, 10, 0));
    EXPECT_FALSE(w.retargetChain(1, 1, mipLevels(10, 10)));
    // The pixel is a usable 1x1 image, so the refusal cannot come from encoding it.
    const Bytes px(4, 0);
    EXPECT_FALSE(w.setCanvasPreview(px.data(), 1, 1));
    EXPECT_EQ(w.error(), "not loaded");
}

}  // namespace
}  // namespace orvel
