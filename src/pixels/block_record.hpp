// The block record: one block as the data of an external chunk stores it,
// and the two trailers after an offscreen's records. A record is its size,
// the name "BlockDataBeginChunk", the fields (index, raw size, width, height,
// data flag), for a block with data both copies of the compressed length and
// the zlib stream, then the name "BlockDataEndChunk". Its layout, the checks
// that parse a record and the encoders that build records and trailers live
// here; the block reader, the encoder and the fuzz target all use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel/attribute.hpp"
#include "orvel/blocks.hpp"
#include "pixels/deflate.hpp"

namespace orvel::pixels {

inline constexpr char kBeginName[] = "BlockDataBeginChunk";
inline constexpr char kEndName[] = "BlockDataEndChunk";
inline constexpr char kStatusName[] = "BlockStatus";
inline constexpr char kChecksumName[] = "BlockCheckSum";

// ---- the record (offsets from its first byte) ----
inline constexpr uint64_t kRecordSizeField = 0;  // the record's size, this field included
inline constexpr uint64_t kRecordNameLength = 4;
inline constexpr uint64_t kRecordNameOffset = 8;
inline constexpr uint64_t kBeginNameUnits = 19;
inline constexpr uint64_t kEndNameUnits = 17;
// The fields follow the name (at 46 for a name of 19 units); offsets from there.
inline constexpr uint64_t kFieldIndex = 0;
inline constexpr uint64_t kFieldRawSize = 4;  // the decompressed size
inline constexpr uint64_t kFieldWidth = 8;
inline constexpr uint64_t kFieldHeight = 12;
inline constexpr uint64_t kFieldDataFlag = 16;        // 0: empty block
inline constexpr uint64_t kFieldStoredLength = 20;    // C + 4, big-endian
inline constexpr uint64_t kFieldCompressedLength = 24;  // C, little-endian
inline constexpr uint64_t kFieldsBytes = 20;            // every block has these
inline constexpr uint64_t kDataHeadBytes = 28;          // a block with data; its stream follows
inline constexpr uint32_t kFlagEmpty = 0;
inline constexpr uint32_t kFlagCompressed = 1;

inline constexpr uint64_t kBeginBytes = kRecordNameOffset + 2 * kBeginNameUnits;  // size and name
inline constexpr uint64_t kEndMarkerBytes = 4 + 2 * kEndNameUnits;
// Bytes a record must offer before it is read at all.
inline constexpr uint64_t kRecordMinBytes = kBeginBytes + kDataHeadBytes;  // 74
// A record with data is its C compressed bytes and this many more.
inline constexpr uint64_t kRecordOverhead = kBeginBytes + kDataHeadBytes + kEndMarkerBytes;  // 112
static_assert(kBeginBytes + kFieldsBytes + kEndMarkerBytes == kEmptyBlockRecordSize);

// ---- the trailers: a name, 12, the entry count, 4, then one 32-bit entry a block ----
inline constexpr uint32_t kTrailerTag = 12;
inline constexpr uint32_t kTrailerEntryBytes = 4;
inline constexpr uint32_t kStatusStored = 1;      // the status of every block written
inline constexpr uint32_t kChecksumAccepted = 0;  // a non-zero checksum must be right; 0 always passes

// One parsed block record; once inflated, data points at the decompressed
// bytes. A block with data located in a document also says where its zlib
// stream lies in the document.
struct RawBlock {
    uint32_t width = 0;
    uint32_t height = 0;
    bool empty = true;
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t streamAt = 0;
    uint32_t compressed = 0;
};

// ---- parsing ----

// The checks of a record's first kRecordMinBytes: its size field against the
// size the attribute declares, and its name. fieldsAt becomes where the
// fields start (after the name of the stored length, which cannot wrap).
bool parseRecordHead(const uint8_t* head, uint32_t declaredSize, uint64_t& fieldsAt);

// The checks of the fields: f holds the first min(kDataHeadBytes, remaining)
// of them, remaining counts the bytes readable from the fields on. False for
// a record of another block, for a block wider or taller than 256, for
// lengths that disagree or run past the bytes, and for a stored size that is
// absurd or shorter than the attribute's layout reads. compressed is set for
// a block with data.
bool parseRecordFields(const OffscreenAttr& a, const uint8_t* f, uint64_t remaining, uint32_t index, RawBlock& out,
                       uint32_t& compressed);

// One block record on its own: rec points at the record, with `available`
// bytes readable from there; declaredSize is the size the attribute lists for
// it. Both checks above, never reading past the bytes; stream and compressed
// locate the zlib stream.
bool parseBlockRecord(const OffscreenAttr& a, const uint8_t* rec, uint64_t available, uint32_t index,
                      uint32_t declaredSize, RawBlock& out, const uint8_t*& stream, uint32_t& compressed);

// ---- encoding ----

// Appends the 104-byte record of an empty block.
void appendEmptyRecord(uint32_t index, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// Appends one record with data to out. The stream is compressed into scratch
// (kept between calls at the compressor's bound) and then copied in, so the
// payload never holds, or clears, bound-sized room per block. Returns the
// record's size, 0 (out unchanged) when compression failed.
uint64_t appendDataRecord(deflate::Compressor& compressor, uint32_t index, const uint8_t* data, size_t size,
                          uint32_t width, uint32_t height, std::vector<uint8_t>& scratch, std::vector<uint8_t>& out);

// Appends both trailers for `blocks` records as the writer stores them:
// every status kStatusStored, every checksum kChecksumAccepted.
void appendStoredTrailers(size_t blocks, std::vector<uint8_t>& out);

// The payload of a surface whose blocks are all empty, as buildChunkPayload
// builds it from transparent pixels, without the image: false for a block
// size of 0 or a grid that differs from the attribute's size list.
bool buildEmptyPayload(const OffscreenAttr& a, std::vector<uint8_t>& payload, std::vector<uint32_t>& sizes);

}  // namespace orvel::pixels
