// What the pixel methods of OrvelFile share: their argument checks, their
// failure messages and the bytes result a library read fills in place.
#pragma once

#include <Python.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "pixels/fresh_memory.hpp"
#include "python/bindings.hpp"

namespace orvel::python {

inline ImageMode toMode(const std::string& mode) {
    if (mode == "masked") return ImageMode::masked;
    if (mode == "image") return ImageMode::image;
    if (mode == "mask") return ImageMode::mask;
    throw py::value_error("mode must be 'masked', 'image' or 'mask'");
}

// The method's failure message; when the loaded file changed, followed by that reason.
inline std::string failure(const OrvelFile& f, const char* message) {
    if (!f.changedOnDisk()) return message;
    return std::string(message) + ": " + kChangedOnDiskMessage;
}

// A closed document first, then the index (IndexError with an empty message),
// looked at under the document's lock.
inline void checkIndex(const LockedFile& f, int32_t index) {
    requireOpen(&f);
    const Held held(f.lock);
    if (index < 0 || size_t(index) >= f.layers().size()) throw py::index_error();
}

// A bytes object that a library read fills as its one buffer, made with the
// GIL taken back (the read runs without it). When Python cannot make it, its
// MemoryError propagates, or, with memoryIsFailure, the read fails and raises
// its own message (where the result used to be allocated by the library
// first).
class BytesResult {
public:
    explicit BytesResult(bool memoryIsFailure = false) : memoryIsFailure_(memoryIsFailure) {}
    uint8_t* allocate(size_t n) {
        WithGil gil;
        PyObject* object = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
        if (object == nullptr) {
            if (!memoryIsFailure_) throw py::error_already_set();
            PyErr_Clear();
            return nullptr;
        }
        object_ = py::reinterpret_steal<py::object>(object);
        auto* data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object));
        pixels::preferHugePages(data, n);  // fresh from the allocator, not yet written
        return data;
    }
    std::function<uint8_t*(size_t)> allocator() {
        return [this](size_t n) { return allocate(n); };
    }
    py::bytes take(bool ok, const std::string& failure) {
        if (!ok || !object_) throw std::runtime_error(failure);
        return py::reinterpret_steal<py::bytes>(object_.release());
    }

private:
    bool memoryIsFailure_;
    py::object object_;
};

// "<method> failed", with the reason when there is one.
inline std::string withReason(const char* message, const std::string& reason) {
    return reason.empty() ? message : std::string(message) + ": " + reason;
}

}  // namespace orvel::python
