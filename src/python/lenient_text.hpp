// Text from a document as str. A document from elsewhere may hold bytes that
// are not UTF-8: they read as U+FFFD instead of making the layer unreadable.
#pragma once

#include <string>

#include "python/bindings.hpp"

namespace orvel::python {

inline py::str lenientText(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace orvel::python
