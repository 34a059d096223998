// Byte sources the reader parses from.
#pragma once

#include <cstdint>

namespace orvel {

class Source {
public:
    virtual ~Source() = default;
    virtual int64_t size() const = 0;
    // Copies length bytes at position; returns length, or 0 (copying nothing)
    // when the range does not lie within the source.
    virtual int64_t read(int64_t position, void* destination, int64_t length) const = 0;
    // The whole content, addressable for the source's life.
    virtual const uint8_t* data() const = 0;
};

// A view of memory owned by someone else; never copies it.
class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* base, int64_t length) : base_(base), length_(length) {}
    int64_t size() const override { return length_; }
    int64_t read(int64_t position, void* destination, int64_t length) const override;
    const uint8_t* data() const override { return base_; }

private:
    const uint8_t* base_;
    int64_t length_;
};

}  // namespace orvel
