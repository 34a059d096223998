/*
 * Turns a Python pixel argument into a C-contiguous byte view of exactly width*height*4 bytes, or
 * raises. The constructor sends an image through a size check and RGBA conversion to bytes, then
 * both those bytes and plain buffers go through hold, which acquires view_, checks it and copies
 * writable memory. All of it calls the Python API, so the GIL must be held.
 */
#include "python/pixel_input.hpp"

#include <cstring>
#include <stdexcept>

namespace orvel::python {

namespace {

// A PIL image, when PIL is loaded at all: a caller holding one has imported
// it, so nothing is imported here.
bool isPilImage(const py::handle& object) {
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "PIL.Image");  // borrowed
    // A None entry in sys.modules marks a blocked import, so it counts as not loaded.
    if (module == nullptr || module == Py_None) return false;
    const py::object imageClass = py::getattr(module, "Image", py::none());
    if (imageClass.is_none()) return false;
    const int is = PyObject_IsInstance(object.ptr(), imageClass.ptr());
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

[[noreturn]] void sizeMismatch() { throw py::value_error("pixel buffer size mismatch"); }

}  // namespace

PixelOrder toPixelOrder(const std::string& order) {
    if (order == "RGBA") return PixelOrder::rgba;
    if (order == "BGRA") return PixelOrder::bgra;
    throw py::value_error("order must be 'RGBA' or 'BGRA'");
}

PixelInput::PixelInput(const py::handle& object, uint32_t width, uint32_t height, PixelOrder order)
    : order_(order) {
    if (!isPilImage(object)) {
        hold(object, width, height);
        return;
    }
    py::object image = py::reinterpret_borrow<py::object>(object);
    // Compared before convert and tobytes, so a wrongly sized image costs no conversion.
    if (image.attr("size").cast<py::tuple>().not_equal(py::make_tuple(width, height))) sizeMismatch();
    if (image.attr("mode").cast<std::string>() != "RGBA") image = image.attr("convert")("RGBA");
    imageBytes_ = image.attr("tobytes")();
    // Replaces the caller's order, since tobytes on an RGBA image yields R, G, B, A even if BGRA
    // was named.
    order_ = PixelOrder::rgba;
    hold(imageBytes_, width, height);
}

void PixelInput::hold(const py::handle& buffer, uint32_t width, uint32_t height) {
    if (!PyObject_CheckBuffer(buffer.ptr())) {
        // pybind11's own words for a non-buffer argument.
        throw py::type_error("Object of type '" + std::string(Py_TYPE(buffer.ptr())->tp_name) +
                             "' is not an instance of 'buffer'");
    }
    if (PyObject_GetBuffer(buffer.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
        throw py::error_already_set();
    if (view_.itemsize != 1) {
        // Copied first, because the format string belongs to the view being released.
        const std::string format = view_.format != nullptr ? view_.format : "?";
        PyBuffer_Release(&view_);
        throw py::type_error("pixel buffer must hold one byte per item (uint8), not items of format '" + format +
                             "'");
    }
    uint64_t expected = 0;
    // The product of two 32-bit sides fits 64 bits, but times four may not; 2 by 3 expects 24
    // bytes.
    const bool fits = !__builtin_mul_overflow(uint64_t(width) * height, uint64_t(4), &expected);
    if (!fits || view_.len < 0 || uint64_t(view_.len) != expected) {
        // A throwing constructor never runs the destructor, so the view is released here.
        PyBuffer_Release(&view_);
        view_ = Py_buffer{};
        sizeMismatch();
    }
    if (!view_.readonly && view_.len != 0) {
        copy_.reset(new uint8_t[size_t(view_.len)]);
        std::memcpy(copy_.get(), view_.buf, size_t(view_.len));
    }
}

}  // namespace orvel::python
