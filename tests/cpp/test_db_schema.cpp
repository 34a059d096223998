// The schema accessors of src/db on small databases made from SQL text: the
// scalar rule, missing tables and columns, stored values of either class.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "memory_db.hpp"
#include "db/fields.hpp"
#include "db/layer_table.hpp"
#include "db/offscreen_rows.hpp"
#include "db/tables.hpp"

namespace orvel::db {
namespace {

using Db = testing::MemoryDb;

const char* kRows = R"sql(
CREATE TABLE Layer (MainId INTEGER, LayerName TEXT, LayerType INTEGER, LayerFolder INTEGER,
  LayerVisibility INTEGER, LayerOpacity INTEGER, LayerComposite INTEGER, LayerClip INTEGER,
  LayerFirstChildIndex INTEGER, LayerNextIndex INTEGER, LayerRenderMipmap INTEGER,
  LayerLayerMaskMipmap INTEGER, LayerRenderThumbnail INTEGER, LayerLayerMaskThumbnail INTEGER,
  FilterLayerInfo);
INSERT INTO Layer VALUES (1, NULL, 4098, 1, 1, 256, 30, 0, 2, 0, 5, 0, 0, 0, NULL),
                         (2, 'a', 0, 0, 1, 128, 2, 1, 0, 0, 6, 0, 7, 0, x'0000000600000000'),
                         (-3, 'negative', 0, 0, 1, 1, 0, 0, 0, 0, 8, 0, 0, 0, 'not a blob');
CREATE TABLE Offscreen (MainId INTEGER, Attribute, BlockData);
INSERT INTO Offscreen VALUES (10, x'0102', x'6162'), (11, NULL, 'cd'), (-4, x'09', x'65');
CREATE TABLE Canvas (MainId INTEGER, CanvasRootFolder INTEGER, CanvasCurrentLayer INTEGER);
INSERT INTO Canvas VALUES (9, 1, 2);
)sql";

// A negative id finds nothing in every one-value lookup, prepared once or not.
TEST(Fields, FollowTheScalarRule) {
    Db db(kRows);
    Fields q(db.get());
    EXPECT_EQ(q(Field::layerRenderMipmap, 2), 6);
    EXPECT_EQ(fieldOf(db.get(), Field::layerRenderMipmap, 2), 6);
    EXPECT_EQ(q(Field::layerRenderMipmap, -3), 0);
    EXPECT_EQ(fieldOf(db.get(), Field::layerRenderMipmap, -3), 0);
    EXPECT_EQ(q(Field::layerRenderThumbnail, 2), 7);
    EXPECT_EQ(q(Field::canvasRootFolder), 1);
    EXPECT_EQ(fieldOf(db.get(), Field::canvasCurrentLayer), 2);
    EXPECT_EQ(q(Field::canvasId), 9);
    // A row whose value is 0 is told from a missing row.
    EXPECT_TRUE(q.find(Field::layerNext, 2).row);
    EXPECT_FALSE(q.find(Field::layerNext, 99).row);
    // Tables the document lacks read as 0 and are no failure.
    sql::Failures failures;
    EXPECT_EQ(fieldOf(db.get(), Field::mipmapBaseLevel, 5, &failures), 0);
    EXPECT_EQ(fieldOf(db.get(), Field::externalChunkRows, &failures), 0);
    EXPECT_FALSE(failures.any());
}

TEST(Tables, ListTestAndRemoveRowsById) {
    Db db(kRows);
    const IdList layers = allIds(db.get(), Table::layer);
    EXPECT_TRUE(layers.complete());
    EXPECT_EQ(layers.ids, (std::vector<int64_t>{1, 2, -3}));
    const IdList missing = allIds(db.get(), Table::mipmap);
    EXPECT_FALSE(missing.prepared);
    EXPECT_TRUE(missing.ids.empty());

    sql::Failures failures;
    EXPECT_TRUE(rowExists(db.get(), Table::layer, 2, failures));
    EXPECT_FALSE(rowExists(db.get(), Table::layer, -3, failures));  // negative: no row by the scalar rule
    EXPECT_FALSE(rowExists(db.get(), Table::mipmapInfo, 1, failures));

    RowRemover remove(db.get(), Table::offscreen);
    EXPECT_TRUE(remove(11));
    EXPECT_TRUE(remove(-4));  // a removal binds the id as given
    EXPECT_EQ(allIds(db.get(), Table::offscreen).ids, (std::vector<int64_t>{10}));
    RowRemover absent(db.get(), Table::mipmap);
    EXPECT_TRUE(absent(1));  // a table the document lacks is passed over
}

TEST(Tables, ColumnsInDeclarationOrder) {
    Db db(kRows);
    std::vector<std::string> columns;
    EXPECT_TRUE(tableColumns(db.get(), "Offscreen", columns));
    EXPECT_EQ(columns, (std::vector<std::string>{"MainId", "Attribute", "BlockData"}));
    EXPECT_TRUE(tableColumns(db.get(), "NoSuchTable", columns));
    EXPECT_TRUE(columns.empty());
}

// Attribute and BlockData are read as their bytes, blob or text alike.
TEST(OffscreenRows, ValuesOfEitherStorageClass) {
    Db db(kRows);
    sql::Failures failures;
    OffscreenValues v(db.get(), failures);
    EXPECT_EQ(v.attribute(10), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(v.attribute(11).empty());
    EXPECT_EQ(v.blockData(10), "ab");
    EXPECT_EQ(v.blockData(11), "cd");
    EXPECT_TRUE(v.blockData(-4).empty());  // the scalar rule
    EXPECT_TRUE(v.blockData(12).empty());
    EXPECT_FALSE(failures.any());

    // The reader's lookup binds the id as given.
    OffscreenStorage stored;
    EXPECT_EQ(offscreenStorage(db.get(), -4, stored), Stored::found);
    EXPECT_EQ(stored.blockData, "e");
    EXPECT_EQ(offscreenStorage(db.get(), 12, stored), Stored::none);
    Db empty("CREATE TABLE Other (x);");
    EXPECT_EQ(offscreenStorage(empty.get(), 10, stored), Stored::unavailable);
}

TEST(LayerTable, RowsAndFilterRecords) {
    Db db(kRows);
    std::vector<LayerRow> rows;
    std::string error;
    ASSERT_TRUE(readLayerRows(db.get(), rows, error));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].info.name.empty());
    EXPECT_TRUE(rows[0].info.isFolder && rows[0].info.isFilter && rows[0].info.hasMask);
    EXPECT_EQ(rows[0].firstChild, 2);
    EXPECT_EQ(rows[1].info.name, "a");
    EXPECT_EQ(rows[1].info.renderThumbnail, 7);

    std::vector<uint8_t> record;
    EXPECT_TRUE(filterLayerInfo(db.get(), 2, record));
    EXPECT_EQ(record.size(), 8u);
    EXPECT_FALSE(filterLayerInfo(db.get(), 1, record));   // NULL
    EXPECT_FALSE(filterLayerInfo(db.get(), -3, record));  // text, not a blob

    Db noLayers("CREATE TABLE Other (x);");
    EXPECT_FALSE(readLayerRows(noLayers.get(), rows, error));
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvel::db
