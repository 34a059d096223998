// Huge-page advice for fresh result buffers.
#include "pixels/fresh_memory.hpp"

#include <sys/mman.h>

#include <algorithm>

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

HugeSlab::HugeSlab() {
    // Twice the size, so that an aligned huge page lies inside; the rest is
    // unmapped at once.
    void* p = mmap(nullptr, 2 * kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) munmap(p, aligned - start);
    const uintptr_t end = start + 2 * kBytes;
    if (end > aligned + kBytes) munmap(reinterpret_cast<void*>(aligned + kBytes), end - aligned - kBytes);
    base_ = reinterpret_cast<uint8_t*>(aligned);
#if defined(MADV_HUGEPAGE)
    (void)madvise(base_, kBytes, MADV_HUGEPAGE);
#endif
}

HugeSlab::~HugeSlab() {
    if (base_ != nullptr) munmap(base_, kBytes);
}

void* HugeSlab::take(size_t n) {
    constexpr size_t kAlign = 64;
    if (base_ == nullptr || n > kBytes - used_) return nullptr;
    void* p = base_ + used_;
    used_ += std::min(kBytes - used_, (n + kAlign - 1) / kAlign * kAlign);
    return p;
}

}  // namespace orvel::pixels
