// The chunk walk, its damage messages, and the fixed parts a save writes.
#include "container/chunk_codec.hpp"

#include <algorithm>
#include <cstring>

#include "orvel/detail/byteorder.hpp"

namespace orvel::container {

namespace {

using detail::be64;
using detail::putBe64;

// Compares exactly eight bytes, so the literal's terminating zero plays no part; the file
// signature has the same length and goes through here too.
bool tagIs(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, kTagSize) == 0; }

}  // namespace

// Returns string literals, so the result is never null and needs no freeing.
const char* damageMessage(WalkError error) {
    switch (error) {
        case WalkError::none:
        case WalkError::readFailed:
            return "";
        case WalkError::notContainer:
            return "not a .orvel file";
        case WalkError::unknownChunk:
            return "unknown chunk";
        case WalkError::externalHeadTruncated:
            return "damaged file: external chunk header truncated";
        case WalkError::lengthOverflows:
            return "damaged file: chunk length overflows";
        case WalkError::headPastEnd:
            return "damaged file: head chunk extends past the end";
        case WalkError::externalPastEnd:
            return "damaged file: external chunk extends past the end";
        case WalkError::databasePastEnd:
            return "damaged file: database chunk extends past the end";
    }
    return "";
}

ChunkWalk::ChunkWalk(uint64_t size, ReadAt read, Payloads within)
    : size_(size), read_(std::move(read)), within_(within) {}

ChunkWalk::ChunkWalk(std::span<const uint8_t> bytes, Payloads within)
    : ChunkWalk(
          bytes.size(),
          [base = bytes.data()](uint64_t position, uint8_t* destination, uint64_t length) {
              std::memcpy(destination, base + position, size_t(length));
              return true;
          },
          within) {}

// Records the reason and ends the walk, so a later next() returns false with the same error still
// set. The constant false lets callers fail in one return statement.
bool ChunkWalk::fail(WalkError error) {
    error_ = error;
    done_ = true;
    return false;
}

// The header length is taken as read; next() compares it with the size before using it as an
// offset.
bool ChunkWalk::start() {
    if (size_ < kMinContainerSize) return fail(WalkError::notContainer);
    if (!read_(0, head_, kFileHeaderSize)) return fail(WalkError::readFailed);
    if (!tagIs(head_, kSignature)) return fail(WalkError::notContainer);
    sizeField_ = be64(head_ + kSizeFieldOffset);
    headerLength_ = be64(head_ + kHeaderLengthOffset);
    off_ = headerLength_;
    return true;
}

// One read takes the chunk's head and, where the file has room for it, the
// rest of an external chunk's fixed part.
bool ChunkWalk::next(Chunk& out) {
    // The order matters: testing off_ > size_ first keeps the unsigned subtraction from wrapping.
    // A header length of 100 in an 80-byte file ends the walk here, without an error.
    if (done_ || off_ > size_ || size_ - off_ < kChunkHeadSize) {
        done_ = true;
        return false;
    }
    const uint64_t off = off_;
    // Between 16 and 72 bytes. A foot that ends the file yields 16, which is enough for every kind
    // but an external chunk.
    const uint64_t got = std::min<uint64_t>(size_ - off, kExtaFixedSize);
    if (!read_(off, head_, got)) return fail(WalkError::readFailed);
    const uint64_t length = be64(head_ + kChunkLengthOffset);
    out = Chunk{};
    out.offset = off;
    out.dataOffset = off + kChunkHeadSize;  // off <= size - 16: no wrap
    out.dataLength = length;
    WalkError pastEnd = WalkError::none;
    if (tagIs(head_, kTagHead)) {
        out.kind = ChunkKind::head;
        if (within_ == Payloads::all) pastEnd = WalkError::headPastEnd;
    } else if (tagIs(head_, kTagExta)) {
        // Must precede the reads below: after a short read the tail of head_ still holds bytes of
        // an earlier chunk.
        if (got < kExtaFixedSize) return fail(WalkError::externalHeadTruncated);
        out.kind = ChunkKind::external;
        out.dataOffset = off + kExtaFixedSize;
        out.dataLength = be64(head_ + kExtaDataLengthOffset);  // the chunk's own length field is not used
        // Points into head_, so it also ends with the walk object; copy the id to keep it.
        out.id = std::string_view(reinterpret_cast<const char*>(head_ + kExtaIdOffset), kExternalIdLength);
        if (within_ == Payloads::all) pastEnd = WalkError::externalPastEnd;
    } else if (tagIs(head_, kTagSqli)) {
        out.kind = ChunkKind::database;
        pastEnd = WalkError::databasePastEnd;
    } else if (tagIs(head_, kTagFoot)) {
        out.kind = ChunkKind::foot;
        // Returns before the length checks, so a foot's length field is never judged.
        done_ = true;
        return true;
    } else {
        return fail(WalkError::unknownChunk);
    }
    // Without this, data at 40 with length 2^64 - 8 would wrap to 32 and send the walk backwards.
    // Offsets therefore grow by at least 16 per chunk, and the walk must end.
    if (!detail::addU64(out.dataOffset, out.dataLength, out.next)) return fail(WalkError::lengthOverflows);
    // Ending exactly at size_ is allowed. With no pastEnd set, an overlong chunk is still handed
    // out and the following call ends the walk.
    if (pastEnd != WalkError::none && out.next > size_) return fail(pastEnd);
    off_ = out.next;
    return true;
}

void putFileHeader(uint8_t* out, uint64_t totalSize) {
    std::memcpy(out, kSignature, kSignatureSize);
    putBe64(out + kSizeFieldOffset, totalSize);
    putBe64(out + kHeaderLengthOffset, kWrittenHeaderLength);
}

void putChunkHead(uint8_t* out, const char* tag, uint64_t length) {
    std::memcpy(out, tag, kTagSize);
    putBe64(out + kChunkLengthOffset, length);
}

// The length field counts everything after the 16-byte chunk head: 100 data bytes give 156, and 16
// + 156 equals 72 + 100. The id must hold at least 40 bytes, since its own size is not consulted.
void putExternalHead(uint8_t* out, std::string_view id, uint64_t dataLength) {
    putChunkHead(out, kTagExta, dataLength + kExtaPayloadOverhead);
    putBe64(out + kExtaIdLengthOffset, kExternalIdLength);
    std::memcpy(out + kExtaIdOffset, id.data(), kExternalIdLength);
    putBe64(out + kExtaDataLengthOffset, dataLength);
}

void putDatabaseOffset(std::vector<uint8_t>& headPayload, uint64_t offset) {
    // The field occupies bytes 8 to 15, so a payload under 16 bytes is left unchanged.
    if (headPayload.size() >= kHeadSqliOffsetField + 8) putBe64(headPayload.data() + kHeadSqliOffsetField, offset);
}

}  // namespace orvel::container
