// A text argument taken as an object (so None can mean "leave it alone"):
// str as strict UTF-8, bytes and bytearray as they are, anything else a
// TypeError that names the parameter.
#pragma once

#include <string>

#include "python/bindings.hpp"

namespace orvel::python {

inline std::string textArgument(const py::handle& value, const char* function, const char* parameter) {
    PyObject* object = value.ptr();
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);  // UnicodeEncodeError for lone surrogates
        if (utf8 == nullptr) throw py::error_already_set();
        return std::string(utf8, size_t(size));
    }
    if (PyBytes_Check(object)) return std::string(PyBytes_AS_STRING(object), size_t(PyBytes_GET_SIZE(object)));
    if (PyByteArray_Check(object))
        return std::string(PyByteArray_AS_STRING(object), size_t(PyByteArray_GET_SIZE(object)));
    throw py::type_error(std::string(function) + "(): " + parameter + " must be str or bytes, not " +
                         Py_TYPE(object)->tp_name);
}

}  // namespace orvel::python
