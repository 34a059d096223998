// The chunk walk: layout errors, lying lengths and in-place database opening.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "orvel/orvel_file.hpp"

namespace orvel {
namespace {

using testing::Bytes;

// Builds a small valid container in memory, then cuts, alters or rebuilds it by hand and checks
// how the reader copes. The bytes go in through loadFromMemory, and after a failure the text in
// error() tells which layout check stopped the walk over the chunks. Tests of lying lengths write
// the 24-byte file header and a chunk's tag and length themselves, because they need a length that
// disagrees with the bytes present. The last test reuses one reader, since a failed load must drop
// the previous document.
Bytes minimal() { return testing::container(testing::databaseImage(testing::kMinimalSchema)); }

TEST(ContainerReader, LoadsMinimalDocument) {
    Bytes doc = minimal();
    OrvelFile f;
    ASSERT_TRUE(f.loadFromMemory(doc.data(), int64_t(doc.size()))) << f.error();
    EXPECT_EQ(f.resolution(), 350.0);
    ASSERT_EQ(f.layers().size(), 1u);
    EXPECT_EQ(f.layers()[0].name, "Paper");
    // No root mipmap: the pixel size falls back to the Canvas row.
    EXPECT_EQ(f.pixelWidth(), 300);
    EXPECT_EQ(f.pixelHeight(), 200);
}

TEST(ContainerReader, RejectsShortAndForeignFiles) {
    Bytes doc = minimal();
    OrvelFile f;
    EXPECT_FALSE(f.loadFromMemory(doc.data(), 63));
    EXPECT_EQ(f.error(), "not a .orvel file");
    doc[0] = 'X';
    EXPECT_FALSE(f.loadFromMemory(doc.data(), int64_t(doc.size())));
    EXPECT_EQ(f.error(), "not a .orvel file");
}

TEST(ContainerReader, ExternalChunkHeaderPastTheEndIsDamaged) {
    Bytes doc;
    testing::appendTag(doc, "VXFCHUNK");
    detail::appendBe64(doc, 0);
    detail::appendBe64(doc, 24);
    testing::appendChunk(doc, "CHNKHead", Bytes(24, 0));
    testing::appendTag(doc, "CHNKExta");
    // Only 20 bytes follow a stated length of 100, so the length is wrong as well, but the error
    // must name the header that cannot be read.
    detail::appendBe64(doc, 100);
    doc.resize(doc.size() + 20, 0);  // fewer than the 72 fixed bytes
    OrvelFile f;
    EXPECT_FALSE(f.loadFromMemory(doc.data(), int64_t(doc.size())));
    EXPECT_EQ(f.error(), "damaged file: external chunk header truncated");
}

TEST(ContainerReader, LengthThatOverflowsIsDamaged) {
    // The payload starts at 24 + 16 = 40, and each length wraps when added to that in 64 bits:
    // 2^64-1 gives 39, 2^64-39 gives 1, and 2^64-16 gives 24, the start of this same chunk, where
    // a walk without an overflow check would loop forever.
    for (uint64_t length : {~uint64_t(0), ~uint64_t(0) - 15, ~uint64_t(0) - 38}) {
        for (const char* tag : {"CHNKHead", "CHNKSQLi"}) {
            Bytes doc;
            testing::appendTag(doc, "VXFCHUNK");
            detail::appendBe64(doc, 0);
            detail::appendBe64(doc, 24);
            testing::appendTag(doc, tag);
            detail::appendBe64(doc, length);
            doc.resize(128, 0);
            OrvelFile f;
            EXPECT_FALSE(f.loadFromMemory(doc.data(), int64_t(doc.size()))) << tag << " " << length;
            EXPECT_NE(f.error().find("damaged file"), std::string::npos) << f.error();
        }
    }
}

TEST(ContainerReader, HeadLengthPastTheEndEndsTheWalk) {
    Bytes doc;
    testing::appendTag(doc, "VXFCHUNK");
    detail::appendBe64(doc, 0);
    detail::appendBe64(doc, 24);
    testing::appendTag(doc, "CHNKHead");
    // 2^63 plus the offset 40 does not wrap, but it is negative when read as int64_t. The walk has
    // to end there as at the end of the file, so the missing database is reported instead of
    // damage.
    detail::appendBe64(doc, uint64_t(1) << 63);
    doc.resize(128, 0);
    OrvelFile f;
    EXPECT_FALSE(f.loadFromMemory(doc.data(), int64_t(doc.size())));
    EXPECT_EQ(f.error(), "no CHNKSQLi chunk");
}

TEST(ContainerReader, DatabaseChunkPastTheEndIsDamaged) {
    Bytes doc = minimal();
    // Cut inside the database payload.
    Bytes cut(doc.begin(), doc.end() - 100);
    OrvelFile f;
    EXPECT_FALSE(f.loadFromMemory(cut.data(), int64_t(cut.size())));
    EXPECT_EQ(f.error(), "damaged file: database chunk extends past the end");
}

// Every truncation and every single-byte change of the container fields must
// load or fail cleanly; the sanitizer build turns any stray read into a failure.
TEST(ContainerReader, SurvivesEveryTruncation) {
    Bytes doc = minimal();
    for (size_t n = 0; n <= doc.size(); n += (n < 256 ? 1 : 97)) {
        // The prefix is copied into a vector of exactly n bytes, so a read past the cut leaves the
        // allocation and the sanitizer sees it. Lengths 0 to 256 are all tried, then every 97th.
        Bytes cut(doc.begin(), doc.begin() + long(n));
        OrvelFile f;
        if (!f.loadFromMemory(cut.data(), int64_t(cut.size()))) EXPECT_FALSE(f.error().empty());
    }
}

TEST(ContainerReader, SurvivesByteFlipsInChunkHeads) {
    const Bytes doc = minimal();
    std::vector<size_t> positions;
    for (size_t i = 0; i < 64; ++i) positions.push_back(i);
    const size_t sqli = 24 + 16 + 16;
    for (size_t i = 0; i < 16; ++i) positions.push_back(sqli + i);
    for (size_t pos : positions) {
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xff), uint8_t(0x80), uint8_t(0x01)}) {
            Bytes d = doc;
            d[pos] = v;
            OrvelFile f;
            if (!f.loadFromMemory(d.data(), int64_t(d.size()))) EXPECT_FALSE(f.error().empty());
        }
    }
}

TEST(ContainerReader, ReloadReplacesEverything) {
    Bytes doc = minimal();
    OrvelFile f;
    ASSERT_TRUE(f.loadFromMemory(doc.data(), int64_t(doc.size())));
    EXPECT_FALSE(f.load("/nonexistent/path.orvel"));
    EXPECT_EQ(f.error(), "cannot open/map file");
    EXPECT_TRUE(f.layers().empty());
    EXPECT_EQ(f.resolution(), 72.0);
    ASSERT_TRUE(f.loadFromMemory(doc.data(), int64_t(doc.size())));
    EXPECT_EQ(f.error(), "cannot open/map file");  // a success keeps the last failure's text
}

}  // namespace
}  // namespace orvel
