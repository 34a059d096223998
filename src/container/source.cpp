#include <cstring>

#include "orvel/source.hpp"

namespace orvel {

int64_t MemorySource::read(int64_t position, void* destination, int64_t length) const {
    if (position < 0 || length < 0 || position > length_ || length > length_ - position) return 0;
    if (length > 0) std::memcpy(destination, base_ + position, size_t(length));
    return length;
}

}  // namespace orvel
