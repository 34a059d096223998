// Opaque source pixels on opaque backdrop pixels in a per-component mode,
// sixteen bytes at a time in integers, for the modes whose B on two bytes is
// a few integer steps. A kernel is used only once it has given the mode's
// opaque table (the stored bytes of B for every pair) for all 65536 pairs,
// so it can never give other bytes than the table; a mode whose kernel did
// not match, or that has none, keeps the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::render {

// Blends src onto dst from the start, four pixels at a time, for as long as
// all four destination pixels are opaque; returns how many it did (a
// multiple of four). Alpha bytes of src play no part; dst stays opaque.
using OpaqueKernel = size_t (*)(const uint8_t* src, uint8_t* dst, size_t n);

// The kernel written for the mode, not yet checked (nullptr if none).
OpaqueKernel kernelCandidate(int32_t mode);
// True when the kernel gives table[b << 8 | s] for every backdrop byte b and
// source byte s, on every colour channel, and leaves the alpha at 255.
bool matchesTable(OpaqueKernel kernel, const uint8_t* table);

}  // namespace orvel::render
