// The writer's container side: bounded loading, saving (crash-safe), the
// ExternalChunk table and external ids.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>

#include "orvel/orvel_file.hpp"
#include "test_writer_support.hpp"

namespace orvel::testing {
namespace {

using detail::appendBe64;
using detail::be64;

// ExternalID has TEXT affinity, so a number inserted there is stored as text while a blob stays a
// blob. MainId is the rowid, so an INSERT that leaves it out gets one assigned.
constexpr const char* kChunkTable = R"sql(
CREATE TABLE ExternalChunk (MainId INTEGER PRIMARY KEY, ExternalID TEXT, Offset INTEGER);
CREATE TABLE Offscreen (MainId INTEGER PRIMARY KEY, BlockData BLOB);
)sql";

// The image has both tables but no rows, so rows found after a save were put there by the writer.
Bytes smallDb() { return databaseImage(kChunkTable); }

// Layout is an 8-byte tag, the total size as 8 big-endian bytes, then the header length: 24 bytes.
// The size stays 0 until fixSize is called. A longer headerLength, such as 32, adds zero padding.
Bytes header(uint64_t headerLength = 24) {
    Bytes out;
    appendTag(out, "VXFCHUNK");
    appendBe64(out, 0);
    appendBe64(out, headerLength);
    out.resize(headerLength, 0);
    return out;
}

// Bytes 8 to 15 hold the size of the whole file, so this must run after the last chunk is
// appended.
void fixSize(Bytes& b) { detail::putBe64(b.data() + 8, b.size()); }

// An external chunk head whose data-length field says `dataLength`, followed
// by `present` real bytes.
Bytes lyingExta(uint64_t dataLength, size_t present) {
    // A whole external chunk head takes 72 bytes: tag 8, chunk length 8, id length 8, id 40, data
    // length 8. The chunk length counts what follows it, hence dataLength + 8 + 40 + 8. Both
    // length fields follow the claimed dataLength, so they agree with each other and disagree only
    // with the bytes present.
    Bytes out;
    appendTag(out, "CHNKExta");
    appendBe64(out, dataLength + 56);
    appendBe64(out, 40);
    const std::string id = paddedId("extrnlidLIE");
    out.insert(out.end(), id.begin(), id.end());
    appendBe64(out, dataLength);
    out.resize(out.size() + present, 0x5A);
    return out;
}

// Ends at byte 56: the 24-byte header, then a head chunk of 16 bytes of tag and length and 16 of
// data. The cases append the chunk they want to damage at that position.
Bytes headThenDb() {
    Bytes b = header();
    appendChunk(b, "CHNKHead", Bytes(16, 0));
    return b;
}

// make is a plain function pointer, so the lambdas in the table cannot capture. name becomes part
// of the test's name and must be unique and made of letters, digits and underscores.
struct LoadCase {
    const char* name;
    Bytes (*make)();
    const char* error;
};

// The first argument is taken by value, so the caller's bytes stay as they were and a temporary
// can be extended in place.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The lengths sit on the borders of the checks. 63 bytes are too few for a document, while 64 get
// as far as reading a tag. The external chunk claiming 100 bytes has 99. A claim of 2^63 does not
// wrap but would be negative as a signed number. A claim of 2^64 - 101 gives a chunk length of
// 2^64 - 45, and its end, 56 + 16 + that length, wraps round to 27, which a plain comparison with
// the file size would accept.
const LoadCase kLoadCases[] = {
    {"empty_file", [] { return Bytes(); }, "not a .orvel file"},
    {"short_file", [] { Bytes b = header(); b.resize(63, 0); return b; }, "not a .orvel file"},
    {"wrong_signature", [] { Bytes b = container(smallDb()); b[0] = 'W'; return b; }, "not a .orvel file"},
    {"unknown_tag",
     [] {
         // A complete database follows the unknown chunk, so the tag alone is the reason for the
         // refusal.
         Bytes b = headThenDb();
         appendChunk(b, "CHNKWhat", Bytes(4, 1));
         appendChunk(b, "CHNKSQLi", smallDb());
         return b;
     },
     "unknown chunk"},
    {"zero_bytes_read_as_tag", [] { Bytes b = header(); b.resize(64, 0); return b; }, "unknown chunk"},
    {"no_database", [] { Bytes b = headThenDb(); appendTag(b, "CHNKFoot"); appendBe64(b, 0); return b; },
     "no CHNKSQLi chunk"},
    {"empty_database", [] { Bytes b = headThenDb(); appendChunk(b, "CHNKSQLi", {}); b.resize(80, 0); return b; },
     "no CHNKSQLi chunk"},
    {"header_length_past_end", [] { Bytes b = container(smallDb()); detail::putBe64(b.data() + 16, 1u << 30); return b; },
     "no CHNKSQLi chunk"},
    {"head_past_end",
     [] {
         // The head chunk claims 1000 bytes, but its data starts at 40 and the file ends at 80.
         // Padding to 80 keeps the file above the 64-byte minimum, so the short-file check does
         // not answer first.
         Bytes b = header();
         appendTag(b, "CHNKHead");
         appendBe64(b, 1000);
         b.resize(80, 0);
         return b;
     },
     "damaged file: head chunk extends past the end"},
    {"exta_head_truncated",
     [] {
         // The 72-byte chunk head loses its last 20 bytes, so the file ends inside the id and the
         // data length cannot be read.
         Bytes b = concat(headThenDb(), lyingExta(10, 0));
         b.erase(b.end() - 20, b.end());
         return b;
     },
     "damaged file: external chunk header truncated"},
    {"exta_data_past_end", [] { return concat(headThenDb(), lyingExta(100, 99)); },
     "damaged file: external chunk extends past the end"},
    {"exta_data_length_2_63", [] { return concat(headThenDb(), lyingExta(uint64_t(1) << 63, 8)); },
     "damaged file: external chunk extends past the end"},
    {"exta_data_length_wraps", [] { return concat(headThenDb(), lyingExta(~uint64_t(0) - 100, 8)); },
     "damaged file: chunk length overflows"},
    {"database_past_end",
     [] {
         // The database chunk claims 1048576 bytes and has 4096.
         Bytes b = headThenDb();
         appendTag(b, "CHNKSQLi");
         appendBe64(b, 1u << 20);
         b.resize(b.size() + 4096, 0);
         return b;
     },
     "damaged file: database chunk extends past the end"},
    {"database_length_wraps",
     [] {
         // The length is 2^64 - 9; adding just the 16 bytes of tag and length already wraps it to
         // 7.
         Bytes b = headThenDb();
         appendTag(b, "CHNKSQLi");
         appendBe64(b, ~uint64_t(0) - 8);
         b.resize(b.size() + 64, 0);
         return b;
     },
     "damaged file: chunk length overflows"},
};

// Each entry of kLoadCases becomes a test of its own, so one wrong message does not hide the
// others.
class LoadRefuses : public ::testing::TestWithParam<LoadCase> {};

// Every case goes through both ways of loading, which must agree on the message and leave no
// database open. After the failed load, save must answer "not loaded" and create no file.
TEST_P(LoadRefuses, WithItsMessageAndThenSavesNothing) {
    TempDir dir;
    const std::string path = dir.file("bad.orvel");
    writeBytes(path, GetParam().make());
    OrvelWriter w;
    EXPECT_FALSE(w.load(path.c_str()));
    EXPECT_EQ(w.error(), GetParam().error);
    EXPECT_EQ(w.db(), nullptr);
    EXPECT_EQ(w.save(dir.file("out.orvel").c_str()), 0);
    EXPECT_EQ(w.error(), "not loaded");
    EXPECT_FALSE(fs::exists(dir.file("out.orvel")));

    const Bytes bytes = GetParam().make();
    OrvelWriter fromMemory;
    EXPECT_FALSE(fromMemory.loadFromMemory(bytes.data(), bytes.size()));
    EXPECT_EQ(fromMemory.error(), GetParam().error);
    EXPECT_EQ(fromMemory.db(), nullptr);
}

// The case's own name replaces the default index, so a failure names the damaged part.
INSTANTIATE_TEST_SUITE_P(Cases, LoadRefuses, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Loading the bytes from memory gives the same document as loading the file.
TEST(WriterLoad, FromMemorySavesTheSameBytesAsFromTheFile) {
    // The two data sizes differ so that swapped chunks or wrong offsets would change the saved
    // bytes.
    LoadedWriter d(kChunkTable, {{"extrnlidA", Bytes(5000, 3)}, {"extrnlidB", Bytes(10, 4)}});
    Bytes bytes = readBytes(d.path);
    OrvelWriter fromMemory;
    ASSERT_TRUE(fromMemory.loadFromMemory(bytes.data(), bytes.size())) << fromMemory.error();
    // Wiping the buffer before the save makes any pointer kept into it show up as zeros in the
    // output.
    std::fill(bytes.begin(), bytes.end(), 0);  // the writer holds its own copy
    ASSERT_GT(d.writer.save(d.dir.file("a.orvel").c_str()), 0);
    ASSERT_GT(fromMemory.save(d.dir.file("b.orvel").c_str()), 0);
    EXPECT_EQ(readBytes(d.dir.file("a.orvel")), readBytes(d.dir.file("b.orvel")));
    // A null pointer is refused even with a length of 100, which is above the minimum size, so the
    // pointer has to be checked before any byte is read.
    EXPECT_FALSE(fromMemory.loadFromMemory(nullptr, 100));
    EXPECT_EQ(fromMemory.error(), "not a .orvel file");
}

// A directory can exist and even be opened, so it is tested apart from a missing path; both must
// give the same message.
TEST(WriterLoad, PathsThatAreNotReadableFiles) {
    TempDir dir;
    OrvelWriter w;
    EXPECT_FALSE(w.load(dir.file("missing.orvel").c_str()));
    EXPECT_EQ(w.error(), "cannot read file");
    EXPECT_FALSE(w.load(dir.path().c_str()));
    EXPECT_EQ(w.error(), "cannot read file");
}

TEST(WriterLoad, WrongSizeFieldIsAWarningAndSaveWritesTheRealSize) {
    TempDir dir;
    Bytes b = container(smallDb(), {{"extrnlidA", Bytes{1, 2, 3}}});
    // Overwrites the size field of an otherwise whole file, so the load has one thing to complain
    // about.
    detail::putBe64(b.data() + 8, 12345);
    writeBytes(dir.file("a.orvel"), b);
    OrvelWriter w;
    ASSERT_TRUE(w.load(dir.file("a.orvel").c_str()));
    EXPECT_EQ(w.error(), "warning: header size mismatch");
    EXPECT_EQ(w.errorCode(), ErrorCode::none);  // a warning, not a failure
    ASSERT_EQ(w.warnings().size(), 1u);
    // error() gives a fixed text, while the entry in warnings() also carries the size the file
    // claimed.
    EXPECT_NE(w.warnings()[0].find("12345"), std::string::npos) << w.warnings()[0];
    const int64_t n = w.save(dir.file("b.orvel").c_str());
    ASSERT_GT(n, 0);
    EXPECT_EQ(w.error(), "warning: header size mismatch");  // a successful save keeps it
    const Bytes out = readBytes(dir.file("b.orvel"));
    // save returns the number of bytes written, and the size field in the new file must equal it
    // rather than the 12345 that was loaded.
    EXPECT_EQ(int64_t(out.size()), n);
    EXPECT_EQ(be64(out.data() + 8), out.size());
}

// The same writer is used throughout, since the point is what one call leaves behind for the next.
// The flawed file is loaded a second time so that the failing save has a warning to replace.
TEST(WriterLoad, ALaterLoadClearsTheWarningAndAFailureReplacesIt) {
    TempDir dir;
    Bytes b = container(smallDb());
    detail::putBe64(b.data() + 8, 1);
    writeBytes(dir.file("a.orvel"), b);
    writeBytes(dir.file("ok.orvel"), container(smallDb()));
    OrvelWriter w;
    ASSERT_TRUE(w.load(dir.file("a.orvel").c_str()));
    ASSERT_TRUE(w.load(dir.file("ok.orvel").c_str()));
    EXPECT_EQ(w.error(), "");
    EXPECT_TRUE(w.warnings().empty());
    ASSERT_TRUE(w.load(dir.file("a.orvel").c_str()));
    EXPECT_EQ(w.save(dir.file("no/such/dir/x.orvel").c_str()), 0);
    EXPECT_EQ(w.error(), "cannot write file");
    EXPECT_EQ(w.errorCode(), ErrorCode::fileAccess);
}

// The kind next to each message, for callers that branch on it: each row
// is a failure of its own kind, on the reader or the writer.
TEST(ErrorCodes, EachFailureCarriesItsKind) {
    TempDir dir;
    // 100 bytes are enough to pass the minimum size, so it is the signature that gets this file
    // refused.
    writeBytes(dir.file("junk.orvel"), Bytes(100, 'x'));
    writeBytes(dir.file("ok.orvel"), container(smallDb()));
    {
        OrvelFile f;
        EXPECT_FALSE(f.load(dir.file("missing.orvel").c_str()));
        EXPECT_EQ(f.errorCode(), ErrorCode::fileAccess);
        EXPECT_FALSE(f.load(dir.file("junk.orvel").c_str()));
        EXPECT_EQ(f.errorCode(), ErrorCode::notADocument);
        EXPECT_EQ(f.error(), "not a .orvel file");
    }
    OrvelWriter w;
    // Saving comes before any load here, because later in the test the writer holds a document.
    EXPECT_EQ(w.save(dir.file("x.orvel").c_str()), 0);
    EXPECT_EQ(w.errorCode(), ErrorCode::notLoaded);
    EXPECT_FALSE(w.load(dir.file("missing.orvel").c_str()));
    EXPECT_EQ(w.errorCode(), ErrorCode::fileAccess);
    EXPECT_FALSE(w.load(dir.file("junk.orvel").c_str()));
    EXPECT_EQ(w.errorCode(), ErrorCode::notADocument);
    ASSERT_TRUE(w.load(dir.file("ok.orvel").c_str()));
    EXPECT_EQ(w.errorCode(), ErrorCode::none);
    // The document has no layer 99, so every call below fails. Setting one attribute gives the
    // call something to change.
    LayerAttr a;
    a.opacity = 1;
    EXPECT_FALSE(w.setLayerAttr(99, a));
    EXPECT_EQ(w.errorCode(), ErrorCode::refused);
    // The byte 0xFF cannot occur in UTF-8. The name's message is expected although layer 99 is
    // missing too, so the name is checked before the layer is looked up.
    a.name = "\xff";
    EXPECT_FALSE(w.setLayerAttr(99, a));
    EXPECT_EQ(w.error(), "layer name is not valid UTF-8");
    EXPECT_EQ(w.errorCode(), ErrorCode::refused);
    // A name check that passes leaves no trace on the failure that follows.
    a.name = "fine";
    EXPECT_FALSE(w.setLayerAttr(99, a));
    EXPECT_EQ(w.error(), "no such layer");
    EXPECT_EQ(w.errorCode(), ErrorCode::refused);
    EXPECT_FALSE(w.addLayer(99, "x", nullptr, 0, 0, 0, 0));
    EXPECT_EQ(w.error(), "template layer not found");
    EXPECT_EQ(w.errorCode(), ErrorCode::refused);
}

TEST(WriterSave, UnchangedDocumentKeepsChunksInOrderWithNewOffsets) {
    TempDir dir;
    Bytes src = header(24);
    // The head is filled with 0x11 so that the bytes a save rewrites stand out from those it must
    // copy.
    appendChunk(src, "CHNKHead", Bytes(40, 0x11));
    // Different lengths give the chunks different sizes, 75 and 82 bytes, so a swapped order would
    // show in the offsets.
    const Bytes dataA(10, 0xA1), dataB(3, 0xB2);
    // B is stored before A, so an output sorted by id would fail the test.
    appendExta(src, "extrnlidB", dataB);
    appendExta(src, "extrnlidA", dataA);
    // The table disagrees with the chunks in three ways: A has a stale offset, "gone" has no
    // chunk, and B has no row. The save must update, delete and insert.
    appendChunk(src, "CHNKSQLi", databaseImage(std::string(kChunkTable) +
                                               "INSERT INTO ExternalChunk (ExternalID, Offset) VALUES ('" +
                                               paddedId("extrnlidA") + "', 1), ('" + paddedId("gone") + "', 2);"));
    appendTag(src, "CHNKFoot");
    appendBe64(src, 7);  // a footer that claims bytes it does not have
    fixSize(src);
    writeBytes(dir.file("src.orvel"), src);
    OrvelWriter w;
    ASSERT_TRUE(w.load(dir.file("src.orvel").c_str())) << w.error();
    EXPECT_EQ(w.footerLength(), 7);
    const int64_t n = w.save(dir.file("out.orvel").c_str());
    ASSERT_GT(n, 0) << w.error();

    const Bytes out = readBytes(dir.file("out.orvel"));
    ASSERT_EQ(int64_t(out.size()), n);
    EXPECT_EQ(be64(out.data() + 8), out.size());
    EXPECT_EQ(be64(out.data() + 16), 24u);
    // Head at 24, then B at 80, then A at 80 + 72 + 3.
    EXPECT_EQ(std::string(out.begin() + 24, out.begin() + 32), "CHNKHead");
    // The database chunk starts at 237: 80, plus B with 72 + 3 bytes, plus A with 72 + 10.
    const uint64_t sqli = 80 + 75 + 82;
    // The head's data starts at 24 + 16 = 40. Its second 8 bytes, at 48, hold the position of the
    // database chunk and must follow when that moves; the bytes before and after must come through
    // unchanged.
    EXPECT_EQ(be64(out.data() + 40 + 8), sqli);
    EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 48), Bytes(8, 0x11));
    EXPECT_EQ(Bytes(out.begin() + 56, out.begin() + 80), Bytes(24, 0x11));
    EXPECT_EQ(std::string(out.begin() + 80, out.begin() + 88), "CHNKExta");
    EXPECT_EQ(std::string(out.begin() + 104, out.begin() + 144), paddedId("extrnlidB"));
    EXPECT_EQ(std::string(out.begin() + 155 + 24, out.begin() + 155 + 64), paddedId("extrnlidA"));
    EXPECT_EQ(std::string(out.begin() + sqli, out.begin() + sqli + 8), "CHNKSQLi");
    EXPECT_EQ(std::string(out.end() - 16, out.end() - 8), "CHNKFoot");
    EXPECT_EQ(be64(out.data() + out.size() - 8), 0u);  // always written as 0
    EXPECT_EQ(column(w.db(), "SELECT ExternalID || ':' || Offset FROM ExternalChunk ORDER BY Offset"),
              (std::vector<std::string>{paddedId("extrnlidB") + ":80", paddedId("extrnlidA") + ":155"}));
    // Ids must be stored as text: SQLite does not treat a blob as equal to a text with the same
    // bytes, so a later lookup by text would miss it.
    EXPECT_EQ(one(w.db(), "SELECT typeof(ExternalID) FROM ExternalChunk GROUP BY 1"), "text");
}

TEST(WriterSave, RemovedChunkLosesItsRowAndANewOneGetsOne) {
    LoadedWriter d(std::string(kChunkTable) + "INSERT INTO ExternalChunk (ExternalID, Offset) VALUES ('" +
                       paddedId("extrnlidA") + "', 1);",
                   {{"extrnlidA", Bytes{1}}});
    // Both changes are made before one save, so a deletion and an insertion have to work in the
    // same pass.
    d.writer.removeExternal(paddedId("extrnlidA"));
    d.writer.replaceExternal(paddedId("extrnlidN"), Bytes{1, 2});
    ASSERT_GT(d.writer.save(d.dir.file("out.orvel").c_str()), 0) << d.writer.error();
    EXPECT_EQ(column(d.db(), "SELECT ExternalID FROM ExternalChunk"), (std::vector<std::string>{paddedId("extrnlidN")}));
}

TEST(WriterSave, DuplicateRowsFailTheRowCount) {
    // Both rows carry the id of the one chunk, so neither is stale and neither is deleted. Two
    // rows remain for one chunk, and the save must stop before it creates the file.
    LoadedWriter d(std::string(kChunkTable) + "INSERT INTO ExternalChunk (ExternalID, Offset) VALUES ('" +
                       paddedId("extrnlidA") + "', 1), ('" + paddedId("extrnlidA") + "', 2);",
                   {{"extrnlidA", Bytes{1}}});
    EXPECT_EQ(d.writer.save(d.dir.file("out.orvel").c_str()), 0);
    EXPECT_EQ(d.writer.error(), "ExternalChunk rows 2 != chunks 1");
    EXPECT_FALSE(fs::exists(d.dir.file("out.orvel")));
}

// Rows are reached by rowid when that finds what the statements by id find;
// a trigger on the table (here one that does nothing) makes the writer use
// the statements by id. Both must leave the same table: every row of a
// recorded id updated (twice recorded: both), ids stored otherwise than as
// text left alone, dropped ids deleted, new ids inserted, once per chunk.
TEST(WriterSave, RowsByRowidOrByIdEndTheSame) {
    const std::string a = paddedId("extrnlidA"), b = paddedId("extrnlidB"), c = paddedId("extrnlidC"),
                      n = paddedId("extrnlidN");
    // Row 5 and row 12 name chunks that are not in the file. Row 9 holds B's id as a blob, and the
    // 42 of row 11 becomes the text '42' through the column's affinity.
    const std::string rows = "INSERT INTO ExternalChunk (MainId, ExternalID, Offset) VALUES (3, '" + a + "', 1), (5, '" +
                             paddedId("gone") + "', 2), (6, '" + a + "', 3), (9, CAST('" + b + "' AS BLOB), 4), " +
                             "(10, NULL, 5), (11, 42, 6), (12, '" + c + "', 7);";
    // N appears twice and has no row, so it must get two. B has no row as text, yet its blob row
    // keeps it from getting a new one.
    const std::vector<std::pair<std::string, Bytes>> chunks = {
        {"extrnlidB", Bytes{1}}, {"extrnlidA", Bytes{2, 2}}, {"extrnlidN", Bytes{3}}, {"extrnlidN", Bytes{4}}};
    const char* noop = "CREATE TRIGGER noop AFTER UPDATE ON ExternalChunk BEGIN SELECT 1; END;";
    std::vector<std::string> tables;
    for (const std::string& extra : {std::string(), std::string(noop)}) {
        LoadedWriter d(std::string(kChunkTable) + rows + extra, chunks);
        // The save fails because B's blob row and the NULL row remain: 6 rows for 4 chunks. The
        // changed rows stay in the open database after this failure, which is what lets the dump
        // below see them.
        EXPECT_EQ(d.writer.save(d.dir.file("out.orvel").c_str()), 0);
        EXPECT_EQ(d.writer.error(), "ExternalChunk rows 6 != chunks 4");
        // quote() tells text, blob and NULL apart. Without it a NULL id would turn its whole entry
        // into NULL, and group_concat would leave it out.
        const auto dump = column(d.db(), "SELECT group_concat(MainId || ':' || quote(ExternalID) || ':' || Offset, ' ') "
                                          "FROM (SELECT * FROM ExternalChunk ORDER BY MainId)");
        tables.push_back(dump.empty() ? "" : dump.front());
    }
    // B at 24+32=56, A at 56+73, N at 129+74 and again at 203+73. The NULL
    // row stays (deleting id '' finds no NULL), the text '42' goes.
    const std::string want = "3:'" + a + "':129 6:'" + a + "':129 9:" + hexBlob(Bytes(b.begin(), b.end())) +
                             ":4 10:NULL:5 13:'" + n + "':203 14:'" + n + "':276";
    // Each table is compared with the expected one, since comparing the two with each other would
    // miss an error they share.
    EXPECT_EQ(tables[0], want);
    EXPECT_EQ(tables[1], want);
}

TEST(WriterSave, StatementFailureReportsTheDatabaseAndRollsBack) {
    // Without the Offset column SQLite refuses the writer's statement, and its own message must
    // reach the caller.
    LoadedWriter d("CREATE TABLE ExternalChunk (MainId INTEGER PRIMARY KEY, ExternalID TEXT);",
                   {{"extrnlidA", Bytes{1}}});
    EXPECT_EQ(d.writer.save(d.dir.file("out.orvel").c_str()), 0);
    EXPECT_EQ(d.writer.error(), "table ExternalChunk has no column named Offset");
    // Nothing is left half done: another save fails the same way.
    EXPECT_EQ(d.writer.save(d.dir.file("out.orvel").c_str()), 0);
    EXPECT_EQ(d.writer.error(), "table ExternalChunk has no column named Offset");
}

TEST(WriterSave, HeaderLength32WritesNothingAndTouchesNoRow) {
    TempDir dir;
    // Loading accepts a header of 32 bytes, but saving does not, so the refusal is expected from
    // save.
    Bytes src = header(32);
    appendChunk(src, "CHNKHead", Bytes(16, 0));
    appendExta(src, "extrnlidA", Bytes{1});
    appendChunk(src, "CHNKSQLi", smallDb());
    fixSize(src);
    writeBytes(dir.file("src.orvel"), src);
    OrvelWriter w;
    ASSERT_TRUE(w.load(dir.file("src.orvel").c_str())) << w.error();
    // The target is the source file itself, so the unchanged bytes below show that it was not
    // replaced. The row count of 0 shows that the size check comes before the table is brought up
    // to date.
    EXPECT_EQ(w.save(dir.file("src.orvel").c_str()), 0);
    EXPECT_EQ(w.error(), "internal: binary section size mismatch");
    EXPECT_EQ(readBytes(dir.file("src.orvel")), src);
    EXPECT_EQ(one(w.db(), "SELECT COUNT(*) FROM ExternalChunk"), "0");
}

TEST(WriterSave, IdOfTheWrongLengthIsRefused) {
    LoadedWriter d(kChunkTable);
    // The id has 5 bytes where the chunk head has room for 40. replaceExternal reports nothing;
    // the mismatch comes out in the save, before a file exists.
    d.writer.replaceExternal("short", Bytes{1});
    EXPECT_EQ(d.writer.save(d.dir.file("out.orvel").c_str()), 0);
    EXPECT_EQ(d.writer.error(), "internal: binary section size mismatch");
}

TEST(WriterSave, NeverLoaded) {
    TempDir dir;
    OrvelWriter w;
    EXPECT_EQ(w.save(dir.file("x.orvel").c_str()), 0);
    EXPECT_EQ(w.error(), "not loaded");
}

TEST(WriterSave, OverTheLoadedFileKeepsPermissionsAndLeavesNoTemporary) {
    LoadedWriter d(kChunkTable, {{"extrnlidA", Bytes(1000, 7)}});
    // A file put in place of the old one has a mode of its own, so the old mode must be carried
    // over. 0640 is set explicitly to have a known value to find again.
    ASSERT_EQ(::chmod(d.path.c_str(), 0640), 0);
    ASSERT_GT(d.writer.save(d.path.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Listing the whole directory catches a temporary under whatever name.
    EXPECT_EQ(d.dir.names(), (std::vector<std::string>{"doc.orvel"}));
    OrvelWriter again;
    EXPECT_TRUE(again.load(d.path.c_str()));
    EXPECT_EQ(again.chunks().size(), 1u);
}

TEST(WriterSave, ThroughASymlinkReplacesTheFileItNames) {
    LoadedWriter d(kChunkTable);
    const std::string link = d.dir.file("link.orvel");
    fs::create_symlink(d.path, link);
    ASSERT_GT(d.writer.save(link.c_str()), 0);
    // Renaming a new file onto the link's own path would turn the link into a regular file and
    // leave the document it names out of date.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readBytes(link), readBytes(d.path));
}

// A save that runs out of room (a file size limit stands in for a full
// disk) leaves the existing file as it was and no temporary behind.
TEST(WriterSave, FailedWriteLeavesTheTargetIntact) {
    // The chunk alone is far above the 65536-byte limit set below, so the write has to fail
    // partway.
    LoadedWriter d(kChunkTable, {{"extrnlidA", Bytes(200000, 9)}});
    const Bytes before = readBytes(d.path);
    // The limit holds for a whole process and, once the hard limit is lowered, an ordinary process
    // cannot raise it again. A child takes it on, so the other tests keep writing freely.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default the signal for exceeding the limit kills the process; ignored, it lets the
        // write return an error the writer can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child reports through its exit status, 0 for the expected failure. It leaves with
        // _exit so that no destructors run there on objects the parent still uses.
        const int64_t n = d.writer.save(d.path.c_str());
        ::_exit(n == 0 && d.writer.error() == "short write" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readBytes(d.path), before);
    EXPECT_EQ(d.dir.names(), (std::vector<std::string>{"doc.orvel"}));
}

TEST(WriterSave, DeviceTargetIsWrittenInPlace) {
    LoadedWriter d(kChunkTable);
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Writing to /dev/full fails as on a full disk. A device must be written directly, since a
    // rename would put a regular file in its place; the check after the save looks for that.
    EXPECT_EQ(d.writer.save("/dev/full"), 0);
    EXPECT_EQ(d.writer.error(), "short write");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // /dev/null accepts everything, so the same path through save now succeeds and returns the
    // size.
    EXPECT_GT(d.writer.save("/dev/null"), 0);
}

TEST(WriterSave, ADirectoryAsTargetIsRefused) {
    LoadedWriter d(kChunkTable);
    EXPECT_EQ(d.writer.save(d.dir.path().c_str()), 0);
    EXPECT_EQ(d.writer.error(), "cannot write file");
}

TEST(ExternalIds, SeedGivesTheSameSequence) {
    OrvelWriter a, b;
    a.setExternalIdSeed(1);
    b.setExternalIdSeed(1);
    const std::string first = a.newExternalId();
    // The ids are written out so that a change to the generator is noticed: the same seed must
    // keep giving the same ids. The test for ids in use relies on these two values as well.
    EXPECT_EQ(first, "extrnlid40659EE19383905EA0C7C9AD64557617");
    EXPECT_EQ(b.newExternalId(), first);
    EXPECT_EQ(a.newExternalId(), "extrnlid245E2689D2404F14960EB0E783D01DA8");
}

TEST(ExternalIds, SeedZeroStillGivesDistinctReproducibleIds) {
    OrvelWriter a, b;
    a.setExternalIdSeed(0);
    b.setExternalIdSeed(0);
    const std::string first = a.newExternalId();
    // Zero is the seed most likely to leave a generator stuck, giving zeros or the same id again
    // and again; these two checks rule out both.
    EXPECT_NE(first, "extrnlid" + std::string(32, '0'));
    EXPECT_NE(a.newExternalId(), first);
    EXPECT_EQ(b.newExternalId(), first);
}

TEST(ExternalIds, UnseededIdsHaveTheFormat) {
    OrvelWriter a;
    const std::string id = a.newExternalId();
    // 8 letters and 32 hex digits make exactly the 40 bytes a chunk head reserves for the id.
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(id.substr(0, 8), "extrnlid");
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 8), std::string::npos);
    EXPECT_NE(a.newExternalId(), id);
}

// The seed's first id is already used by the document in each of the three
// places: the generator moves on to the next one.
TEST(ExternalIds, IdsInUseAreSkipped) {
    // These are the first and second ids of seed 1, as fixed in the test of the seeded sequence.
    const std::string used = "extrnlid40659EE19383905EA0C7C9AD64557617";
    const std::string next = "extrnlid245E2689D2404F14960EB0E783D01DA8";
    // Offscreen is tried with the id as a blob and as text, because SQLite's comparison of one
    // with the other does not match.
    for (const std::string& sql :
         {std::string(kChunkTable) + "INSERT INTO Offscreen VALUES (1, CAST('" + used + "' AS BLOB));",
          std::string(kChunkTable) + "INSERT INTO Offscreen VALUES (1, '" + used + "');",
          std::string(kChunkTable) + "INSERT INTO ExternalChunk (ExternalID, Offset) VALUES ('" + used + "', 1);"}) {
        LoadedWriter d(sql);
        d.writer.setExternalIdSeed(1);
        EXPECT_EQ(d.writer.newExternalId(), next) << sql;
    }
    // Here the id is only on a chunk in the file, with no row in either table, so a search of the
    // database alone would miss it.
    LoadedWriter d(kChunkTable, {{used, Bytes{1}}});
    d.writer.setExternalIdSeed(1);
    EXPECT_EQ(d.writer.newExternalId(), next);
}

TEST(ExternalChunks, ReplaceMovesTheBufferAndKeepsOneEntry) {
    // A is in the list twice, so replacing it must also drop the second entry: A, B, A becomes A,
    // B.
    LoadedWriter d(kChunkTable, {{"extrnlidA", Bytes{1}}, {"extrnlidB", Bytes{2}}, {"extrnlidA", Bytes{3}}});
    ASSERT_EQ(d.writer.chunks().size(), 3u);
    Bytes data{7, 7, 7};
    d.writer.replaceExternal(paddedId("extrnlidA"), std::move(data));
    // An empty vector shows that the buffer was moved into the list rather than copied, which
    // matters for large chunks.
    EXPECT_TRUE(data.empty());
    ASSERT_EQ(d.writer.chunks().size(), 2u);
    EXPECT_EQ(d.writer.chunks()[0].id, paddedId("extrnlidA"));
    EXPECT_EQ(d.writer.chunks()[0].data, (Bytes{7, 7, 7}));
    EXPECT_EQ(d.writer.chunks()[1].id, paddedId("extrnlidB"));
    Bytes more{9};
    // An id not yet in the list is added at the end.
    d.writer.replaceExternal(paddedId("extrnlidC"), std::move(more));
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(d.writer.chunks().back().id, paddedId("extrnlidC"));
    d.writer.removeExternal(paddedId("extrnlidB"));
    // Removing an unknown id does nothing.
    d.writer.removeExternal(paddedId("nothing"));
    ASSERT_EQ(d.writer.chunks().size(), 2u);
    EXPECT_EQ(d.writer.chunks()[1].id, paddedId("extrnlidC"));
}

// Changes made one after another without the list being read in between
// end as if each had been made on the list at once.
TEST(ExternalChunks, ChangesBetweenReadsEndInOrder) {
    LoadedWriter d(kChunkTable, {{"extrnlidA", Bytes{1}}, {"extrnlidB", Bytes{2}}, {"extrnlidA", Bytes{3}},
                                 {"extrnlidD", Bytes{4}}});
    auto put = [&](const char* id, uint8_t value) { d.writer.replaceExternal(paddedId(id), Bytes{value}); };
    // The list starts as A=1, B=2, A=3, D=4. Without B, and with both A entries replaced by one,
    // it is A=7, D; then C=9 joins and D goes: A=7, C=9. B returns at the end, and the second put
    // of C changes it where it stands: A=7, C=6, B=5.
    d.writer.removeExternal(paddedId("extrnlidB"));
    put("extrnlidA", 7);
    put("extrnlidC", 9);
    d.writer.removeExternal(paddedId("extrnlidD"));
    put("extrnlidB", 5);  // back again: at the end
    put("extrnlidC", 6);
    std::vector<std::string> got;
    // This is the first read of the list since the changes began. Nine characters keep the prefix
    // and the letter and drop the padding.
    for (const ChunkEntry& c : d.writer.chunks()) got.push_back(c.id.substr(0, 9) + "=" + std::to_string(c.data.at(0)));
    EXPECT_EQ(got, (std::vector<std::string>{"extrnlidA=7", "extrnlidC=6", "extrnlidB=5"}));
    ASSERT_GT(d.writer.save(d.dir.file("out.orvel").c_str()), 0) << d.writer.error();
    // Loading the saved file again checks that the settled order and data are what was written,
    // not just what chunks() reports.
    OrvelWriter back;
    ASSERT_TRUE(back.load(d.dir.file("out.orvel").c_str())) << back.error();
    ASSERT_EQ(back.chunks().size(), 3u);
    EXPECT_EQ(back.chunks()[1].id, paddedId("extrnlidC"));
    EXPECT_EQ(back.chunks()[1].data, Bytes{6});
}

TEST(WriterClear, KeepsTheIdSequence) {
    OrvelWriter a, b;
    a.setExternalIdSeed(1);
    b.setExternalIdSeed(1);
    a.newExternalId();
    // One writer is cleared after its first id and the other is not. Equal second ids show that
    // clear() neither restarts the sequence, which would repeat the first id, nor reseeds it.
    a.clear();
    b.newExternalId();
    EXPECT_EQ(a.newExternalId(), b.newExternalId());
}

}  // namespace
}  // namespace orvel::testing
