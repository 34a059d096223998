// Fresh result buffers of canvas size: their first touch is most of the cost
// of a fast read (a 4000x3000 result is 12,000 page faults of 4 KiB, each
// charged and zeroed by the kernel one at a time), so they are backed by huge
// pages where the system offers them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::pixels {

// Buffers below this stay as they are: a huge page spans 2 MiB, so smaller
// ones would have little or nothing of their own to back.
inline constexpr size_t kHugePageAdviceMinBytes = size_t(4) << 20;

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages when they are first touched. Only for memory that was just allocated
// as private anonymous memory and not yet written (a result object the caller
// is about to fill); a hint that changes no byte, ignored where unsupported.
void preferHugePages(uint8_t* p, size_t n);

}  // namespace orvel::pixels
