// Layer attributes, the 100% offscreen lookup, pixel replacement and stale
// thumbnails.
#include <libdeflate.h>

#include "orvel/blocks.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

// Exercises layer edits on a writer loaded with a small database and a chunk list, then reads both
// back to see what changed. The main fixture is schema() with chunks(), tied together by padded
// ids that the Offscreen rows hold in BlockData and the chunks carry as their id. A pixel edit
// goes from Layer through Mipmap and MipmapInfo to Offscreen, replaces the chunk named there and
// discards the layer's thumbnail chunk. Refused edits are checked for their error text and for
// leaving rows and chunks as they were.
std::string id(const char* short_) { return paddedId(short_); }

// Layer 2 is the complete case: mipmap 10 leads to info 20 and offscreen 100 (300 by 200), and
// NextIndex 21 leads to the half-size offscreen 101. Layers 3 to 8 each break that path at another
// point: no mipmap, grey planes, NULL BlockData, NULL Attribute, a three-byte Attribute, and a
// mipmap without a first level. Layer 9 uses offscreen 107 both as its level and, through
// thumbnail 31, as its thumbnail.
std::string schema() {
    const std::string a300 = hexBlob(attributeValue(300, 200));
    const std::string a150 = hexBlob(attributeValue(150, 100));
    // Has the same size as a300, so a refusal for layer 4 comes from the planes and not from the
    // dimensions.
    const std::string grey = hexBlob(attributeValue(300, 200, 1));
    // Offscreen 107 stores its id as TEXT while the other ids are cast to BLOB, so a lookup has to
    // accept both storage classes. Two LayerThumbnail columns contain NeedRefresh in exactly that
    // case; NeedREFRESHx differs in case only.
    return R"sql(
CREATE TABLE Layer (MainId INTEGER PRIMARY KEY, LayerName TEXT, LayerFolder INTEGER, LayerVisibility INTEGER,
  LayerOpacity INTEGER, LayerComposite INTEGER, LayerClip INTEGER, LayerRenderMipmap INTEGER,
  LayerRenderThumbnail INTEGER);
CREATE TABLE Mipmap (MainId INTEGER PRIMARY KEY, BaseMipmapInfo INTEGER, MipmapCount INTEGER);
CREATE TABLE MipmapInfo (MainId INTEGER PRIMARY KEY, Offscreen INTEGER, NextIndex INTEGER);
CREATE TABLE Offscreen (MainId INTEGER PRIMARY KEY, Attribute BLOB, BlockData BLOB);
CREATE TABLE LayerThumbnail (MainId INTEGER PRIMARY KEY, ThumbnailOffscreen INTEGER, "NeedRefresh" INTEGER,
  NeedREFRESHx INTEGER, "x""NeedRefresh]" INTEGER, Other INTEGER);
CREATE TABLE ExternalChunk (MainId INTEGER PRIMARY KEY, ExternalID TEXT, Offset INTEGER);
INSERT INTO Layer VALUES (1, 'root', 1, 1, 256, 0, 0, 0, 0);
INSERT INTO Layer VALUES (2, 'Paper', 0, 1, 256, 0, 0, 10, 30);
INSERT INTO Layer VALUES (3, 'Folder', 1, 1, 256, 0, 0, 0, 0);
INSERT INTO Layer VALUES (4, 'Grey', 0, 1, 256, 0, 0, 11, 0);
INSERT INTO Layer VALUES (5, 'NoChunk', 0, 1, 256, 0, 0, 12, 0);
INSERT INTO Layer VALUES (6, 'NoAttr', 0, 1, 256, 0, 0, 13, 0);
INSERT INTO Layer VALUES (7, 'BadAttr', 0, 1, 256, 0, 0, 14, 0);
INSERT INTO Layer VALUES (8, 'NoLevel', 0, 1, 256, 0, 0, 15, 0);
INSERT INTO Layer VALUES (9, 'Shared', 0, 1, 256, 0, 0, 16, 31);
INSERT INTO Mipmap VALUES (10, 20, 2), (11, 22, 1), (12, 23, 1), (13, 24, 1), (14, 25, 1), (15, 0, 1), (16, 26, 1);
INSERT INTO MipmapInfo VALUES (20, 100, 21), (21, 101, 0), (22, 103, 0), (23, 104, 0), (24, 105, 0),
  (25, 106, 0), (26, 107, 0);
INSERT INTO Offscreen VALUES (100, )sql" +
           a300 + ", CAST('" + id("extrnlidL0") + R"sql(' AS BLOB));
INSERT INTO Offscreen VALUES (101, )sql" +
           a150 + ", CAST('" + id("extrnlidL1") + R"sql(' AS BLOB));
INSERT INTO Offscreen VALUES (102, X'00', CAST(')sql" +
           id("extrnlidT") + R"sql(' AS BLOB));
INSERT INTO Offscreen VALUES (103, )sql" +
           grey + ", CAST('" + id("extrnlidG") + R"sql(' AS BLOB));
INSERT INTO Offscreen VALUES (104, )sql" +
           a300 + R"sql(, NULL);
INSERT INTO Offscreen VALUES (105, NULL, NULL);
INSERT INTO Offscreen VALUES (106, X'000102', NULL);
INSERT INTO Offscreen VALUES (107, )sql" +
           a300 + ", '" + id("extrnlidS") + R"sql(');
INSERT INTO LayerThumbnail VALUES (30, 102, 0, 0, 0, 0), (31, 107, 0, 0, 0, 0);
)sql";
}

// Each chunk holds one distinct byte, so a replaced or moved chunk shows at once. The grey layer's
// id, extrnlidG, has no chunk here.
std::vector<std::pair<std::string, Bytes>> chunks() {
    return {{"extrnlidL0", Bytes{1}}, {"extrnlidL1", Bytes{2}}, {"extrnlidT", Bytes{3}}, {"extrnlidS", Bytes{4}}};
}

// Cuts the zero padding off each id by searching for '0' from index 8, just past the eight letters
// of "extrnlid". The id for L0 therefore comes out as "extrnlidL", its own zero being cut too,
// while L1 stays "extrnlidL1".
std::vector<std::string> chunkIds(const OrvelWriter& w) {
    std::vector<std::string> out;
    for (const auto& c : w.chunks()) out.push_back(c.id.substr(0, c.id.find('0', 8)));
    return out;
}

// Joins name, opacity, visibility, composite, clip and folder in that order. In SQLite a NULL
// operand makes the whole concatenation NULL, so the columns must all hold values.
std::string layerRow(sqlite3* db, int64_t layer) {
    return one(db, "SELECT LayerName || '|' || LayerOpacity || '|' || LayerVisibility || '|' || LayerComposite || '|' "
                   "|| LayerClip || '|' || LayerFolder FROM Layer WHERE MainId=" + std::to_string(layer));
}

// An edit with no field set succeeds and changes nothing. An empty name counts as given and is
// written, unlike a name left unset, and the third edit keeps the 200 and 0 written by the second.
TEST(SetLayerAttr, WritesGivenFieldsOnly) {
    LoadedWriter d(schema(), chunks());
    LayerAttr a;
    EXPECT_TRUE(d.writer.setLayerAttr(2, a));
    EXPECT_EQ(layerRow(d.db(), 2), "Paper|256|1|0|0|0");
    a.opacity = 200;
    a.visible = 0;
    a.name = "";
    EXPECT_TRUE(d.writer.setLayerAttr(2, a));
    EXPECT_EQ(layerRow(d.db(), 2), "|200|0|0|0|0");
    LayerAttr b;
    b.composite = 3;
    b.clipping = 1;
    b.folder = 1;
    b.name = "Ink \"quoted\" ]";
    EXPECT_TRUE(d.writer.setLayerAttr(2, b));
    EXPECT_EQ(layerRow(d.db(), 2), "Ink \"quoted\" ]|200|0|3|1|1");
}

TEST(SetLayerAttr, UnknownOrNegativeLayer) {
    LoadedWriter d(schema(), chunks());
    LayerAttr a;
    a.opacity = 1;
    for (int64_t layer : {int64_t(99), int64_t(-2)}) {
        EXPECT_FALSE(d.writer.setLayerAttr(layer, a));
        EXPECT_EQ(d.writer.error(), "no such layer");
    }
}

// This table has no LayerVisibility, so the edit fails on that field. The opacity must still read
// 256 and not 10, because an edit is applied as a whole or not at all.
TEST(SetLayerAttr, MissingColumnUndoesTheFieldsBeforeIt) {
    LoadedWriter d("CREATE TABLE Layer (MainId INTEGER PRIMARY KEY, LayerName TEXT, LayerOpacity INTEGER);"
                   "INSERT INTO Layer VALUES (2, 'Paper', 256);");
    LayerAttr a;
    a.opacity = 10;
    a.visible = 1;
    EXPECT_FALSE(d.writer.setLayerAttr(2, a));
    EXPECT_EQ(d.writer.error(), "no such column: LayerVisibility");
    EXPECT_EQ(one(d.db(), "SELECT LayerOpacity FROM Layer"), "256");
}

// Returns the offscreen id, the raw Attribute bytes and their parsed form together. A 300 by 200
// level in 256-pixel blocks needs 2 columns and 1 row, hence two block sizes.
TEST(TopOffscreenOf, FindsTheFullSizeLevel) {
    LoadedWriter d(schema(), chunks());
    int64_t offscreen = 0;
    Bytes bytes;
    OffscreenAttr attr;
    ASSERT_TRUE(d.writer.topOffscreenOf(2, offscreen, bytes, attr));
    EXPECT_EQ(offscreen, 100);
    EXPECT_EQ(bytes, attributeValue(300, 200));
    EXPECT_EQ(attr.width, 300u);
    EXPECT_EQ(attr.block_sizes.size(), 2u);
}

// One refused edit: the layer id refers to a row of schema(), the size is what the caller claims
// for its pixels, and the name only labels the test case.
struct PixelFailure {
    const char* name;
    int64_t layer;
    uint32_t width, height;
    const char* error;
};

class SetPixelsRefuses : public ::testing::TestWithParam<PixelFailure> {};

TEST_P(SetPixelsRefuses, AndChangesNothing) {
    const auto& c = GetParam();
    LoadedWriter d(schema(), chunks());
    // Snapshots every Attribute and refresh flag, so a change to some other layer's rows would be
    // noticed as well.
    const std::string attrs = one(d.db(), "SELECT group_concat(hex(Attribute)) FROM Offscreen");
    const std::string flags = one(d.db(), "SELECT group_concat(\"NeedRefresh\") FROM LayerThumbnail");
    const Bytes px(size_t(c.width) * c.height * 4, 255);
    EXPECT_FALSE(d.writer.setPixels(c.layer, px.data(), c.width, c.height));
    EXPECT_EQ(d.writer.error(), c.error);
    EXPECT_EQ(one(d.db(), "SELECT group_concat(hex(Attribute)) FROM Offscreen"), attrs);
    EXPECT_EQ(one(d.db(), "SELECT group_concat(\"NeedRefresh\") FROM LayerThumbnail"), flags);
    // The thumbnail's chunk must survive too: a refused edit may not discard it first and fail
    // afterwards.
    EXPECT_EQ(chunkIds(d.writer), (std::vector<std::string>{"extrnlidL", "extrnlidL1", "extrnlidT", "extrnlidS"}));
}

// The exchanged size, 200 by 300, has as many pixels as 300 by 200, so comparing areas or buffer
// lengths would not catch it. The last case has a good attribute and a matching size and fails on
// the missing id alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetPixelsRefuses,
    ::testing::Values(PixelFailure{"folder", 3, 300, 200, "layer has no render mipmap"},
                      PixelFailure{"missing_layer", 99, 300, 200, "layer has no render mipmap"},
                      PixelFailure{"no_level", 8, 300, 200, "no 100% mipmap level"},
                      PixelFailure{"no_attribute", 6, 300, 200, "offscreen has no Attribute"},
                      PixelFailure{"bad_attribute", 7, 300, 200, "cannot parse Attribute"},
                      PixelFailure{"grey_planes", 4, 300, 200, "only RGBA planes supported"},
                      PixelFailure{"exchanged_size", 2, 200, 300, "pixel size does not match the 100% mipmap"},
                      PixelFailure{"no_block_data", 5, 300, 200, "offscreen has no BlockData id"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetPixels, ReplacesTheLevelChunkAndDropsTheThumbnail) {
    LoadedWriter d(schema(), chunks());
    Bytes px(300 * 200 * 4, 0);
    // Alpha 255 makes both blocks visible, so they are stored with data instead of as empty
    // 104-byte records. Red steps by 4 and repeats every 64 pixels.
    for (size_t i = 0; i < px.size(); i += 4) { px[i] = uint8_t(i); px[i + 3] = 255; }
    ASSERT_TRUE(d.writer.setPixels(2, px.data(), 300, 200)) << d.writer.error();
    // The level keeps its chunk id and place; the thumbnail's chunk is gone;
    // the smaller level is untouched.
    EXPECT_EQ(chunkIds(d.writer), (std::vector<std::string>{"extrnlidL", "extrnlidL1", "extrnlidS"}));
    const Bytes& payload = d.writer.chunks()[0].data;
    EXPECT_GT(payload.size(), 200u);
    EXPECT_EQ(d.writer.chunks()[1].data, Bytes{2});
    // Attribute sizes now describe the new records.
    int64_t offscreen = 0;
    Bytes bytes;
    OffscreenAttr attr;
    ASSERT_TRUE(d.writer.topOffscreenOf(2, offscreen, bytes, attr));
    ASSERT_EQ(attr.block_sizes.size(), 2u);
    // The payload is the two block records plus the trailers: a 38-byte status head and a 42-byte
    // checksum head, each followed by two 4-byte entries.
    EXPECT_EQ(uint64_t(attr.block_sizes[0]) + attr.block_sizes[1] + 38 + 8 + 42 + 8, payload.size());
    // A record opens with its own length, so the first four bytes of the payload must equal the
    // first size in the attribute.
    EXPECT_EQ(detail::be32(payload.data()), attr.block_sizes[0]);
    EXPECT_EQ(one(d.db(), "SELECT hex(Attribute) FROM Offscreen WHERE MainId=101"),
              one(d.db(), "SELECT hex(" + hexBlob(attributeValue(150, 100)) + ")"));
    // Only the exact-case refresh flags of the thumbnail's row are set.
    EXPECT_EQ(one(d.db(), "SELECT \"NeedRefresh\" || NeedREFRESHx || \"x\"\"NeedRefresh]\" || Other FROM "
                          "LayerThumbnail WHERE MainId=30"),
              "500500");
    EXPECT_EQ(one(d.db(), "SELECT typeof(BlockData) FROM Offscreen WHERE MainId=102"), "blob");
}

// Offscreen 107 is level and thumbnail at once. Discarding the thumbnail's chunk as usual would
// throw away the pixels just written.
TEST(SetPixels, ThumbnailSharingTheLevelsChunkKeepsTheNewBlocks) {
    LoadedWriter d(schema(), chunks());
    const Bytes px(300 * 200 * 4, 200);
    ASSERT_TRUE(d.writer.setPixels(9, px.data(), 300, 200)) << d.writer.error();
    ASSERT_EQ(chunkIds(d.writer).back(), "extrnlidS");
    EXPECT_GT(d.writer.chunks().back().data.size(), 104u);
}

// The id comes from the database row, so a chunk absent from the list is created under it. The
// thumbnail chunk goes, leaving one chunk of two empty records (208 bytes) and the trailers (46
// and 50).
TEST(SetPixels, AddsTheChunkWhenTheListLacksIt) {
    LoadedWriter d(schema(), {{"extrnlidT", Bytes{3}}});
    const Bytes px(300 * 200 * 4, 0);
    ASSERT_TRUE(d.writer.setPixels(2, px.data(), 300, 200)) << d.writer.error();
    ASSERT_EQ(d.writer.chunks().size(), 1u);
    EXPECT_EQ(d.writer.chunks()[0].id, id("extrnlidL0"));
    EXPECT_EQ(d.writer.chunks()[0].data.size(), 208u + 46 + 50);
}

// Having no thumbnail, or no such layer, returns false but sets no error. The second database has
// no refresh columns at all, and dropping the chunk still succeeds there.
TEST(DropThumbnail, WithoutThumbnailOrFlags) {
    LoadedWriter d(schema(), chunks());
    EXPECT_FALSE(d.writer.dropThumbnail(4));
    EXPECT_FALSE(d.writer.dropThumbnail(99));
    EXPECT_EQ(d.writer.error(), "");
    LoadedWriter plain("CREATE TABLE Layer (MainId INTEGER, LayerRenderThumbnail INTEGER);"
                       "CREATE TABLE LayerThumbnail (MainId INTEGER, ThumbnailOffscreen INTEGER);"
                       "CREATE TABLE Offscreen (MainId INTEGER, BlockData BLOB);"
                       "INSERT INTO Layer VALUES (2, 30); INSERT INTO LayerThumbnail VALUES (30, 5);"
                       "INSERT INTO Offscreen VALUES (5, '" + id("extrnlidT") + "');",
                       {{"extrnlidT", Bytes{3}}});
    EXPECT_TRUE(plain.writer.dropThumbnail(2));
    EXPECT_TRUE(plain.writer.chunks().empty());
}

// A writer that was never loaded answers with the same messages as a loaded one whose rows are not
// found.
TEST(EditsOnAnUnloadedWriter, ReportTheirOwnMessages) {
    OrvelWriter w;
    EXPECT_FALSE(w.setLayerAttr(1, LayerAttr{}));
    EXPECT_EQ(w.error(), "no such layer");
    const uint8_t px[4] = {};
    EXPECT_FALSE(w.setPixels(1, px, 1, 1));
    EXPECT_EQ(w.error(), "layer has no render mipmap");
    EXPECT_FALSE(w.dropThumbnail(1));
}

}  // namespace
}  // namespace orvel::testing
