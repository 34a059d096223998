// The text bounding-box record inside a text layer's attribute blob.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel {

// Scans data byte by byte (records need not be aligned) for the bounding-box
// record whose inclusive width matches `width`; on a match sets x and y to its
// left and top and returns true. Never reads outside [data, data + size).
bool findTextBox(const uint8_t* data, size_t size, uint32_t width, int32_t& x, int32_t& y);

}  // namespace orvel
