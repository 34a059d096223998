// The container codec: the byte layout of the file header and of the chunks,
// the one walk over the chunk heads that the reader and the writer's load
// both make, the damage it reports, and the fixed parts the writer's save
// writes. All integers are unsigned 64-bit big-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace orvel {

// ---- file header ----
inline constexpr char kSignature[] = "VXFCHUNK";
inline constexpr uint64_t kSignatureSize = 8;
inline constexpr uint64_t kSizeFieldOffset = 8;     // the total file size
inline constexpr uint64_t kHeaderLengthOffset = 16;  // where the first chunk starts
inline constexpr uint64_t kFileHeaderSize = 24;
inline constexpr uint64_t kWrittenHeaderLength = kFileHeaderSize;
inline constexpr uint64_t kMinContainerSize = 64;

// ---- chunks: an 8-byte tag, the payload length, the payload ----
inline constexpr char kTagHead[] = "CHNKHead";
inline constexpr char kTagExta[] = "CHNKExta";
inline constexpr char kTagSqli[] = "CHNKSQLi";
inline constexpr char kTagFoot[] = "CHNKFoot";
inline constexpr uint64_t kTagSize = 8;
inline constexpr uint64_t kChunkLengthOffset = 8;
inline constexpr uint64_t kChunkHeadSize = 16;  // tag + length

// An external chunk's payload: the id length, the id, the data length, the
// data (offsets from the chunk's tag).
inline constexpr uint64_t kExtaIdLengthOffset = 16;
inline constexpr uint64_t kExtaIdOffset = 24;
inline constexpr uint64_t kExternalIdLength = 40;
inline constexpr uint64_t kExtaDataLengthOffset = 64;
inline constexpr uint64_t kExtaFixedSize = 72;        // the data area starts here
inline constexpr uint64_t kExtaPayloadOverhead = 56;  // id length + id + data length

// Bytes 8..15 of the head payload hold the offset of the database chunk.
inline constexpr uint64_t kHeadSqliOffsetField = 8;

namespace container {

// ---- reading ----

enum class ChunkKind { head, external, database, foot };

// One chunk as the walk hands it out, every position checked in 64 bits.
struct Chunk {
    ChunkKind kind = ChunkKind::head;
    uint64_t offset = 0;      // of its tag
    uint64_t dataOffset = 0;  // of the payload (the data area of an external chunk)
    uint64_t dataLength = 0;  // the payload length (the data length D of an external chunk)
    uint64_t next = 0;        // where the next chunk would start (0 after the foot)
    std::string_view id;      // an external chunk's 40-byte id, valid until the walk's next step
};

// Why a walk stopped early. Every kind but readFailed has its text in
// damageMessage(); a read failure is the caller's to describe.
enum class WalkError {
    none,
    notContainer,           // too short for a container, or not its signature
    readFailed,             // the bytes could not be read
    unknownChunk,           // a tag other than the four known ones
    externalHeadTruncated,  // an external chunk's 72 fixed bytes do not lie within the file
    lengthOverflows,        // a length takes the next chunk's offset past 2^64
    headPastEnd,            // payloads that must lie within the file and do not
    externalPastEnd,
    databasePastEnd,
};

// The user's text for an error of the walk; empty for none and readFailed.
const char* damageMessage(WalkError error);

// The error text when a file has no database chunk, or one without bytes.
inline constexpr char kNoDatabaseChunk[] = "no CHNKSQLi chunk";

// Copies length bytes at position into destination; false when they cannot
// be read. The walk asks only for bytes within the size it was given.
using ReadAt = std::function<bool(uint64_t position, uint8_t* destination, uint64_t length)>;

// Which payloads must lie within the file. The reader reads only the
// database's (an external chunk's blocks are checked when they are read);
// the writer's load copies every payload.
enum class Payloads { database, all };

// Walks the chunk heads of a container of `size` bytes from the header length
// on, reading only the heads. The walk ends without error at the foot's tag
// or where the next chunk's 16-byte head would not fit (a missing foot is no
// error); it trusts no length: every sum is checked before it is used.
class ChunkWalk {
public:
    ChunkWalk(uint64_t size, ReadAt read, Payloads within);
    // Over bytes in memory.
    ChunkWalk(std::span<const uint8_t> bytes, Payloads within);

    // Reads and checks the file header; false with error() set.
    bool start();
    uint64_t sizeField() const { return sizeField_; }
    uint64_t headerLength() const { return headerLength_; }

    // The next chunk: false at the end of the walk (error() is none) or when
    // it cannot go on (error() says why). A foot chunk is the walk's last.
    bool next(Chunk& out);
    WalkError error() const { return error_; }

private:
    bool fail(WalkError error);

    uint64_t size_;
    ReadAt read_;
    Payloads within_;
    uint64_t sizeField_ = 0;
    uint64_t headerLength_ = 0;
    uint64_t off_ = 0;
    bool done_ = false;
    WalkError error_ = WalkError::none;
    uint8_t head_[kExtaFixedSize] = {};
};

// ---- writing ----

// The file header of a written container of totalSize bytes.
void putFileHeader(uint8_t* out, uint64_t totalSize);  // kFileHeaderSize bytes
// A chunk's tag and payload length.
void putChunkHead(uint8_t* out, const char* tag, uint64_t length);  // kChunkHeadSize bytes
// An external chunk's head up to its data: tag, length, id length, id (of
// kExternalIdLength bytes), data length.
void putExternalHead(uint8_t* out, std::string_view id, uint64_t dataLength);  // kExtaFixedSize bytes
// Records the database chunk's offset in a head payload that has room for it.
void putDatabaseOffset(std::vector<uint8_t>& headPayload, uint64_t offset);

}  // namespace container
}  // namespace orvel
