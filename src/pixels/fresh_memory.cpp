// Huge-page advice for fresh result buffers.
#include "pixels/fresh_memory.hpp"

#include <sys/mman.h>

namespace orvel::pixels {

namespace {
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
}  // namespace

void preferHugePages(uint8_t* p, size_t n) {
#if defined(MADV_HUGEPAGE)
    if (p == nullptr || n < kHugePageAdviceMinBytes) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
    // A failure (no transparent huge pages, memory not anonymous) leaves 4 KiB pages.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace orvel::pixels
