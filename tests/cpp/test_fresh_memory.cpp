// The call-long mappings of huge pages and the slabs handed out of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pixels/fresh_memory.hpp"

namespace {

using orvel::pixels::HugeMapping;
using orvel::pixels::HugeSlab;
using orvel::pixels::SlabAllocator;

// A slab hands out aligned parts of its own bytes until they run out, and
// nothing past the mapping; an empty one (no mapping, as under
// AddressSanitizer) hands out nothing.
TEST(FreshMemory, SlabsHandOutTheirOwnBytesOnly) {
    const HugeMapping m(3 << 20);
    if (m.data() == nullptr) {
        HugeSlab none(m, 0, 1 << 20);
        EXPECT_EQ(none.take(1), nullptr);
        GTEST_SKIP() << "nothing mapped here";
    }
    ASSERT_EQ(m.size() % HugeMapping::kPage, 0u);
    ASSERT_GE(m.size(), size_t(3) << 20);
    HugeSlab s(m, 1 << 20, 1 << 20);
    auto* a = static_cast<uint8_t*>(s.take(100));
    auto* b = static_cast<uint8_t*>(s.take(1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, m.data() + (1 << 20));
    EXPECT_EQ(b - a, 128);  // rounded up to 64 bytes
    EXPECT_TRUE(s.owns(a) && s.owns(b));
    EXPECT_FALSE(s.owns(m.data()));
    EXPECT_EQ(s.take(1 << 20), nullptr);  // no longer fits
    ASSERT_NE(s.take((1 << 20) - 192), nullptr);  // exactly what is left
    EXPECT_EQ(s.take(1), nullptr);
    a[0] = b[0] = 1;  // the memory is writable
    HugeSlab past(m, m.size(), 1 << 20);
    EXPECT_EQ(past.take(1), nullptr);
    HugeSlab tail(m, m.size() - 64, 1 << 20);  // cut to the mapping
    EXPECT_NE(tail.take(64), nullptr);
    EXPECT_EQ(tail.take(1), nullptr);
}

// A vector on a slab keeps its bytes when it outgrows the slab and moves to
// the heap, and gives back slab memory without freeing it.
TEST(FreshMemory, VectorsOutgrowTheirSlab) {
    const HugeMapping m(1);
    HugeSlab s(m, 0, 4096);
    std::vector<uint8_t, SlabAllocator<uint8_t>> v{SlabAllocator<uint8_t>(&s)};
    for (int i = 0; i < 100000; ++i) v.push_back(uint8_t(i * 7));
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(v[size_t(i)], uint8_t(i * 7));
    EXPECT_FALSE(s.owns(v.data()));
    std::vector<uint8_t, SlabAllocator<uint8_t>> w(1000, 3, SlabAllocator<uint8_t>(&s));
    w = std::vector<uint8_t, SlabAllocator<uint8_t>>(2000, 4, w.get_allocator());
    EXPECT_EQ(w.size(), 2000u);
    EXPECT_EQ(w[1999], 4);
}

}  // namespace
