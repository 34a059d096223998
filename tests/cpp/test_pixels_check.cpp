// The block self-check: counters, anomaly lines and the exact report text.
#include "test_pixels_support.hpp"

namespace orvel::testing::px {
namespace {

// Cases store their rows under this layer id, run the document through check() and compare the
// whole report with text that summary() builds, so one changed byte fails them.
constexpr int64_t kLayer = 2;

std::string check(const Doc& doc, bool& ok) {
    Loaded l(doc);
    EXPECT_TRUE(l.ok);
    // The stale text shows that checkAll replaces the string: if it appended, the exact comparison
    // in the caller would fail. The second call passes no report and must reach the same verdict.
    std::string report = "old text";
    ok = l.file.checkAll(&report);
    EXPECT_EQ(l.file.checkAll(nullptr), ok);
    return report;
}

// The summary line with its five numbers.
std::string summary(int offscreens, int withPixels, int blocks, int pixelBlocks, int anomalies) {
    return "  Offscreen " + std::to_string(offscreens) + " 行 / 実体あり " + std::to_string(withPixels) +
           " / ブロック " + std::to_string(blocks) + " (画素あり " + std::to_string(pixelBlocks) + ") / 異常 " +
           std::to_string(anomalies) + "\n";
}

TEST(SelfCheck, SummaryLineIsByteExact) {
    // Spelling out the UTF-8 bytes keeps this check independent of how the compiler reads the
    // Japanese literals in summary(), which the other cases rely on.
    EXPECT_EQ(summary(3, 2, 10, 4, 0),
              "  Offscreen 3 \xE8\xA1\x8C / \xE5\xAE\x9F\xE4\xBD\x93\xE3\x81\x82\xE3\x82\x8A 2 / "
              "\xE3\x83\x96\xE3\x83\xAD\xE3\x83\x83\xE3\x82\xAF 10 (\xE7\x94\xBB\xE7\xB4\xA0\xE3\x81\x82"
              "\xE3\x82\x8A 4) / \xE7\x95\xB0\xE5\xB8\xB8 0\n");
}

TEST(SelfCheck, SoundDocument) {
    // Root offscreen 1 (no blocks) and offscreen 50 with one block of data and one empty block.
    Doc doc(512, 256);
    Attr a;
    a.width = 512;
    a.cols = 2;
    doc.blocks(50, kLayer, a, {record({.index = 0, .raw = solid(1, 2, 3, 4)}), record({.index = 1})});
    doc.layer(kLayer, 50);
    bool ok = false;
    // The empty block counts as a block but not as one with pixels, and an empty block adds no
    // anomaly by itself.
    EXPECT_EQ(check(doc, ok), summary(2, 1, 2, 1, 0));
    EXPECT_TRUE(ok);
}

TEST(SelfCheck, EveryAnomalyKind) {
    Doc doc(768, 256);
    Attr a;
    a.width = 768;
    a.cols = 3;
    // Block 0 decodes; block 1 is an empty record of 108 bytes (size field and list agree);
    // block 2 carries a wrong index.
    Bytes padded = record({.index = 1, .sizeField = 108});
    // The padding makes the real length match the size field, so the length of 108 is the block's
    // only fault.
    padded.resize(108, 0);
    doc.blocks(50, kLayer, a,
               {record({.index = 0, .raw = solid(1, 2, 3, 4)}), padded,
                record({.index = 2, .raw = solid(1, 2, 3, 4), .indexField = 7})});
    doc.layer(kLayer, 50);
    doc.sql("INSERT INTO Offscreen VALUES (60, X'0011', NULL, 2, 1);");  // unparsable attribute
    bool ok = true;
    // Offscreens 1, 50 and 60 all count. Block 2 fails to decode, so it is one of the three blocks
    // but not one with pixels. Each anomaly adds one line and one to the last number.
    EXPECT_EQ(check(doc, ok),
              "  空ブロックのサイズが 104 でない: offscreen 50 block 1 size 108\n"
              "  ブロック展開失敗: offscreen 50 block 2\n"
              "  Attribute のパース失敗: offscreen 60\n" +
                  summary(3, 1, 3, 1, 3));
    EXPECT_FALSE(ok);
}

TEST(SelfCheck, BlocksWithPixelsAreNeverHeldTo104) {
    Doc doc(256, 256);
    doc.blocks(50, kLayer, {}, {record({.index = 0, .raw = solid(1, 2, 3, 4)})});
    doc.layer(kLayer, 50);
    bool ok = false;
    EXPECT_EQ(check(doc, ok), summary(2, 1, 1, 1, 0));
    EXPECT_TRUE(ok);
}

TEST(SelfCheck, MissingChunkCountsTheOffscreenOnly) {
    Doc doc(256, 256);
    Attr a;
    a.sizes = {104};
    // No chunk is stored for external id 77, so the offscreen is counted but adds no body, blocks
    // or anomaly.
    doc.offscreen(50, kLayer, attribute(a), externalId(77));
    doc.layer(kLayer, 50);
    bool ok = false;
    EXPECT_EQ(check(doc, ok), summary(2, 0, 0, 0, 0));
    EXPECT_TRUE(ok);
}

TEST(SelfCheck, EmptyTableAndNoTable) {
    Doc doc(16, 16);
    // The root's row goes too, so even the first number is 0; an empty table still passes.
    doc.sql("DELETE FROM Offscreen;");
    bool ok = false;
    EXPECT_EQ(check(doc, ok), summary(0, 0, 0, 0, 0));
    EXPECT_TRUE(ok);

    Doc none(16, 16);
    none.sql("DROP TABLE Offscreen;");
    Loaded l(none);
    ASSERT_TRUE(l.ok);
    std::string report = "untouched";
    // False has two meanings here: with a written report it means anomalies, and with the string
    // left as it was it means there was no table to check.
    EXPECT_FALSE(l.file.checkAll(&report));
    EXPECT_EQ(report, "untouched");
}

}  // namespace
}  // namespace orvel::testing::px
