// Pixels a caller hands the writer: any contiguous buffer of one-byte items
// (bytes, bytearray, memoryview, a (height, width, 4) uint8 numpy array) in
// the order the caller names, or a PIL image, taken in its own colours.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "python/bindings.hpp"

namespace orvel::python {

// "RGBA" or "BGRA"; anything else is a ValueError naming the parameter.
PixelOrder toPixelOrder(const std::string& order);

// The caller's pixels. The Python buffer is held (Py_buffer) from the size
// check until the core call that reads it has returned, so its exporter can
// neither resize nor free it meanwhile; the core never writes it. The core
// reads without the GIL, when another Python thread could write a mutable
// buffer under it: such a buffer (bytearray, a numpy array) is copied here,
// with the GIL held, and the core reads the copy. A read-only one (bytes) is
// read in place.
class PixelInput {
public:
    // Raises TypeError for an object that is neither a buffer nor an image
    // and for items wider than one byte, and ValueError "pixel buffer size
    // mismatch" unless there are exactly width*height*4 bytes (an image:
    // unless it is width by height), before anything else happens.
    PixelInput(const py::handle& object, uint32_t width, uint32_t height, PixelOrder order);
    ~PixelInput() { PyBuffer_Release(&view_); }
    PixelInput(const PixelInput&) = delete;
    PixelInput& operator=(const PixelInput&) = delete;

    // The pixels, or null when there are none (a 0 by 0 image).
    const uint8_t* pixels() const {
        if (view_.len == 0) return nullptr;
        return copy_ ? copy_.get() : static_cast<const uint8_t*>(view_.buf);
    }
    PixelOrder order() const { return order_; }

private:
    void hold(const py::handle& buffer, uint32_t width, uint32_t height);

    py::object imageBytes_;  // an image's pixels, R, G, B, A
    Py_buffer view_{};
    std::unique_ptr<uint8_t[]> copy_;
    PixelOrder order_;
};

}  // namespace orvel::python
