// Huge-page advice for fresh result buffers.
#include "pixels/fresh_memory.hpp"

#include <sys/mman.h>

#include <algorithm>

namespace orvel::pixels {

namespace {
constexpr uintptr_t kHugePage = HugeMapping::kPage;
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

#if defined(__SANITIZE_ADDRESS__)
// Nothing under AddressSanitizer: what would come from here is then allocated
// on its own, so that a read or write past it is caught.
HugeMapping::HugeMapping(size_t) {}
#else
HugeMapping::HugeMapping(size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX / 2 - kHugePage) return;
    const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // A huge page more than asked for, so that an aligned run lies inside;
    // the ends are unmapped at once.
    void* p = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) munmap(p, aligned - start);
    const uintptr_t end = start + size + kHugePage;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    base_ = reinterpret_cast<uint8_t*>(aligned);
    size_ = size;
#if defined(MADV_HUGEPAGE)
    (void)madvise(base_, size_, MADV_HUGEPAGE);
#endif
}
#endif

HugeMapping::~HugeMapping() {
    if (base_ != nullptr) munmap(base_, size_);
}

HugeSlab::HugeSlab(const HugeMapping& m, size_t offset, size_t n) {
    if (m.data() == nullptr || offset >= m.size()) return;
    base_ = m.data() + offset;
    size_ = std::min(n, m.size() - offset);
}

void* HugeSlab::take(size_t n) {
    if (base_ == nullptr || n > size_ - used_) return nullptr;
    void* p = base_ + used_;
    used_ += std::min(size_ - used_, rounded(n));
    return p;
}

}  // namespace orvel::pixels
