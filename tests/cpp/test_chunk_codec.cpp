// The container codec: the one chunk walk and its damage messages, shared by
// the reader and the writer's load, and the fixed parts a save writes.
#include <gtest/gtest.h>

#include <string>

#include "container/chunk_codec.hpp"
#include "fixture.hpp"
#include "orvel/detail/byteorder.hpp"
#include "orvel/orvel_file.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel::testing {
namespace {

using container::Chunk;
using container::ChunkKind;
using container::ChunkWalk;
using container::Payloads;
using container::WalkError;
using detail::appendBe64;

// Makes the 24 bytes every case starts from: an 8-byte tag, a size field of 0 and a header length
// of 24, so the first chunk sits at offset 24. The size field stays 0 however much is appended,
// and the walk tests below still expect no error from it.
Bytes fileHeader() {
    Bytes out;
    appendTag(out, "VXFCHUNK");
    appendBe64(out, 0);
    appendBe64(out, 24);
    return out;
}

// The claimed length and the bytes really present are separate arguments, which is how a case lies
// about its size: a length of 4096 with 100 bytes present makes a chunk that runs past the end.
Bytes withChunk(Bytes b, const char* tag, uint64_t length, size_t present) {
    appendTag(b, tag);
    appendBe64(b, length);
    b.resize(b.size() + present, 0x5A);
    return b;
}

Bytes minimalDatabase() { return databaseImage(kMinimalSchema); }

// Collects chunks until the walk stops, then reports why. An error of none means an orderly end;
// when start() refuses the data the list is empty and the error tells the reason.
std::vector<Chunk> walkAll(const Bytes& b, Payloads within, WalkError& error) {
    ChunkWalk walk(std::span<const uint8_t>(b.data(), b.size()), within);
    std::vector<Chunk> out;
    Chunk c;
    if (walk.start())
        while (walk.next(c)) out.push_back(c);
    error = walk.error();
    return out;
}

// The same damage gives the reader and the writer's load the same text.
struct SharedDamage {
    const char* name;
    Bytes (*make)();
    const char* error;
};

// The "short" case is 24 + 16 + 20 = 60 bytes and is turned away as a whole, while
// "external_head_cut", at 80 bytes, gets as far as its chunk. The wrapping lengths are picked so
// that offset plus length passes 2^64 and lands on a small number: for "head_length_wraps", 40 +
// (2^64 - 21) becomes 19, which a plain comparison with the file size would accept.
const SharedDamage kSharedDamage[] = {
    {"short", [] { return withChunk(fileHeader(), "CHNKHead", 0, 20); }, "not a .orvel file"},
    {"foreign", [] { Bytes b = container(minimalDatabase()); b[3] = 'x'; return b; }, "not a .orvel file"},
    {"unknown_tag", [] { return withChunk(fileHeader(), "CHNKOops", 0, 64); }, "unknown chunk"},
    {"external_head_cut", [] { return withChunk(fileHeader(), "CHNKExta", 100, 40); },
     "damaged file: external chunk header truncated"},
    {"head_length_wraps", [] { return withChunk(fileHeader(), "CHNKHead", ~uint64_t(0) - 20, 64); },
     "damaged file: chunk length overflows"},
    {"database_length_wraps", [] { return withChunk(fileHeader(), "CHNKSQLi", ~uint64_t(0) - 8, 64); },
     "damaged file: chunk length overflows"},
    {"external_length_wraps",
     [] {
         Bytes b = fileHeader();
         appendExta(b, std::string(40, 'e'), Bytes(8, 1));
         // The data length follows the 16-byte head, the 8-byte id length and the 40-byte id,
         // hence 64 bytes into the chunk. The data starts at 24 + 72 = 96, and 96 + (2^64 - 61)
         // wraps to 35.
         detail::putBe64(b.data() + 24 + 64, ~uint64_t(0) - 60);
         return b;
     },
     "damaged file: chunk length overflows"},
    {"database_past_end", [] { return withChunk(fileHeader(), "CHNKSQLi", 4096, 100); },
     "damaged file: database chunk extends past the end"},
    {"no_database", [] { return withChunk(withChunk(fileHeader(), "CHNKHead", 8, 8), "CHNKFoot", 0, 40); },
     "no CHNKSQLi chunk"},
};

class SharedDamageTest : public ::testing::TestWithParam<SharedDamage> {};

TEST_P(SharedDamageTest, ReaderAndWriterSayTheSame) {
    const Bytes b = GetParam().make();
    OrvelFile reader;
    EXPECT_FALSE(reader.loadFromMemory(b.data(), int64_t(b.size())));
    EXPECT_EQ(reader.error(), GetParam().error);
    OrvelWriter writer;
    EXPECT_FALSE(writer.loadFromMemory(b.data(), b.size()));
    EXPECT_EQ(writer.error(), GetParam().error);
}

// The table's names become part of the test names, so they must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SharedDamageTest, ::testing::ValuesIn(kSharedDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// Payloads the reader never reads may run past the end: its walk just ends
// there. The writer copies them, so for it they are damage.
TEST(ChunkWalk, PayloadsPastTheEndEndTheReadersWalkButNotTheWriters) {
    for (const bool external : {false, true}) {
        Bytes b = fileHeader();
        appendChunk(b, "CHNKSQLi", Bytes(32, 1));
        // The last chunk claims 1000 bytes and has 8.
        if (external) {
            appendExta(b, std::string(40, 'e'), Bytes(8, 1));
            // The chunk ends with its 8-byte data length and then 8 data bytes, so stepping back
            // 16 from the end finds the length field to overwrite.
            detail::putBe64(b.data() + b.size() - 8 - 8, 1000);
        } else {
            b = withChunk(b, "CHNKHead", 1000, 8);
        }
        WalkError error = WalkError::none;
        const auto read = walkAll(b, Payloads::database, error);
        EXPECT_EQ(error, WalkError::none) << external;
        ASSERT_EQ(read.size(), 2u) << external;
        // The end is reported as claimed, not cut to the file size, so a caller must not take next
        // as a readable position.
        EXPECT_EQ(read[1].next, read[1].dataOffset + 1000) << external;
        walkAll(b, Payloads::all, error);
        EXPECT_EQ(error, external ? WalkError::externalPastEnd : WalkError::headPastEnd);
    }
}

// Every chunk is handed out with its own bounds; the foot ends the walk and
// nothing after it is read.
TEST(ChunkWalk, HandsOutEveryChunkWithItsBounds) {
    Bytes b = fileHeader();
    appendChunk(b, "CHNKHead", Bytes(16, 2));
    appendExta(b, std::string(40, 'a'), Bytes(5, 3));
    appendExta(b, std::string(40, 'b'), Bytes());
    appendChunk(b, "CHNKSQLi", Bytes(30, 4));
    // The foot claims 7 bytes while 40 follow; its length is handed out as it stands, without
    // steering the walk any further.
    appendTag(b, "CHNKFoot");
    appendBe64(b, 7);
    b.resize(b.size() + 40, 0xEE);  // not a chunk, never read
    WalkError error = WalkError::none;
    const auto chunks = walkAll(b, Payloads::all, error);
    EXPECT_EQ(error, WalkError::none);
    ASSERT_EQ(chunks.size(), 5u);
    const ChunkKind kinds[] = {ChunkKind::head, ChunkKind::external, ChunkKind::external, ChunkKind::database,
                               ChunkKind::foot};
    // Each offset is the one before plus its fixed part and data: 24 + 16 + 16 = 56, 56 + 72 + 5 =
    // 133, 133 + 72 + 0 = 205, 205 + 16 + 30 = 251.
    const uint64_t offsets[] = {24, 56, 133, 205, 251};
    const uint64_t lengths[] = {16, 5, 0, 30, 7};
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].kind, kinds[i]) << i;
        EXPECT_EQ(chunks[i].offset, offsets[i]) << i;
        EXPECT_EQ(chunks[i].dataLength, lengths[i]) << i;
        if (i < 4) EXPECT_EQ(chunks[i].next, offsets[i + 1]) << i;
    }
    EXPECT_EQ(chunks[1].dataOffset, 56u + 72u);
    EXPECT_EQ(chunks[3].dataOffset, 205u + 16u);
}

// What a save writes for the fixed parts is what the walk reads back.
TEST(ChunkCodec, WrittenHeadsWalkBack) {
    const std::string id = "extrnlid0123456789ABCDEF0123456789ABCDEF";
    const Bytes data{9, 8, 7};
    std::vector<uint8_t> head(24, 0);
    container::putDatabaseOffset(head, 0x1122334455667788ull);
    EXPECT_EQ(detail::be64(head.data() + 8), 0x1122334455667788ull);
    // The offset takes bytes 8 to 15 of the head, so 16 bytes are the least that can hold it; a
    // head of 15 must come back untouched rather than be partly written.
    std::vector<uint8_t> tooShort(15, 0);
    container::putDatabaseOffset(tooShort, 5);
    EXPECT_EQ(tooShort, std::vector<uint8_t>(15, 0));

    // The put functions write through bare pointers and don't grow the buffer, so it is sized up
    // front for the file header, head, external chunk and foot. This sum must change with the
    // parts written below.
    Bytes b(kFileHeaderSize + kChunkHeadSize + head.size() + kExtaFixedSize + data.size() + kChunkHeadSize);
    uint8_t* p = b.data() + kFileHeaderSize;
    container::putChunkHead(p, kTagHead, head.size());
    std::copy(head.begin(), head.end(), p + kChunkHeadSize);
    p += kChunkHeadSize + head.size();
    container::putExternalHead(p, id, data.size());
    std::copy(data.begin(), data.end(), p + kExtaFixedSize);
    p += kExtaFixedSize + data.size();
    container::putChunkHead(p, kTagFoot, 0);
    container::putFileHeader(b.data(), b.size());

    ChunkWalk walk(std::span<const uint8_t>(b.data(), b.size()), Payloads::all);
    ASSERT_TRUE(walk.start());
    EXPECT_EQ(walk.sizeField(), b.size());
    EXPECT_EQ(walk.headerLength(), kWrittenHeaderLength);
    Chunk c;
    ASSERT_TRUE(walk.next(c));
    EXPECT_EQ(c.kind, ChunkKind::head);
    EXPECT_EQ(Bytes(b.begin() + long(c.dataOffset), b.begin() + long(c.next)), head);
    ASSERT_TRUE(walk.next(c));
    EXPECT_EQ(c.kind, ChunkKind::external);
    EXPECT_EQ(std::string(c.id), id);
    EXPECT_EQ(Bytes(b.begin() + long(c.dataOffset), b.begin() + long(c.next)), data);
    // The chunk's own length field also counts the id and the two inner length fields, whereas the
    // walk's dataLength is the data alone.
    EXPECT_EQ(detail::be64(b.data() + c.offset + 8), data.size() + kExtaPayloadOverhead);
    EXPECT_EQ(detail::be64(b.data() + c.offset + kExtaIdLengthOffset), kExternalIdLength);
    ASSERT_TRUE(walk.next(c));
    EXPECT_EQ(c.kind, ChunkKind::foot);
    // After the foot, next() returns false with no error, which tells a finished walk from a
    // damaged one.
    EXPECT_FALSE(walk.next(c));
    EXPECT_EQ(walk.error(), WalkError::none);
}

}  // namespace
}  // namespace orvel::testing
