// Fresh result buffers of canvas size: their first touch is most of the cost
// of a fast read (a 4000x3000 result is 12,000 page faults of 4 KiB, each
// charged and zeroed by the kernel one at a time), so they are backed by huge
// pages where the system offers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvel::pixels {

// Buffers below this stay as they are. Above it the C library always maps a
// block of its own (glibc's threshold for that grows to at most 32 MiB), so
// the advice ends with the buffer; a smaller one may lie in the heap, whose
// later small allocations would then be backed by huge pages too.
inline constexpr size_t kHugePageAdviceMinBytes = (size_t(32) << 20) + 1;

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages when they are first touched. Only for memory that was just allocated
// as private anonymous memory and not yet written (a result object the caller
// is about to fill); a hint that changes no byte, ignored where unsupported.
void preferHugePages(uint8_t* p, size_t n);

// Memory mapped for the length of one call (the scratch of its workers),
// in whole 2 MiB pages backed by huge pages where the system offers them: a
// worker's buffers in 4 KiB pages would cost more to fault in than the
// blocks it reads cost to inflate. Unmapped in one go when it goes.
class HugeMapping {
public:
    static constexpr size_t kPage = size_t(2) << 20;
    explicit HugeMapping(size_t bytes);
    ~HugeMapping();
    HugeMapping(const HugeMapping&) = delete;
    HugeMapping& operator=(const HugeMapping&) = delete;
    // Null when nothing could be mapped (and under AddressSanitizer).
    uint8_t* data() const { return base_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
};

// Bytes handed out front to back from a part of a mapping; a slab of no
// bytes hands out nothing, and its takers use the heap instead.
class HugeSlab {
public:
    HugeSlab() = default;
    // Bytes [offset, offset + n) of the mapping, as far as it has them.
    HugeSlab(const HugeMapping& m, size_t offset, size_t n);
    // n bytes, 64-byte aligned, or null when they do not fit in what is left.
    void* take(size_t n);
    // What take(n) uses of the slab.
    static size_t rounded(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
    bool owns(const void* p) const {
        const auto* b = static_cast<const uint8_t*>(p);
        return base_ != nullptr && b >= base_ && b < base_ + size_;
    }

private:
    static constexpr size_t kAlign = 64;
    uint8_t* base_ = nullptr;
    size_t size_ = 0, used_ = 0;
};

// A reader's slab: its two block buffers (640 KiB).
inline constexpr size_t kReaderSlabBytes = size_t(1) << 20;
// A worker's slab: its reader's two block buffers and a compositor's tile
// buffers (seven of 256 KiB), 2.4 MiB in all. The slabs lie end to end, so
// that neighbours share huge pages rather than each zeroing a second one.
inline constexpr size_t kWorkerSlabBytes = size_t(5) << 19;
// Slabs pay only for large tiles: a huge page is zeroed whole when first
// touched, about what 40 pages of 4 KiB cost to fault in.
inline constexpr size_t kSlabMinTileBytes = size_t(128) << 10;

// An allocator that takes from a slab while it has room, else from the heap;
// what it gave from the slab goes back with the slab.
template <class T>
class SlabAllocator {
public:
    using value_type = T;
    SlabAllocator() = default;
    explicit SlabAllocator(HugeSlab* slab) : slab_(slab) {}
    template <class U>
    SlabAllocator(const SlabAllocator<U>& other) : slab_(other.slab()) {}  // NOLINT: rebinding is implicit
    T* allocate(size_t n) {
        if (slab_ != nullptr && n <= SIZE_MAX / sizeof(T))
            if (void* p = slab_->take(n * sizeof(T))) return static_cast<T*>(p);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        if (slab_ != nullptr && slab_->owns(p)) return;
        std::allocator<T>().deallocate(p, n);
    }
    HugeSlab* slab() const { return slab_; }
    friend bool operator==(const SlabAllocator& a, const SlabAllocator& b) { return a.slab_ == b.slab_; }

private:
    HugeSlab* slab_ = nullptr;
};

}  // namespace orvel::pixels
