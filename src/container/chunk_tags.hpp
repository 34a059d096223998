// Byte layout constants of the chunk container.
#pragma once

#include <cstdint>

namespace orvel {

inline constexpr char kSignature[] = "VXFCHUNK";
inline constexpr char kTagHead[] = "CHNKHead";
inline constexpr char kTagExta[] = "CHNKExta";
inline constexpr char kTagSqli[] = "CHNKSQLi";
inline constexpr char kTagFoot[] = "CHNKFoot";

inline constexpr uint64_t kMinContainerSize = 64;
inline constexpr uint64_t kSizeFieldOffset = 8;
inline constexpr uint64_t kHeaderLengthOffset = 16;
inline constexpr uint64_t kWrittenHeaderLength = 24;
inline constexpr uint64_t kChunkHeadSize = 16;  // tag + length
inline constexpr uint64_t kExtaIdLengthOffset = 16;
inline constexpr uint64_t kExtaIdOffset = 24;
inline constexpr uint64_t kExternalIdLength = 40;
inline constexpr uint64_t kExtaDataLengthOffset = 64;
inline constexpr uint64_t kExtaFixedSize = 72;  // data area starts here
inline constexpr uint64_t kExtaPayloadOverhead = 56;  // id length + id + data length
inline constexpr uint64_t kHeadSqliOffsetField = 8;  // bytes 8..15 of the head payload

}  // namespace orvel
