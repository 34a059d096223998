// File path arguments: str, bytes and bytearray convert exactly as a
// std::string argument always has (str as strict UTF-8, the others as they
// are), and any os.PathLike goes through its __fspath__ first.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace orvel::python {

// The path as the bytes handed to the library.
struct PathArg {
    std::string bytes;
    const char* c_str() const { return bytes.c_str(); }
};

}  // namespace orvel::python

namespace pybind11::detail {

template <>
struct type_caster<orvel::python::PathArg> {
    PYBIND11_TYPE_CASTER(orvel::python::PathArg, const_name("os.PathLike | str | bytes"));

    // Objects that are neither strings nor path-like fail the overload (TypeError
    // listing the signature); an error raised by __fspath__ itself propagates,
    // as it would from os.fspath, and a path holding a NUL is a ValueError.
    bool load(handle src, bool convert) {
        PyObject* given = src.ptr();
        if (PyUnicode_Check(given) || PyBytes_Check(given) || PyByteArray_Check(given))
            return loadText(src, convert);
        if (!hasattr(reinterpret_borrow<object>(reinterpret_cast<PyObject*>(Py_TYPE(given))), "__fspath__"))
            return false;
        object path = reinterpret_steal<object>(PyOS_FSPath(given));
        if (!path) throw error_already_set();
        return loadText(path, convert);
    }

private:
    bool loadText(handle text, bool convert) {
        make_caster<std::string> caster;
        if (!caster.load(text, convert)) return false;
        value.bytes = std::move(cast_op<std::string&>(caster));
        // The library takes a C string: a NUL would silently name another file.
        if (value.bytes.find('\0') != std::string::npos) throw value_error("embedded null byte");
        return true;
    }
};

}  // namespace pybind11::detail
